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
#include "baselines/simulation_lanes.hpp"
#include "vecmath/portable_math.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

namespace {
// Added to the diagonal of every difference covariance.
constexpr double jitter = 1e-12;
// Draws handled together in a stage (a multiple of the lane padding): the
// block's rows stay in L1.
constexpr std::size_t draw_block = simulation::max_block;
static_assert(draw_block % simulation::lane_padding == 0);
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
  // (stage-major, draw-minor) fixes them. Rows are padded to whole vectors;
  // the padding lanes compute values that are never read.
  const std::size_t stride = simulation::padded(R);
  std::vector<double> eta(checked_product(m, stride, "table of truncated normal draws"));
  std::vector<double> logw(stride, 0.0);
  // A block of draws goes through the lane functions in one call: every draw
  // sees exactly the operations of the one-draw-at-a-time order, in the same
  // order, and the elementary functions are the portable ones, so the block
  // width and the instruction set change no bit.
  std::vector<double> uniforms(draw_block);
  std::vector<const double*> earlier;
  std::vector<double> factor;
  earlier.reserve(m);
  factor.reserve(m);
  const simulation::lane_table& lanes = simulation::lanes();
  xoshiro256pp stream(stream_seed);
  for (std::size_t t = 0; t < m; ++t) {
    const double* Lt = L.data() + t * m;
    // Earlier stages with a nonzero factor entry; exact zeros (independent
    // differences) contribute nothing and are skipped.
    earlier.clear();
    factor.clear();
    for (std::size_t l = 0; l < t; ++l)
      if (Lt[l] != 0.0) {
        earlier.push_back(eta.data() + l * stride);
        factor.push_back(Lt[l]);
      }
    for (std::size_t r0 = 0; r0 < R; r0 += draw_block) {
      const std::size_t nb = std::min(draw_block, R - r0), whole = simulation::padded(nb);
      for (std::size_t i = 0; i < nb; ++i) uniforms[i] = stream.uniform();
      std::fill(uniforms.begin() + nb, uniforms.begin() + whole, 0.5);
      lanes.ghk_stage({earlier.data(), factor.data(), earlier.size(), r0, -delta[t], Lt[t], uniforms.data(),
                       logw.data() + r0, eta.data() + t * stride + r0, whole});
    }
  }
  // The weights' exponentials, a block at a time, added in draw order.
  double sum = 0.0;
  for (std::size_t r0 = 0; r0 < R; r0 += draw_block) {
    const std::size_t nb = std::min(draw_block, R - r0);
    portable::exp(logw.data() + r0, uniforms.data(), nb);
    for (std::size_t i = 0; i < nb; ++i) sum = sum + uniforms[i];
  }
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
