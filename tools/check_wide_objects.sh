#!/bin/sh
# The objects built for wider instruction sets (file names with avx2 or
# avx512) may define nothing but their dispatch tables: any other global or
# weak symbol (an inline function, a template instance) could be picked by
# the linker for code that must run on every x86-64 CPU. Arguments: object
# files; the others are skipped.
status=0
for object in "$@"; do
  case "$object" in *avx2*|*avx512*) ;; *) continue ;; esac
  extra=$(nm -C --defined-only "$object" |
          awk '$2 ~ /^[A-Z]$/ && !($2 == "D" && $3 ~ /_(table|rows|lanes)$/)')
  if [ -n "$extra" ]; then
    echo "$object defines more than its table:"
    echo "$extra"
    status=1
  fi
done
exit $status
