// The inverse standard normal distribution function used to draw truncated
// normals: a rational first guess refined by one Halley step.
#pragma once

#include <cmath>

namespace podium {

// x with Phi(x) = h, for 0 < h < 1: acklam_guess, then halley_step with
// the erfc and exp it needs. The two halves are separate so that a kernel can
// evaluate each over a block of draws (the same operations, so the same bits).
//
// First guess: Acklam's rational approximations with their published
// coefficients, relative error below 1.15e-9: a rational function of
// (h - 1/2)^2 in the central region 0.02425 <= h <= 0.97575, and of
// sqrt(-2 ln h) (lower tail) or sqrt(-2 ln(1 - h)) (upper tail) outside it.
// One Halley step for Phi(x) - h = 0 then triples the number of correct
// digits, leaving the rounding of Phi(x) - h: about eps Phi(x) / phi(x).
// Measured against an extended-precision quantile of the same double h over
// 1e-300 <= h <= 1 - 1e-16: relative error below 3e-16 in the lower tail and
// 7e-16 in the centre where |x| >= 0.5; about 1.5e-16 absolute near h = 1/2;
// in the upper tail, where Phi(x) is formed close to 1, it grows like
// eps / phi(x): 3e-15 relative at h = 0.999, 2e-12 at h = 1 - 1e-6 and 1e-9
// at the top. Everywhere within 4 eps (|x| + Phi(x) / phi(x)).
inline double acklam_guess(double h) {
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
  constexpr double lower_break = 0.02425, upper_break = 0.97575;

  double x;
  if (h < lower_break) {
    const double q = std::sqrt(-2.0 * std::log(h));
    x = (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
        ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
  } else if (h <= upper_break) {
    const double q = h - 0.5, r = q * q;
    x = (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
        (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
  } else {
    const double q = std::sqrt(-2.0 * std::log(1.0 - h));
    x = -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
        ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
  }
  return x;
}

// Arguments of the two functions one Halley step at x needs.
inline double halley_erfc_argument(double x) { return x * -0.7071067811865476; }
inline double halley_exp_argument(double x) { return x * (x * 0.5); }

// Halley for Phi(x) - h = 0, given erfc and exp at the arguments above: with
// e = Phi(x) - h and w = e sqrt(2 pi) exp(x^2 / 2) = e / phi(x),
// x - w / (1 + x w / 2).
inline double halley_step(double x, double h, double erfc_value, double exp_value) {
  const double e = 0.5 * erfc_value - h;
  const double w = (e * 2.5066282746310002) * exp_value;
  return x - w / ((x * 0.5) * w + 1.0);
}

inline double inverse_normal(double h) {
  const double x = acklam_guess(h);
  return halley_step(x, h, std::erfc(halley_erfc_argument(x)), std::exp(halley_exp_argument(x)));
}

}  // namespace podium
