// The row functions at 4 lanes (AVX2), from the one source of vector_lanes.inl.
#define PLACINGS_LANES 4
#define PLACINGS_FUSED 1
#define PLACINGS_TABLE avx2_table
#define PLACINGS_MVEC avx2_mvec
#include "vecmath/vector_lanes.inl"
