#!/usr/bin/env bash
# Builds the runtime that the fuzzed interpreter preloads: clang's AddressSanitizer
# (with the undefined-behaviour handlers it carries) and libFuzzer in one shared
# object. The sanitizer's operator new is left out on purpose: libstdc++'s
# operator new over the intercepted malloc throws std::bad_alloc when an
# allocation is refused (the module's MemoryError), where the sanitizer's would
# abort. Merged, libFuzzer's coverage
# callbacks override the sanitizer's weak no-op ones, so the counters of the
# instrumented module reach the fuzzer; the fuzzer's Python side finds
# LLVMFuzzerRunDriver already loaded and runs on it.
# Usage: tools/fuzz-runtime.sh OUTPUT.so
set -euo pipefail
out=$1
cxx=${CXX_FUZZ:-clang++}
rt=$(dirname "$("$cxx" -print-file-name=libclang_rt.asan-x86_64.a)")
for lib in asan-x86_64 fuzzer_no_main-x86_64; do
  [ -e "$rt/libclang_rt.$lib.a" ] || { echo "missing $rt/libclang_rt.$lib.a" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$rt/libclang_rt.asan-x86_64.a" "$tmp/asan.a"
# The preinit object registers an initialiser for executables only; a preloaded
# library initialises itself.
members=$(ar t "$tmp/asan.a" | grep -E '^asan_preinit\.(cc|cpp)\.o$' || true)
[ -z "$members" ] || ar d "$tmp/asan.a" $members
"$cxx" -shared -o "$tmp/runtime.so" -Wl,--whole-archive "$rt/libclang_rt.fuzzer_no_main-x86_64.a" \
  "$tmp/asan.a" -Wl,--no-whole-archive -lpthread -ldl -lrt -lm
mv "$tmp/runtime.so" "$out"
