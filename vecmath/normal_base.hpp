// The normal base as the lattice kernels evaluate it: ln Phi with three
// branches, log survival and log density of a standardised point, and the exp
// cut-off below which a term is skipped.
#pragma once

#include <cmath>

namespace podium {

inline constexpr double ln_sqrt_two_pi = 0.9189385332046728;
inline constexpr double inv_sqrt_two = 0.7071067811865476;
// exp of a sum at or below this underflows: the term is skipped, not evaluated.
inline constexpr double exp_cutoff = -745.0;

// ln P(Z > z) for a standard normal Z, i.e. ln Phi(-z), with the branches
// written on z.
//   z < -6:        -0.5 erfc(-z/sqrt2), the first term of ln(1 - Phi(z));
//                  erfc at 28 and above is 0, giving -0.0.
//   -6 <= z < 37:  ln(0.5 erfc(z/sqrt2)); relative error a few ulp (glibc erfc).
//   z >= 37 / NaN: Mills-ratio series to three terms, relative error < 1e-10
//                  (the first omitted term is 105/z^8 < 1e-10 at z = 37).
inline double log_survival_of_z(double z) {
  if (z < -6.0) return -0.5 * std::erfc(z * -inv_sqrt_two);
  if (z < 37.0) return std::log(std::erfc(z * inv_sqrt_two) * 0.5);
  const double s = z, u = s * s;
  return std::log(((1.0 - 1.0 / u) + 3.0 / (u * u)) - 15.0 / (u * (u * u))) +
         ((u * -0.5 - ln_sqrt_two_pi) - std::log(s));
}

// ln Phi(t): the same three branches with t = -z (split at t = 6 and t = -37).
inline double log_normal_cdf(double t) { return log_survival_of_z(-t); }

// ln of the density of an entrant with log_norm_const = ln sd + ln sqrt(2 pi),
// at standardised distance z.
inline double log_density_of_z(double z, double log_norm_const) {
  return (z * -0.5) * z - log_norm_const;
}


}  // namespace podium
