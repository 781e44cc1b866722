// forward_kernel: the forward pass with the normal base.
#include "factor/forward.hpp"

namespace podium {

forward_result forward_kernel(const factor_field& field, std::uint64_t points, double lo, double hi) {
  check_factor_shapes(field);
  const entrant_scales scales = make_entrant_scales(field.d);
  const location_table table = make_location_table(field);
  const field_lattice grid =
      make_lattice(default_window(lo, hi, table, scales.largest_sd, 8.0), points);
  const auto normal = [&](std::size_t i, double z, double& ls, double& ld) {
    ls = log_survival_of_z(z);
    ld = log_density_of_z(z, scales.log_norm_const[i]);
  };
  return forward_pass<slope_source::normal>(field, scales, table, grid, normal);
}

}  // namespace podium
