// The per-entrant pass shared by top_k_kernel and top_k_slopes_kernel: the
// tail of every entrant at every lattice point, weighted by its density (and,
// for the slopes, by its density's own-mean derivative).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "topk/deconvolution.hpp"
#include "topk/normal_field.hpp"

namespace podium {

// Entrants handled together at each lattice point: their count row stays in
// cache and their chains fill the lane groups.
inline constexpr std::size_t topk_entrant_block = 64;

// memberships[i] = total_i * h; slopes[i] = slope_sum_i * h when `slopes` is
// not empty. Every entrant's sums run over the lattice points in increasing
// order, whatever the split over tasks.
inline void membership_pass(const normal_field_tables& t, std::span<const double> sd, std::uint64_t k, double h,
                            bool parallel, std::vector<double>& memberships, std::vector<double>* slopes) {
  const std::size_t n = t.entrants;
  const std::size_t points = static_cast<std::size_t>(t.points);
  memberships.assign(n, 0.0);
  if (slopes) slopes->assign(n, 0.0);
  for_each_piece(n, parallel, [&](std::size_t begin, std::size_t end) {
    const std::size_t width = std::min(topk_entrant_block, end - begin);
    std::vector<double> total(width), slope_sum(width), tail(width);
    for (std::size_t b = begin; b < end; b += width) {
      const std::size_t be = std::min(b + width, end), cnt = be - b;
      std::fill(total.begin(), total.end(), 0.0);
      std::fill(slope_sum.begin(), slope_sum.end(), 0.0);
      for (std::size_t r = 0; r < points; ++r) {
        topk_tails(t.count_row(r), n, t.cdf_row(r), b, be, k, tail.data());
        const double* pdf = t.pdf_row(r) + b;
        for (std::size_t e = 0; e < cnt; ++e) total[e] = total[e] + tail[e] * pdf[e];
        if (slopes) {
          const double* z = t.z_row(r) + b;
          for (std::size_t e = 0; e < cnt; ++e)
            slope_sum[e] = slope_sum[e] + ((pdf[e] * z[e]) / sd[b + e]) * tail[e];
        }
      }
      for (std::size_t e = 0; e < cnt; ++e) memberships[b + e] = total[e] * h;
      if (slopes)
        for (std::size_t e = 0; e < cnt; ++e) (*slopes)[b + e] = slope_sum[e] * h;
    }
  });
}

}  // namespace podium
