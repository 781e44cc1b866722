// forward_kernel_base: the forward pass with a base family in place of the
// normal base.
#include "factor/forward_base.hpp"

#include <cmath>
#include <vector>

#include "lattice/base_families.hpp"
#include "vecmath/vector_math.hpp"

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
  // z = (x - loc) / sd, so d/dmu of the log density is score * (-1 / sd):
  // pass two subtracts (score * inv) * g from the slope sum. Families with
  // elementary formulas are evaluated a row at a time; the others (special
  // functions) point by point.
  const auto base = [&](forward_scratch& t, std::size_t i, double loc, std::size_t len) {
    const std::size_t c = t.S.size();
    double* ls = &t.LS[i * c];
    double* ld = &t.LD[i * c];
    double* sc = &t.SC[i * c];
    const double inv = scales.inv_sd[i], log_sd_i = log_sd[i];
    if (vec::family_terms(family.id, family.p.data(), t.x.data(), len, loc, inv, log_sd_i, ls, ld, sc,
                          t.S.data()))
      return;
    for (std::size_t k = 0; k < len; ++k) {
      const family_point pt = evaluate_family(family, (t.x[k] - loc) * inv);
      ls[k] = pt.log_survival;
      ld[k] = pt.log_density - log_sd_i;
      sc[k] = pt.score;
      t.S[k] = pt.log_survival + t.S[k];
    }
  };
  return forward_pass(field, scales, table, grid, true, base);
}

}  // namespace podium
