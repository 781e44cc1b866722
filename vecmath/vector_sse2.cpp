// The row functions at 2 lanes (SSE2, the x86-64 baseline), from the one source of vector_lanes.inl.
#define PLACINGS_LANES 2
#define PLACINGS_FUSED 0
#define PLACINGS_TABLE sse2_table
#define PLACINGS_MVEC sse2_mvec
#include "vecmath/vector_lanes.inl"
