#!/usr/bin/env bash
# Prints the path of a working CPython of the given version (e.g. 3.9), or
# nothing: first pythonX.Y on PATH, then the newest patch release that pyenv
# holds. pyenv's shims are on PATH but fail for versions not selected, so each
# candidate is run before it is taken.
set -u
version=$1
works() { "$1" -c 'import sys, venv' >/dev/null 2>&1; }
if cand=$(command -v "python$version" 2>/dev/null) && works "$cand"; then echo "$cand"; exit 0; fi
root=${PYENV_ROOT:-$HOME/.pyenv}
command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null || echo "$root")
for dir in $(ls -d "$root/versions/$version".* 2>/dev/null | sort -t. -k3,3n -r); do
  cand=$dir/bin/python$version
  if works "$cand"; then echo "$cand"; exit 0; fi
done
exit 0
