// The row functions at 8 lanes (AVX-512), from the one source of vector_lanes.inl.
#define PLACINGS_LANES 8
#define PLACINGS_FUSED 1
#define PLACINGS_TABLE avx512_table
#define PLACINGS_MVEC avx512_mvec
#include "vecmath/vector_lanes.inl"
