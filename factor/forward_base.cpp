// forward_kernel_base: the forward pass with a base family in place of the
// normal base.
#include "factor/forward_base.hpp"

#include <cmath>
#include <vector>

#include "lattice/base_families.hpp"

namespace podium {

forward_result forward_kernel_base(const factor_field& field, std::uint64_t points, double lo,
                                   double hi, std::uint32_t base_id, std::span<const double> params) {
  const base_family family = make_base_family(base_id, params);
  check_factor_shapes(field);
  const entrant_scales scales = make_entrant_scales(field.d);
  std::vector<double> log_sd(scales.sd.size());
  for (std::size_t i = 0; i < log_sd.size(); ++i) log_sd[i] = std::log(scales.sd[i]);
  const location_table table = make_location_table(field);
  const field_lattice grid =
      make_lattice(default_window(lo, hi, table, scales.largest_sd, 12.0), points);
  // z = (x - loc) / sd, so d/dmu of the log density is score * (-1 / sd);
  // the pass adds sf * g, which gives g - (score * inv) * g exactly.
  const auto base = [&](std::size_t i, double z, double& ls, double& ld, double& sf) {
    const family_point pt = evaluate_family(family, z);
    ls = pt.log_survival;
    ld = pt.log_density - log_sd[i];
    sf = -(pt.score * scales.inv_sd[i]);
  };
  return forward_pass<slope_source::tabulated>(field, scales, table, grid, base);
}

}  // namespace podium
