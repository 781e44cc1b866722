// The one-value portable functions and the choice of a row table, which follows the
// instruction set chosen for vector_math.hpp: every table gives the same bits, so the choice
// only sets the speed.
#define PLACINGS_PORTABLE_LANES 1
#include "vecmath/portable_lanes.inl"
#include "vecmath/portable_math.hpp"
#include "vecmath/portable_table.hpp"
#include "vecmath/vector_math.hpp"

namespace podium::portable {

namespace detail {
const row_table scalar_rows = {portable_lanes::exp_row, portable_lanes::log_row, portable_lanes::erfc_row};
}  // namespace detail

namespace {

const detail::row_table& rows() {
  switch (vec::active_isa()) {
    case vec::isa::avx512: return detail::avx512_rows;
    case vec::isa::avx2: return detail::avx2_rows;
    case vec::isa::sse2: return detail::sse2_rows;
    case vec::isa::scalar: break;
  }
  return detail::scalar_rows;
}

}  // namespace

double exp(double x) { return portable_lanes::exp_lanes(x); }
double log(double x) { return portable_lanes::log_lanes(x); }
double erfc(double x) { return portable_lanes::erfc_lanes(x); }

void exp(const double* x, double* out, std::size_t count) { rows().exp(x, out, count); }
void log(const double* x, double* out, std::size_t count) { rows().log(x, out, count); }
void erfc(const double* x, double* out, std::size_t count) { rows().erfc(x, out, count); }

}  // namespace podium::portable
