// Grouped removals: the top-k tails, full others' distributions and single
// terms of many entrants at one lattice point.
#include "topk/deconvolution.hpp"

#include <algorithm>
#include <limits>

namespace podium {

namespace {
// Each function here lets group_by_direction split the entrants by removal direction and supplies
// one callback per direction. The callback runs up to sixteen chains together, and its visitor
// keeps what the caller needs from each term: a running sum, the whole chain, or one or two target
// terms. Padded lanes take part in the arithmetic, but writes stop at g.size, so their values
// never reach the output.
constexpr std::size_t no_skip = std::numeric_limits<std::size_t>::max();
}  // namespace

void topk_tails(const double* P, std::size_t n, const double* cdf_row, std::size_t begin, std::size_t end,
                std::uint64_t k, const unsigned char* longshot, double* tail) {
  // The chains need 1 <= k <= n - 1: each visits its first term unconditionally, so k = 0 would
  // still add q[0] and k = n would still subtract q[n - 1].
  if (k == 0 || k >= n) {
    std::fill(tail, tail + (end - begin), k == 0 ? 0.0 : 1.0);
    return;
  }
  const std::size_t kk = static_cast<std::size_t>(k);
  group_by_direction(
      cdf_row, begin, end, no_skip,
      [&](const lane_group& g) {
        lane_values S;
        forward_lanes(P, kk, g, [&](std::size_t m, const lane_values& a) {
          if (m == 0) {
            S = a;
          } else {
            for (std::size_t c = 0; c < lane_pairs; ++c) S.pair[c] = S.pair[c] + a.pair[c];
          }
        });
        for (std::size_t c = 0; c < g.size; ++c) tail[g.id[c] - begin] = clamp_probability(S[c]);
      },
      [&](const lane_group& g) {
        lane_values t;
        backward_lanes(P, n, kk, g, [&](std::size_t m, const lane_values& a) {
          // The chain starts at n - 1 and stops at k. With n = 5 and k = 2 it sums q[4], q[3],
          // q[2], and 1 - t leaves q[0] + q[1].
          if (m == n - 1) {
            t = a;
          } else {
            for (std::size_t c = 0; c < lane_pairs; ++c) t.pair[c] = t.pair[c] + a.pair[c];
          }
        });
        for (std::size_t c = 0; c < g.size; ++c) {
          const std::size_t j = g.id[c];
          // Written as a negation so that a NaN sum also goes to lower_tail.
          const bool lower = longshot && longshot[j - begin] && !(t[c] <= upper_sum_kept);
          tail[j - begin] = clamp_probability(lower ? lower_tail(P, n, g.F[c], g.G[c], kk) : 1.0 - t[c]);
        }
      });
}

void remove_entrants(const double* P, std::size_t n, const double* cdf_row, std::size_t begin, std::size_t end,
                     double* q) {
  auto store = [&](const lane_group& g) {
    return [&g, q, n, begin](std::size_t m, const lane_values& a) {
      // Rows are relative to begin: with begin = 64 and n = 100, term 3 of entrant 66 lands in
      // q[203].
      for (std::size_t c = 0; c < g.size; ++c) q[(g.id[c] - begin) * n + m] = a[c];
    };
  };
  group_by_direction(
      cdf_row, begin, end, no_skip, [&](const lane_group& g) { forward_lanes(P, n, g, store(g)); },
      [&](const lane_group& g) { backward_lanes(P, n, 0, g, store(g)); });
}

void rival_terms(const double* o, std::size_t n, const double* cdf_row, std::size_t skip, std::size_t t,
                 double* at, double* previous) {
  auto store = [&](const lane_group& g) {
    return [&g, at, previous, t](std::size_t m, const lane_values& a) {
      if (m == t) {
        // Indexed by entrant, so the slot of skip is left unwritten.
        for (std::size_t c = 0; c < g.size; ++c) at[g.id[c]] = a[c];
      } else if (previous && m + 1 == t) {
        for (std::size_t c = 0; c < g.size; ++c) previous[g.id[c]] = a[c];
      }
    };
  };
  // With n = 6 and t = 2 the backward chain visits 4, 3, 2, and also 1 when previous is wanted.
  const std::size_t bottom = previous ? t - 1 : t;
  group_by_direction(
      cdf_row, 0, n, skip, [&](const lane_group& g) { forward_lanes(o, t + 1, g, store(g)); },
      [&](const lane_group& g) { backward_lanes(o, n - 1, bottom, g, store(g)); });
}

}  // namespace podium
