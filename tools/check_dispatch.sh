#!/usr/bin/env bash
# Shows which of glibc's libmvec functions the installed module calls under each
# PLACINGS_SIMD setting: a top-k call (its erfc rows go to libmvec at every width)
# runs under gdb, stopped at the first call of a libmvec function of any width.
# Unset and "avx512" must reach the widest width this CPU has, "avx2" and "sse2"
# theirs (capped by the CPU), "0" none.
# Usage: check_dispatch.sh PYTHON
set -euo pipefail
python=$1
if ! command -v gdb >/dev/null 2>&1; then
  echo "check_dispatch: gdb is missing (apt-get install gdb)" >&2; exit 1
fi
flags=$(grep -m1 '^flags' /proc/cpuinfo)
has() { [[ " $flags " == *" $1 "* ]]; }
widest=sse2  # the module's rule: AVX2 rows need FMA too, AVX-512 rows need what AVX2 needs
if has avx2 && has fma; then widest=avx2; if has avx512f; then widest=avx512; fi; fi
rank() { case $1 in sse2) echo 1;; avx2) echo 2;; avx512) echo 3;; *) echo 0;; esac; }
capped() { if [ "$(rank "$1")" -lt "$(rank "$widest")" ]; then echo "$1"; else echo "$widest"; fi; }
call='import numpy as np, placings
placings.top_k(np.linspace(-1.0, 1.0, 6), np.ones(6), 3, -8.0, 8.0, 401)'
commands=$(mktemp); trap 'rm -f "$commands"' EXIT
{ echo 'set breakpoint pending on'; echo 'set debuginfod enabled off'
  for prefix in _ZGVeN8v _ZGVdN4v _ZGVbN2v; do
    for fn in erfc exp log log1p expm1; do echo "break ${prefix}_$fn"; done
  done
  echo run; echo 'info symbol $pc'; } > "$commands"
status=0
for setting in "" avx512 avx2 sse2 0; do
  case $setting in "") expected=$widest;; 0) expected=none;; *) expected=$(capped "$setting");; esac
  hit=$(PLACINGS_SIMD=$setting gdb -q -batch -nx -x "$commands" --args "$python" -c "$call" 2>/dev/null \
    | grep -oE '^_ZGV[bde]N[248]v_[a-z0-9]+' | head -1 || true)
  case $hit in _ZGVeN8v_*) got=avx512;; _ZGVdN4v_*) got=avx2;; _ZGVbN2v_*) got=sse2;; *) got=none;; esac
  printf 'PLACINGS_SIMD=%-7s calls %-22s (%s)\n' "${setting:-unset}" "${hit:-no libmvec function}" \
    "$([ "$got" = "$expected" ] && echo "as expected" || echo "EXPECTED $expected")"
  [ "$got" = "$expected" ] || status=1
done
exit $status
