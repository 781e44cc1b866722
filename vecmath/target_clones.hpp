// Load-time copies of a function for wider vector sets. PLACINGS_VECTOR_CLONES
// before a definition builds it for AVX-512, AVX2 and the baseline, and the
// copy the processor can run is picked when the library is loaded;
// PLACINGS_AVX2_CLONES leaves out AVX-512. The copies must perform the same
// correctly rounded operations (no fused forms) so that every copy gives the
// same bits. Only on x86-64 with GCC or clang; a thread-sanitizer build keeps
// the baseline copy alone: the sanitizer instruments the load-time resolver as
// well, which then runs before the sanitizer's runtime is set up and crashes
// the process.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__SANITIZE_THREAD__)
#define PLACINGS_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#define PLACINGS_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PLACINGS_VECTOR_CLONES
#define PLACINGS_AVX2_CLONES
#endif
