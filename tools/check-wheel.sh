#!/usr/bin/env bash
# Installs a wheel into fresh environments, one per "python numpy-requirement"
# pair, with nothing but its declared dependencies and that NumPy; checks that
# nothing came in beyond what its metadata requires (tools/unexpected_packages.py)
# and that both packages import and report the wheel's version, then adds pytest
# and hypothesis and runs the Python suite. A pair whose interpreter is empty is
# reported as skipped.
# Usage: check-wheel.sh WHEEL DIR "PYTHON NUMPY-REQUIREMENT"...
set -euo pipefail
wheel=$(realpath "$1"); dir=$2; shift 2
tools=$(realpath "$(dirname "$0")")
tests=$(realpath "$tools/../tests/python")
version=$(basename "$wheel" | cut -d- -f2)
mkdir -p "$dir"; dir=$(realpath "$dir")
for pair in "$@"; do
  python=${pair%% *}; numpy=${pair#* }
  if [ -z "$python" ] || [ "$python" = "$pair" ]; then
    echo "SKIPPED: wheel check with $numpy: no interpreter found"; continue
  fi
  env=$dir/$(basename "$python")-$(echo "$numpy" | tr -c 'A-Za-z0-9.\n' '_')
  "$python" -m venv "$env"
  "$env/bin/python" -m pip install -q "$wheel" "$numpy"
  extra=$("$env/bin/python" "$tools/unexpected_packages.py" placings)
  if [ -n "$extra" ]; then echo "$env: unexpected packages:" $extra >&2; exit 1; fi
  "$env/bin/python" -c "import sys, numpy, placings, placings_market; \
assert all(callable(getattr(placings, n)) for n in placings.__all__); \
assert placings_market.__version__ == '$version', placings_market.__version__; \
print('wheel $version on Python', sys.version.split()[0], 'NumPy', numpy.__version__, 'imports')"
  "$env/bin/python" -m pip install -q pytest hypothesis
  (cd "$tests" && "$env/bin/python" -m pytest -q -p no:cacheprovider .)
done
