// GHK: the differences D_t = U_{o_t} - U_b over the other alternatives are
// delta + L eta with L the Cholesky factor of their covariance and eta
// standard normal. Alternative b wins when every D_t < 0; stage t draws eta_t
// from the normal truncated to the values that keep D_t < 0 given the earlier
// draws, and the weight of a path is the product of the stage probabilities.
#include "baselines/ghk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "baselines/generator.hpp"
#include "baselines/inverse_normal.hpp"
#include "lattice/normal_base.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

namespace {
// Floor of a stage probability before its logarithm, and of a truncated
// uniform before its quantile: keeps ln and the quantile finite when a bound
// lies far in the lower tail (the quantile of 1e-300 is about -37).
constexpr double probability_floor = 1e-300;
// Largest double below 1: the quantile stays finite (about 8.2) at the top.
constexpr double below_one = 0.9999999999999999;
// Added to the diagonal of every difference covariance.
constexpr double jitter = 1e-12;
// Draws handled together in a stage: the block's scratch rows stay in L1.
constexpr std::size_t draw_block = 256;
}  // namespace

std::vector<double> utility_covariance(matrix_view v, std::span<const double> d, std::size_t n) {
  if (v.rows < n)
    fail("input 'v' has " + std::to_string(v.rows) + " rows but the field has " + std::to_string(n) +
         " alternatives");
  check_length(d, n, "d", "the field of 'mu'");
  const std::size_t K = v.cols;
  std::vector<double> sigma(checked_product(n, n, "utility covariance"));
  for (std::size_t i = 0; i < n; ++i) {
    const double* vi = v.row(i);
    for (std::size_t j = 0; j < n; ++j) {
      const double* vj = v.row(j);
      double s = 0.0;
      for (std::size_t c = 0; c < K; ++c) s = s + vi[c] * vj[c];
      sigma[i * n + j] = s + (i == j ? d[i] : 0.0);
    }
  }
  return sigma;
}

std::vector<double> difference_covariance(const double* sigma, std::size_t n, std::size_t b) {
  const std::size_t m = n - 1;
  std::vector<double> omega(checked_product(m, m, "difference covariance"));
  const double* sb = sigma + b * n;
  const double sbb = sb[b];
  for (std::size_t t = 0; t < m; ++t) {
    const std::size_t ot = t < b ? t : t + 1;
    const double* st = sigma + ot * n;
    for (std::size_t u = 0; u < m; ++u) {
      const std::size_t ou = u < b ? u : u + 1;
      omega[t * m + u] = ((st[ou] - st[b]) - sb[ou]) + sbb;
    }
  }
  for (std::size_t t = 0; t < m; ++t) omega[t * m + t] = omega[t * m + t] + jitter;
  return omega;
}

bool cholesky_in_place(double* a, std::size_t m) {
  for (std::size_t t = 0; t < m; ++t) {
    double* row_t = a + t * m;
    double s = row_t[t];
    for (std::size_t l = 0; l < t; ++l) s = s - row_t[l] * row_t[l];
    if (s <= 0.0) return false;
    const double pivot = std::sqrt(s);
    row_t[t] = pivot;
    for (std::size_t u = t + 1; u < m; ++u) {
      double* row_u = a + u * m;
      double x = row_u[t];
      for (std::size_t l = 0; l < t; ++l) x = x - row_u[l] * row_t[l];
      row_u[t] = x / pivot;
    }
    for (std::size_t u = t + 1; u < m; ++u) row_t[u] = 0.0;
  }
  return true;
}

