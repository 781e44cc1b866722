// The simulation baselines' inner loops at 2 lanes (SSE2, the x86-64 baseline), from the one source of
// simulation_lanes.inl.
#define PLACINGS_PORTABLE_LANES 2
#include "baselines/simulation_lanes.inl"

namespace podium::simulation {

const lane_table sse2_lanes = {ghk_stage, reduced_rank};

}  // namespace podium::simulation
