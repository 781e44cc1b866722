#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those whose files or
# commands are missing; apt-get needs root.
set -euo pipefail
python=${1:-python3}
missing=()
need_file() { [ -e "$1" ] || missing+=("$2"); }
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need_file /usr/include/boost/math/special_functions/owens_t.hpp libboost-math-dev
need_file /usr/include/gtest/gtest.h libgtest-dev
need_cmd g++ g++
need_cmd cmake cmake
need_cmd ninja ninja-build
"$python" -c "import venv, ensurepip" >/dev/null 2>&1 || missing+=(python3-venv)
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
