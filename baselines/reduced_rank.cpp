// Per-winner reduced rank: one rectangle (a product of n - 1 normal CDFs) per
// winner per draw row, O(n^2 R K) by design. Per winner the loadings and
// locations are differenced once; per row the conditional standardised
// margins of all entrants, their CDFs and logarithms go through the lane
// functions over whole vectors of entrants.
#include "baselines/reduced_rank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "baselines/simulation_lanes.hpp"
#include "vecmath/portable_math.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

double winner_rectangle(const reduced_rank_inputs& in, std::size_t a) {
  const std::size_t n = in.mu.size(), K = in.v.cols, R = in.z.rows;
  if (R == 0) return std::numeric_limits<double>::quiet_NaN();
  // Per winner, in rows padded to whole vectors (differences 0, sd 1): dv[c][j]
  // = v[j][c] - v[a][c], one contiguous row per factor, dmu[j] = mu_a - mu_j.
  const std::size_t stride = simulation::padded(n);
  std::vector<double> dv(checked_product(K, stride, "table of loading differences"));
  const double* va = in.v.row(a);
  for (std::size_t c = 0; c < K; ++c)
    for (std::size_t j = 0; j < n; ++j) dv[c * stride + j] = in.v.row(j)[c] - va[c];
  std::vector<double> dmu(stride, 0.0), sd(stride, 1.0), logs(stride);
  const double mu_a = in.mu[a], sd_a = in.sd[a];
  for (std::size_t j = 0; j < n; ++j) {
    dmu[j] = mu_a - in.mu[j];
    sd[j] = in.sd[j];
  }
  const simulation::lane_table& lanes = simulation::lanes();

  // Each row's sum of log CDFs goes into a block of totals, whose
  // exponentials are then added in row order.
  constexpr std::size_t row_block = 256;
  double totals[row_block], terms[row_block];
  double sum = 0.0;
  for (std::size_t q0 = 0; q0 < R; q0 += row_block) {
    const std::size_t nb = std::min(row_block, R - q0);
    for (std::size_t i = 0; i < nb; ++i) {
      const double* zq = in.z.row(q0 + i);
      // ln Phi of every entrant's standardised margin, the winner's own
      // included and then left out of the sum.
      lanes.reduced_rank({sd_a * zq[K], zq, K, dv.data(), stride, dmu.data(), sd.data(), logs.data(), stride});
      double total = 0.0;
      for (std::size_t j = 0; j < n; ++j)
        if (j != a) total = total + logs[j];
      totals[i] = total;
    }
    portable::exp(totals, terms, nb);
    for (std::size_t i = 0; i < nb; ++i) sum = sum + terms[i];
  }
  return sum / static_cast<double>(R);
}

std::vector<double> per_winner_reduced_rank_kernel(std::span<const double> mu, matrix_view v,
                                                   std::span<const double> d, matrix_view z) {
  const std::size_t n = mu.size(), K = v.cols;
  if (v.rows < n)
    fail("input 'v' has " + std::to_string(v.rows) + " rows but the field has " + std::to_string(n) +
         " entrants");
  check_length(d, n, "d", "the field of 'mu'");
  if (z.cols < K + 1)
    fail("draws 'z' have " + std::to_string(z.cols) + " columns but 'v' has " + std::to_string(K) +
         " factors, which need " + std::to_string(K + 1));
  std::vector<double> sd(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) sd[i] = std::sqrt(d[i]);
  const reduced_rank_inputs in{mu, v, sd, z};
  std::vector<double> p(n);
  parallel_chunks(std::span<double>(p), 1,
                  [&](std::size_t a, std::span<double> slot) { slot[0] = winner_rectangle(in, a); });
  return p;
}

}  // namespace podium
