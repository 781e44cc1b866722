// The portable exp, log and erfc over rows at 2 lanes (SSE2, the x86-64 baseline), from the one source of
// portable_lanes.inl.
#define PLACINGS_PORTABLE_LANES 2
#include "lattice/portable_lanes.inl"
#include "lattice/portable_table.hpp"

namespace podium::portable::detail {

const row_table sse2_rows = {portable_lanes::exp_row, portable_lanes::log_row, portable_lanes::erfc_row};

}  // namespace podium::portable::detail
