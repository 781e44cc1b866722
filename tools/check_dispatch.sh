#!/usr/bin/env bash
# Shows which of glibc's libmvec functions the installed module calls under each
# PLACINGS_SIMD setting: a forward pass runs under gdb, stopped at the first call
# of a libmvec erfc or exp of any width. Unset and "avx512" must reach the widest
# width this CPU has, "avx2" and "sse2" theirs (capped by the CPU), "0" none.
# Usage: check_dispatch.sh PYTHON
set -euo pipefail
python=$1
if ! command -v gdb >/dev/null 2>&1; then
  echo "check_dispatch: gdb is missing (apt-get install gdb)" >&2; exit 1
fi
flags=$(grep -m1 '^flags' /proc/cpuinfo)
widest=sse2
if [[ " $flags " == *" avx2 "* ]]; then widest=avx2; fi
if [[ " $flags " == *" avx512f "* ]]; then widest=avx512; fi
rank() { case $1 in sse2) echo 1;; avx2) echo 2;; avx512) echo 3;; *) echo 0;; esac; }
capped() { if [ "$(rank "$1")" -lt "$(rank "$widest")" ]; then echo "$1"; else echo "$widest"; fi; }
call='import numpy as np, placings
n = 6
placings.forward_and_slopes(np.linspace(-1, 1, n), np.zeros((n, 1)), np.ones(n), np.zeros((1, 1)), np.ones(1))'
breaks=()
for prefix in _ZGVeN8v _ZGVdN4v _ZGVbN2v; do
  for fn in erfc exp; do breaks+=(-ex "break ${prefix}_$fn"); done
done
status=0
for setting in "" avx512 avx2 sse2 0; do
  case $setting in "") expected=$widest;; 0) expected=none;; *) expected=$(capped "$setting");; esac
  hit=$(PLACINGS_SIMD=$setting gdb -q -batch -nx -ex 'set breakpoint pending on' -ex 'set debuginfod enabled off' \
    "${breaks[@]}" -ex run -ex 'info symbol $pc' --args "$python" -c "$call" 2>/dev/null \
    | grep -oE '^_ZGV[bde]N[248]v_[a-z0-9]+' | head -1 || true)
  case $hit in _ZGVeN8v_*) got=avx512;; _ZGVdN4v_*) got=avx2;; _ZGVbN2v_*) got=sse2;; *) got=none;; esac
  printf 'PLACINGS_SIMD=%-7s calls %-22s (%s)\n' "${setting:-unset}" "${hit:-no libmvec function}" \
    "$([ "$got" = "$expected" ] && echo "as expected" || echo "EXPECTED $expected")"
  [ "$got" = "$expected" ] || status=1
done
exit $status
