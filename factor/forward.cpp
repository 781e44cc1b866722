// forward_kernel: the forward pass with the normal base.
#include "factor/forward.hpp"

#include "factor/dead_tail.hpp"

namespace podium {

forward_result forward_kernel(const factor_field& field, std::uint64_t points, double lo, double hi) {
  check_factor_shapes(field);
  const entrant_scales scales = make_entrant_scales(field.d);
  const location_table table = make_location_table(field);
  const field_lattice grid =
      make_lattice(default_window(lo, hi, table, scales.largest_sd, 8.0), points);
  const auto normal = [&](forward_scratch& t, std::size_t i, double loc, std::size_t len) {
    // Rows are spaced by the full block capacity, not by len, which the last block or the dead
    // tail can shorten; pass two reads them at this same stride.
    const std::size_t c = t.S.size();
    vec::normal_terms(t.x.data(), len, loc, scales.inv_sd[i], scales.log_norm_const[i], &t.LS[i * c],
                      nullptr, t.S.data());
  };
  // With false, LD and SC stay unsized, hence the null log density above. The pruner keeps
  // references to these locals, which outlive the pass.
  return forward_pass(field, scales, table, grid, false, normal, normal_dead_tail(scales, table, grid));
}

}  // namespace podium
