// The dead right-hand tail of a node's lattice in the normal forward pass.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "factor/forward_pass.hpp"
#include "lattice/factor_model.hpp"
#include "vecmath/vector_math.hpp"

namespace podium {

// Where a node's lattice goes dead. At a point x, entrant j's log win integrand is
//   e_j = ln f_j(x) + sum_{i != j} ln Q_i(x) = S(x) + ln(phi(z_j) / Q(z_j)) - ln sd_j,
// S(x) = sum_i ln Q((x - loc_i) / sd_i). S falls as x rises, and the normal hazard
// phi(z) / Q(z) is below max(z, 1) + 1 (z + 1/z bounds it right of 1, where Q(z) >
// phi(z) z / (z^2 + 1); it rises with z). So once S(x) + ln(max(z_max, 1) + 1) - ln sd_min
// is below the cut-off of -745 with room to spare for rounding, no term at x or to its right
// reaches the cut-off, and those points add exactly nothing to the sums: they are not
// computed. With many entrants this is a large part of the lattice (the right-hand part,
// where some entrant has almost surely finished already).
class normal_dead_tail {
 public:
  normal_dead_tail(const entrant_scales& scales, const location_table& table, const field_lattice& grid)
      : scales_(scales), table_(table), grid_(grid) {
    const std::size_t n = table.entrants;
    if (n == 0 || grid.points < 2 || !std::isfinite(grid.lo) || !std::isfinite(grid.dx) || !(grid.dx > 0)) return;
    for (double sd : scales.sd)
      if (!(sd > 0) || !std::isfinite(sd)) return;
    for (double l : table.loc)
      if (!std::isfinite(l)) return;
    const double x_last = grid.x(grid.points - 1);
    const double z_max = (x_last - table.smallest) / scales.smallest_sd;
    bound_ = std::log(std::max(z_max, 1.0) + 1.0) - std::log(scales.smallest_sd);
    enabled_ = std::isfinite(bound_);
  }

  // How many of the points start .. start + len - 1 lie before the dead part of node r.
  std::size_t operator()(forward_scratch& t, std::size_t r, std::uint64_t start, std::size_t len) const {
    if (!enabled_ || len == 0) return len;
    if (!dead_at(t, r, start + len - 1)) return len;
    if (dead_at(t, r, start)) return 0;
    // To within a few points: the dead points computed still add nothing.
    std::uint64_t live = start, dead = start + len - 1;  // live < first dead point <= dead
    while (dead - live > 8) {
      const std::uint64_t mid = live + (dead - live) / 2;
      (dead_at(t, r, mid) ? dead : live) = mid;
    }
    return static_cast<std::size_t>(dead - start);
  }

 private:
  // S(x_k) + bound below the cut-off, with a margin of 5 and a relative 1e-6 for the
  // roundings of S, here and in the pass.
  bool dead_at(forward_scratch& t, std::size_t r, std::uint64_t k) const {
    const std::size_t n = table_.entrants;
    t.z.resize(n);
    t.ls.resize(n);
    const double x = grid_.x(k);
    const double* loc = table_.row(r);
    for (std::size_t i = 0; i < n; ++i) t.z[i] = (x - loc[i]) * scales_.inv_sd[i];
    vec::log_survival(t.z.data(), t.ls.data(), n);
    double S = 0.0;
    for (std::size_t i = 0; i < n; ++i) S += t.ls[i];
    return S * (1.0 - 1e-6) + bound_ < -750.0;
  }

  const entrant_scales& scales_;
  const location_table& table_;
  const field_lattice& grid_;
  double bound_ = 0.0;
  bool enabled_ = false;
};

}  // namespace podium