double ghk_alternative_share(std::span<const double> mu, const double* sigma, std::size_t n,
                             std::size_t b, std::uint64_t r_draws, std::uint64_t stream_seed) {
  const std::size_t m = n - 1;
  const std::size_t R = checked_product(r_draws, 1, "table of simulation weights");
  std::vector<double> delta(m);
  for (std::size_t t = 0; t < m; ++t) delta[t] = mu[t < b ? t : t + 1] - mu[b];
  std::vector<double> L = difference_covariance(sigma, n, b);
  if (!cholesky_in_place(L.data(), m)) return std::numeric_limits<double>::quiet_NaN();

  // eta[t] holds stage t's draws for every path: stage t + 1 needs all of
  // them, and the draws are made stage by stage so that the stream order
  // (stage-major, draw-minor) fixes them.
  std::vector<double> eta(checked_product(m, R, "table of truncated normal draws"));
  std::vector<double> logw(R, 0.0);
  // The draws of a stage go through in blocks, one step at a time over the
  // block: the library calls of neighbouring draws are then independent and
  // overlap, and the arithmetic between them runs over contiguous rows.
  // Every draw sees exactly the operations of the one-draw-at-a-time order.
  std::vector<double> scratch(6 * draw_block);
  double* acc = scratch.data();
  double* p = acc + draw_block;
  double* h = p + draw_block;
  double* x = h + draw_block;
  double* erfc_x = x + draw_block;
  double* exp_x = erfc_x + draw_block;
  std::vector<std::size_t> used;
  used.reserve(m);
  xoshiro256pp stream(stream_seed);
  for (std::size_t t = 0; t < m; ++t) {
    const double* Lt = L.data() + t * m;
    const double pivot = Lt[t], minus_delta = -delta[t];
    // Earlier stages with a nonzero factor entry; exact zeros (independent
    // differences) contribute nothing and are skipped.
    used.clear();
    for (std::size_t l = 0; l < t; ++l)
      if (Lt[l] != 0.0) used.push_back(l);
    for (std::size_t r0 = 0; r0 < R; r0 += draw_block) {
      const std::size_t nb = std::min(draw_block, R - r0);
      // acc = sum over earlier stages of L[t][l] eta[l], added in increasing
      // l; four stages per pass over the block, the same additions in the
      // same order as one stage at a time.
      std::fill(acc, acc + nb, 0.0);
      std::size_t k = 0;
      for (; k + 4 <= used.size(); k += 4) {
        const double c0 = Lt[used[k]], c1 = Lt[used[k + 1]], c2 = Lt[used[k + 2]], c3 = Lt[used[k + 3]];
        const double* e0 = eta.data() + used[k] * R + r0;
        const double* e1 = eta.data() + used[k + 1] * R + r0;
        const double* e2 = eta.data() + used[k + 2] * R + r0;
        const double* e3 = eta.data() + used[k + 3] * R + r0;
        for (std::size_t i = 0; i < nb; ++i)
          acc[i] = e3[i] * c3 + (e2[i] * c2 + (e1[i] * c1 + (e0[i] * c0 + acc[i])));
      }
      for (; k < used.size(); ++k) {
        const double c = Lt[used[k]];
        const double* el = eta.data() + used[k] * R + r0;
        for (std::size_t i = 0; i < nb; ++i) acc[i] = el[i] * c + acc[i];
      }
      // P(D_t < 0 | earlier draws) = Phi(bound) = erfc(-bound / sqrt 2) / 2.
      for (std::size_t i = 0; i < nb; ++i) p[i] = ((minus_delta - acc[i]) / pivot) * -inv_sqrt_two;
      for (std::size_t i = 0; i < nb; ++i) p[i] = 0.5 * std::erfc(p[i]);
      // The comparisons let a NaN through, so a NaN input gives a NaN share.
      double* lw = logw.data() + r0;
      for (std::size_t i = 0; i < nb; ++i)
        lw[i] = std::log(p[i] < probability_floor ? probability_floor : p[i]) + lw[i];
      for (std::size_t i = 0; i < nb; ++i) {
        double hi = stream.uniform() * p[i];
        hi = hi < probability_floor ? probability_floor : hi;
        h[i] = hi > below_one ? below_one : hi;
      }
      // eta = Phi^{-1}(h), the normal truncated above at bound.
      for (std::size_t i = 0; i < nb; ++i) x[i] = acklam_guess(h[i]);
      for (std::size_t i = 0; i < nb; ++i) erfc_x[i] = std::erfc(halley_erfc_argument(x[i]));
      for (std::size_t i = 0; i < nb; ++i) exp_x[i] = std::exp(halley_exp_argument(x[i]));
      double* et = eta.data() + t * R + r0;
      for (std::size_t i = 0; i < nb; ++i) et[i] = halley_step(x[i], h[i], erfc_x[i], exp_x[i]);
    }
  }
  double sum = 0.0;
  for (std::size_t r = 0; r < R; ++r) sum = sum + std::exp(logw[r]);
  return sum / static_cast<double>(r_draws);
}

std::vector<double> ghk_all_shares_kernel(std::span<const double> mu, matrix_view v,
                                          std::span<const double> d, std::uint64_t r_draws,
                                          std::uint64_t seed) {
  const std::size_t n = mu.size();
  const std::vector<double> sigma = utility_covariance(v, d, n);
  std::vector<double> share(n);
  // One task per alternative: its stream and its draws belong to it alone.
  parallel_chunks(std::span<double>(share), 1, [&](std::size_t b, std::span<double> slot) {
    slot[0] = ghk_alternative_share(mu, sigma.data(), n, b, r_draws, seed + b);
  });
  double total = -0.0;
  for (std::size_t b = 0; b < n; ++b) total = total + share[b];
  for (std::size_t b = 0; b < n; ++b) share[b] = share[b] / total;
  return share;
}

}  // namespace podium
