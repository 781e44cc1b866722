// The simulation baselines' inner loops at 4 lanes (AVX2), from the one source of
// simulation_lanes.inl.
#define PLACINGS_PORTABLE_LANES 4
#include "baselines/simulation_lanes.inl"

namespace podium::simulation {

const lane_table avx2_lanes = {ghk_stage, reduced_rank};

}  // namespace podium::simulation
