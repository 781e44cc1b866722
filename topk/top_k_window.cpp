// top_k_window_kernel: bracketing and bisection on the expected count below a
// point; no lattice, no tables, no allocation.
#include "topk/top_k_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vecmath/normal_base.hpp"
#include "vecmath/vector_math.hpp"
#include "topk/normal_field.hpp"

namespace podium {

namespace {

constexpr double max_double = std::numeric_limits<double>::max();

// Sum over entrants, in index order, of Phi((x - mu_j) / sd_j). The erfc goes
// through the array function in stack blocks of fixed size, so the call
// allocates nothing and each entrant's term is formed the same way at every x.
double expected_below(std::span<const double> mu, std::span<const double> sd, double x) {
  constexpr std::size_t block = 256;
  double arg[block];
  double sum = 0.0;
  for (std::size_t b = 0; b < mu.size(); b += block) {
    const std::size_t len = std::min(block, mu.size() - b);
    for (std::size_t j = 0; j < len; ++j) arg[j] = ((x - mu[b + j]) / sd[b + j]) * -inv_sqrt_two;
    vec::erfc(arg, arg, len);
    for (std::size_t j = 0; j < len; ++j) sum = sum + 0.5 * arg[j];
  }
  return sum;
}

}  // namespace

window top_k_window_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t k,
                           double delta, double pad_sds) {
  check_normal_field(mu, sd);
  const std::size_t n = mu.size();

  // Scale: the largest sd over every entry (surplus ones too), NaN skipped,
  // never below 1e-12 so that the brackets always move.
  double M = -max_double;
  for (const double s : sd)
    if (s > M) M = s;
  M = std::max(M, 1e-12);
  double mu_min = max_double, mu_max = -max_double;
  for (std::size_t j = 0; j < n; ++j) {
    if (mu[j] < mu_min) mu_min = mu[j];
    if (mu[j] > mu_max) mu_max = mu[j];
  }
  const double w0 = 9.0 * M;

  double a = mu_min - w0, step = w0;
  for (int i = 0; i < 60; ++i) {
    if (delta >= expected_below(mu, sd, a)) break;
    a = a - step;
    step = 2.0 * step;
  }

  // The upper level grows with k and with the tail level; capped just below n,
  // which the expected count only approaches.
  const double L = std::log(1.0 / delta);
  const double kf = static_cast<double>(k), k1 = static_cast<double>(k + 1);
  const double target = std::sqrt(2.0 * k1 * L) + ((L + L) + kf);
  const double cap = static_cast<double>(n) + (-0.0001);
  const double T = target < cap ? target : cap;  // NaN takes the cap

  double b = mu_max + w0;
  step = w0;
  for (int i = 0; i < 60; ++i) {
    if (expected_below(mu, sd, b) >= T) break;
    b = b + step;
    step = 2.0 * step;
  }

  double low = a, up = b;
  for (int i = 0; i < 70; ++i) {
    const double mid = (up + low) * 0.5;
    if (delta > expected_below(mu, sd, mid)) low = mid;
    else up = mid;
  }
  const double x_lo = low;

  low = x_lo;
  up = b;
  for (int i = 0; i < 70; ++i) {
    const double mid = (up + low) * 0.5;
    if (T > expected_below(mu, sd, mid)) low = mid;
    else up = mid;
  }
  const double x_hi = up;

  const double p = pad_sds * M;
  return {x_lo - p, p + x_hi};
}

}  // namespace podium
