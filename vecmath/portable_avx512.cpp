// The portable exp, log and erfc over rows at 8 lanes (AVX-512), from the one source of
// portable_lanes.inl.
#define PLACINGS_PORTABLE_LANES 8
// Two vectors side by side: with 32 registers, the overlap of their chains pays.
#define PLACINGS_PORTABLE_PAIRS 1
#include "vecmath/portable_lanes.inl"
#include "vecmath/portable_table.hpp"

namespace podium::portable::detail {

const row_table avx512_rows = {portable_lanes::exp_row, portable_lanes::log_row, portable_lanes::erfc_row};

}  // namespace podium::portable::detail
