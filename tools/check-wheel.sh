#!/usr/bin/env bash
# Installs a wheel into fresh environments, one per "python numpy-requirement"
# pair, with nothing but its declared dependencies and that NumPy; checks that
# nothing else came in and that it imports, then adds pytest and hypothesis and runs the
# Python suite. A pair whose interpreter is empty is reported as skipped.
# Usage: check-wheel.sh WHEEL DIR "PYTHON NUMPY-REQUIREMENT"...
set -euo pipefail
wheel=$(realpath "$1"); dir=$2; shift 2
tests=$(realpath "$(dirname "$0")/../tests/python")
mkdir -p "$dir"; dir=$(realpath "$dir")
for pair in "$@"; do
  python=${pair%% *}; numpy=${pair#* }
  if [ -z "$python" ] || [ "$python" = "$pair" ]; then
    echo "SKIPPED: wheel check with $numpy: no interpreter found"; continue
  fi
  env=$dir/$(basename "$python")-$(echo "$numpy" | tr -c 'A-Za-z0-9.\n' '_')
  "$python" -m venv "$env"
  "$env/bin/python" -m pip install -q "$wheel" "$numpy"
  extra=$("$env/bin/python" -m pip list --format=freeze 2>/dev/null | grep -viE '^(numpy|placings|pip|setuptools)==' || true)
  if [ -n "$extra" ]; then echo "$env: unexpected packages: $extra" >&2; exit 1; fi
  "$env/bin/python" -c "import sys, numpy, placings; assert all(callable(getattr(placings, n)) for n in placings.__all__); \
print('wheel on Python', sys.version.split()[0], 'NumPy', numpy.__version__, 'imports')"
  "$env/bin/python" -m pip install -q pytest hypothesis
  (cd "$tests" && "$env/bin/python" -m pytest -q -p no:cacheprovider .)
done
