// The inner loops of the simulation baselines, written once over the lane type of
// portable_lanes.inl and compiled once per instruction set (simulation_lanes.cpp for one
// value at a time, simulation_sse2.cpp, simulation_avx2.cpp and simulation_avx512.cpp for
// vectors). The includer defines PLACINGS_PORTABLE_LANES. Internal linkage throughout, for
// the reason given in portable_lanes.inl.
#include "baselines/simulation_lanes.hpp"
#include "vecmath/portable_lanes.inl"

namespace podium::simulation {

namespace {

using namespace podium::portable_lanes;
static_assert(lane_padding % W == 0 && max_block % lane_padding == 0, "blocks must hold whole vectors");

constexpr double inv_sqrt_two = 0.7071067811865476;
// Floor of a probability before its logarithm and of a truncated uniform before its
// quantile; the largest double below 1 as the ceiling of the latter.
constexpr double probability_floor = 1e-300;
constexpr double below_one = 0.9999999999999999;

// Acklam's rational approximation of the inverse normal distribution function with its
// published coefficients: a rational function of (h - 1/2)^2 in the central region
// 0.02425 <= h <= 0.97575, of sqrt(-2 ln h) below it and of sqrt(-2 ln(1 - h)) (negated)
// above it. Relative error below 1.15e-9.
template <class V>
inline V acklam_guess(V h) {
  using M = typename lane<V>::mask;
  constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02,
                   a3 = -2.759285104469687e+02, a4 = 1.383577518672690e+02,
                   a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
  constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02,
                   b3 = -1.556989798598866e+02, b4 = 6.680131188771972e+01,
                   b5 = -1.328068155288572e+01;
  constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01,
                   c3 = -2.400758277161838e+00, c4 = -2.549732539343734e+00,
                   c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
  constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01,
                   d3 = 2.445134137142996e+00, d4 = 3.754408661907416e+00;
  const M lower = h < 0.02425;
  const M central = (h >= 0.02425) & (h <= 0.97575);
  const M tails = negate(central);  // NaN included
  // Each lane needs the quotient of its own region: one division serves both.
  V num = h, den = h;
  if (any(central)) {
    const V q = h - 0.5, r = q * q;
    num = (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q;
    den = ((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0;
  }
  if (any(tails)) {
    const V q = sqrt_of(-2.0 * log_lanes(select(lower, h, 1.0 - h)));
    num = select(central, num, ((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6);
    den = select(central, den, (((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
  }
  const V x = num / den;
  return select(M(central | lower), x, -x);
}

// One Halley step for Phi(x) - h = 0 from x, given erfc(-x / sqrt 2) and
// exp(x^2 / 2): with e = Phi(x) - h and w = e sqrt(2 pi) exp(x^2 / 2) =
// e / phi(x), x - w / (1 + x w / 2).
template <class V>
inline V halley_step(V x, V h, V erfc_value, V exp_value) {
  const V e = 0.5 * erfc_value - h;
  const V w = (e * 2.5066282746310002) * exp_value;
  return x - w / ((x * 0.5) * w + 1.0);
}

template <class V>
inline V inverse_normal_lanes(V h) {
  const V x = acklam_guess(h);
  return halley_step(x, h, erfc_lanes(x * -inv_sqrt_two), exp_lanes(x * (x * 0.5)));
}

// The comparisons below let a NaN through (a NaN input gives a NaN share).
template <class V>
inline V floored(V x) {
  using M = typename lane<V>::mask;
  return select(M(x < probability_floor), splat<V>(probability_floor), x);
}

// The stage goes through the block in steps, each a loop over whole vectors:
// a vector's chain of dependent operations is long (two erfc, a logarithm, the
// quantile), and short independent loop bodies let the processor overlap the
// chains of neighbouring vectors. The steps keep each draw's operations and
// their order.
inline void ghk_stage(const ghk_stage_block& b) {
  using M = lane<wide>::mask;
  double arg[max_block], p[max_block], h[max_block], x[max_block];
  for (std::size_t i = 0; i < b.count; i += W) {
    wide acc = splat<wide>(0.0);
    for (std::size_t k = 0; k < b.terms; ++k) acc = load(b.earlier[k] + b.offset + i) * b.factor[k] + acc;
    store(arg + i, ((b.minus_delta - acc) / b.pivot) * -inv_sqrt_two);
  }
  for (std::size_t i = 0; i < b.count; i += W) store(p + i, 0.5 * erfc_lanes(load(arg + i)));
  for (std::size_t i = 0; i < b.count; i += W) {
    const wide pi = load(p + i);
    store(b.log_weight + i, log_lanes(floored(pi)) + load(b.log_weight + i));
    const wide hi = floored(load(b.uniforms + i) * pi);
    store(h + i, select(M(hi > below_one), splat<wide>(below_one), hi));
  }
  for (std::size_t i = 0; i < b.count; i += W) store(x + i, acklam_guess(load(h + i)));
  for (std::size_t i = 0; i < b.count; i += W) store(arg + i, erfc_lanes(load(x + i) * -inv_sqrt_two));
  for (std::size_t i = 0; i < b.count; i += W) {
    const wide xi = load(x + i);
    store(p + i, exp_lanes(xi * (xi * 0.5)));
  }
  for (std::size_t i = 0; i < b.count; i += W)
    store(b.eta + i, halley_step(load(x + i), load(h + i), load(arg + i), load(p + i)));
}

inline void reduced_rank(const reduced_rank_row& row) {
  for (std::size_t j = 0; j < row.count; j += W) {
    wide s = splat<wide>(0.0);
    for (std::size_t c = 0; c < row.factors; ++c)
      s = s + load(row.loading_difference + c * row.stride + j) * row.z[c];
    const wide y = ((row.own + (load(row.location_difference + j) - s)) / load(row.sd + j)) * -inv_sqrt_two;
    store(row.out + j, log_lanes(floored(0.5 * erfc_lanes(y))));
  }
}

}  // namespace

}  // namespace podium::simulation
