// Per-winner reduced rank: one rectangle (a product of n - 1 normal CDFs) per
// winner per draw row, O(n^2 R K) by design. Per winner the loadings and
// locations are differenced once; per row the conditional standardised
// margins of all entrants are formed in contiguous loops, and only the CDFs
// and their logarithms are evaluated one by one.
#include "baselines/reduced_rank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "lattice/normal_base.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

double winner_rectangle(const reduced_rank_inputs& in, std::size_t a) {
  const std::size_t n = in.mu.size(), K = in.v.cols, R = in.z.rows;
  if (R == 0) return std::numeric_limits<double>::quiet_NaN();
  // dv[c][j] = v[j][c] - v[a][c], one contiguous row per factor.
  std::vector<double> dv(checked_product(K, n, "table of loading differences"));
  const double* va = in.v.row(a);
  for (std::size_t c = 0; c < K; ++c)
    for (std::size_t j = 0; j < n; ++j) dv[c * n + j] = in.v.row(j)[c] - va[c];
  std::vector<double> dmu(n), s(n), y(n);
  const double mu_a = in.mu[a], sd_a = in.sd[a];
  for (std::size_t j = 0; j < n; ++j) dmu[j] = mu_a - in.mu[j];
  const double* sd = in.sd.data();

  double sum = 0.0;
  for (std::size_t q = 0; q < R; ++q) {
    const double* zq = in.z.row(q);
    const double own = sd_a * zq[K];
    std::fill(s.begin(), s.end(), 0.0);
    for (std::size_t c = 0; c < K; ++c) {
      const double* dc = dv.data() + c * n;
      const double zc = zq[c];
      for (std::size_t j = 0; j < n; ++j) s[j] = s[j] + dc[j] * zc;
    }
    for (std::size_t j = 0; j < n; ++j) y[j] = ((own + (dmu[j] - s[j])) / sd[j]) * -inv_sqrt_two;
    // Phi(y_j) = erfc(-y_j / sqrt 2) / 2, then its logarithm, each over the
    // whole row so that neighbouring library calls overlap; the winner's own
    // entry is computed and left out of the sum.
    for (std::size_t j = 0; j < n; ++j) y[j] = 0.5 * std::erfc(y[j]);
    // The floor keeps the logarithm finite; a NaN passes through.
    for (std::size_t j = 0; j < n; ++j) y[j] = std::log(y[j] < 1e-300 ? 1e-300 : y[j]);
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j)
      if (j != a) total = total + y[j];
    sum = sum + std::exp(total);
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
