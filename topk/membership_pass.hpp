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

// An entrant whose membership over the points before its first backward
// tail (F > 1/2, about its median) falls short of this is a longshot: its
// later tails are summed from below where they are small (topk_tail). For
// the others, 1 - t's rounding, a few units of 1e-16 at each point over at
// most half of their density, stays below 1e-13 of the membership.
inline constexpr double longshot_membership = 0x1p-8;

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
    std::vector<unsigned char> longshot(width);
    std::vector<std::size_t> turn(width), by_turn(width);
    for (std::size_t b = begin; b < end; b += width) {
      const std::size_t be = std::min(b + width, end), cnt = be - b;
      std::fill(total.begin(), total.end(), 0.0);
      std::fill(slope_sum.begin(), slope_sum.end(), 0.0);
      std::fill(longshot.begin(), longshot.end(), 0);
      // The row where each entrant's tails turn backward, found by halving
      // (F rises along the lattice), and the entrants in the order of those rows.
      for (std::size_t e = 0; e < cnt; ++e) {
        std::size_t low = 0, high = points;
        while (low < high) {
          const std::size_t mid = low + (high - low) / 2;
          const double F = t.cdf_row(mid)[b + e];
          if (removes_forward(F, 1.0 - F)) low = mid + 1;
          else high = mid;
        }
        turn[e] = low;
        by_turn[e] = e;
      }
      std::stable_sort(by_turn.begin(), by_turn.begin() + static_cast<std::ptrdiff_t>(cnt),
                       [&](std::size_t x, std::size_t y) { return turn[x] < turn[y]; });
      std::size_t next = 0;
      bool any_longshot = false;
      for (std::size_t r = 0; r < points; ++r) {
        for (; next < cnt && turn[by_turn[next]] == r; ++next) {
          const std::size_t e = by_turn[next];
          longshot[e] = total[e] * h < longshot_membership;
          any_longshot = any_longshot || longshot[e];
        }
        topk_tails(t.count_row(r), n, t.cdf_row(r), b, be, k, any_longshot ? longshot.data() : nullptr,
                   tail.data());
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
