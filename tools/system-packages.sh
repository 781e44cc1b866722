#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those whose files or
# commands are missing; apt-get needs root. A second argument names another set
# instead: `fuzz`, the fuzzers' extras (clang with its sanitizer and libFuzzer
# runtimes); `release`, what `make wheel` checks with beside the build (gdb);
# `docs`, the headless Chromium that loads the documentation site's pages.
set -euo pipefail
python=${1:-python3}
set_name=${2:-build}
missing=()
need_file() { [ -e "$1" ] || missing+=("$2"); }
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
if [ "$set_name" = fuzz ]; then
  if command -v clang++ >/dev/null 2>&1; then
    need_file "$(clang++ -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" \
      "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
  else
    missing+=(clang libclang-rt-14-dev)  # the clang of Debian 12
  fi
elif [ "$set_name" = release ]; then
  need_cmd gdb gdb
elif [ "$set_name" = docs ]; then
  command -v chromium-headless-shell >/dev/null 2>&1 || command -v chromium >/dev/null 2>&1 \
    || missing+=(chromium-headless-shell)
else
  need_file /usr/include/gtest/gtest.h libgtest-dev
  need_cmd g++ g++
  need_cmd cmake cmake
  need_cmd ninja ninja-build
  "$python" -c "import venv, ensurepip" >/dev/null 2>&1 || missing+=(python3-venv)
fi
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
