// The portable exp, log and erfc over rows at 2 lanes (SSE2, the x86-64 baseline), from the one source of
// portable_lanes.inl.
#define PLACINGS_PORTABLE_LANES 2
#include "vecmath/portable_lanes.inl"
#include "vecmath/portable_table.hpp"

namespace podium::portable::detail {

const row_table sse2_rows = {portable_lanes::exp_row, portable_lanes::log_row, portable_lanes::erfc_row};

}  // namespace podium::portable::detail
