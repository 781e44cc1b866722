// The simulation baselines' inner loops at 8 lanes (AVX-512), from the one source of
// simulation_lanes.inl.
#define PLACINGS_PORTABLE_LANES 8
// Two vectors side by side: with 32 registers, the overlap of their chains pays.
#define PLACINGS_PORTABLE_PAIRS 1
#include "baselines/simulation_lanes.inl"

namespace podium::simulation {

const lane_table avx512_lanes = {ghk_stage, reduced_rank};

}  // namespace podium::simulation
