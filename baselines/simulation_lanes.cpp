// The simulation baselines' inner loops one value at a time (the reference the vector tables
// are tested against), the inverse normal of one value, and the choice of a table.
#define PLACINGS_PORTABLE_LANES 1
#include "baselines/simulation_lanes.inl"

#include "baselines/inverse_normal.hpp"
#include "vecmath/vector_math.hpp"

namespace podium {

double inverse_normal(double h) { return simulation::inverse_normal_lanes(h); }

namespace simulation {

const lane_table scalar_lanes = {ghk_stage, reduced_rank};

const lane_table& lanes() {
  switch (vec::active_isa()) {
    case vec::isa::avx512: return avx512_lanes;
    case vec::isa::avx2: return avx2_lanes;
    case vec::isa::sse2: return sse2_lanes;
    case vec::isa::scalar: break;
  }
  return scalar_lanes;
}

}  // namespace simulation

}  // namespace podium
