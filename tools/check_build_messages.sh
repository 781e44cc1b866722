#!/usr/bin/env bash
# What a source build says when its tools are missing: configures the project with
# no compiler to be found, and with a Python that lacks boost-headers, and checks
# that each ends in its one message saying what to install.
# Usage: check_build_messages.sh PYTHON-WITHOUT-BOOST-HEADERS BUILD-DIR
set -uo pipefail
python=$1; dir=$2
root=$(realpath "$(dirname "$0")/..")
status=0
expect() {  # name, expected text, command...
  local name=$1 text=$2; shift 2
  rm -rf "$dir"
  if out=$("$@" 2>&1); then echo "$name: configured, but should have failed" >&2; status=1; return; fi
  if [[ $(echo "$out" | tr -s ' \n' '  ') != *"$text"* ]]; then
    echo "$name: no message \"$text\" in:" >&2; echo "$out" >&2; status=1; return
  fi
  echo "$name: \"$text ...\""
}
expect "no compiler" "placings needs a C++20 compiler and none was found. Install one" \
  env CXX=no-such-compiler cmake -S "$root" -B "$dir" -DPLACINGS_PYTHON=OFF
expect "no boost-headers" "come from the Python package boost-headers, which $python cannot import: run" \
  cmake -S "$root" -B "$dir" -DPLACINGS_PYTHON=OFF -DPython_EXECUTABLE="$python"
rm -rf "$dir"
exit $status
