// evaluate_family: one switch over the nine families. Families 0-3 use only
// elementary functions; 4-6 need incomplete gamma, incomplete beta and Owen's
// T, taken from Boost.Math under a policy that neither throws nor prints, so
// that the only way out of a bad argument is our own check made just before
// the call (with the message the caller sees).
#include "lattice/base_families.hpp"

#include <algorithm>
#include <cmath>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/expm1.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/owens_t.hpp>

#include "vecmath/normal_base.hpp"
#include "pool/failure.hpp"

namespace podium {

namespace {

namespace bmp = boost::math::policies;
// Every error class ignored (the special functions return NaN or a limit),
// and no promotion of double to long double: results stay in double and the
// 53-bit code paths are used.
using quiet = bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::pole_error<bmp::ignore_error>,
                          bmp::overflow_error<bmp::ignore_error>,
                          bmp::underflow_error<bmp::ignore_error>,
                          bmp::denorm_error<bmp::ignore_error>,
                          bmp::evaluation_error<bmp::ignore_error>,
                          bmp::rounding_error<bmp::ignore_error>,
                          bmp::indeterminate_result_error<bmp::ignore_error>,
                          bmp::promote_float<false>, bmp::promote_double<false>>;

constexpr double log_floor = 1e-300;
constexpr double one_div_two_pi = 0.15915494309189535;

double log_floored(double x) { return std::log(std::max(x, log_floor)); }  // NaN stays NaN
double lgamma_q(double x) { return boost::math::lgamma(x, quiet()); }
// Sign of z as +-1 with -0.0 negative (the score of a kink at 0 takes the side
// the sign bit points to).
double sign_of(double z) { return std::copysign(1.0, z); }

// Owen's T(h, a) for h >= 0, a >= 0. The method (series T1-T6) is chosen by
// locating h and a in a table of ranges; a NaN argument lies in no range, so
// that is the one case where no method can be selected. Infinite arguments
// fall into the outermost ranges and are fine, except h = 0 with a = inf,
// which the reflection through 1/a turns into 0 * inf: there the closed form
// T(0, a) = atan(a) / (2 pi) is used.
double owens_t(double h, double a) {
  if (std::isnan(h) || std::isnan(a))
    fail("Owen's T algorithm selection failed: no method for a NaN argument");
  if (h == 0.0) return std::atan(a) * one_div_two_pi;
  return boost::math::owens_t(h, a, quiet());
}

// 0. Normal: the three-branch log survival of the normal base (relative error
// a few ulp up to z = 37, below 1e-10 beyond).
family_point normal(double z) {
  return {log_survival_of_z(z), (z * -0.5) * z - ln_sqrt_two_pi, -z};
}

// 1. Gumbel of the minimum, mean 0 and variance 1: y = z pi/sqrt6 - gamma,
// S = exp(-e^y). y is capped at 30 (z about 23.8): beyond it the survival is
// far below e^-690 and the density underflows, so freezing all three values
// there costs nothing and keeps e^y finite.
family_point gumbel(double z) {
  const double y = std::min(z * 1.282549830161864 - 0.5772156649015329, 30.0);
  const double ey = std::exp(y);
  return {std::max(-ey, -690.0), y + 0.24885015123537266 - ey, (1.0 - ey) * 1.282549830161864};
}

// 2. Logistic, variance 1: y = z pi/sqrt3 clamped to [-700, 700] so e^y stays
// finite; s = ln(1 + e^y), taken as y above 30 where the two agree to double
// precision. Below y = -37, s rounds to 0: the log survival is then off by
// at most 1e-16 in absolute terms.
family_point logistic(double z) {
  const double y = std::clamp(z * 1.8137993642342178, -700.0, 700.0);
  const double s = y > 30.0 ? y : std::log(std::exp(y) + 1.0);
  return {std::max(-s, -690.0), y + 0.5954237415153453 - 2.0 * s,
          (1.0 - 2.0 / (1.0 + std::exp(-y))) * 1.8137993642342178};
}

// 3. Laplace, variance 1: f(z) = e^(-sqrt2 |z|) / sqrt2. S is exact to a few
// ulp on both sides (no cancellation: for z < 0 it is at least 1/2); the
// floor is reached near z = 488.
family_point laplace(double z) {
  const double a = std::fabs(z) / -0.7071067811865475;
  const double half_tail = 0.5 * std::exp(a);
  const double survival = z < 0.0 ? 1.0 - half_tail : half_tail;
  const double score = std::isnan(z) ? z : sign_of(z) / -0.7071067811865475;
  return {log_floored(survival), a - 0.3465735902799726, score};
}

// 4. Generalized normal: f(z) = beta / (2 alpha Gamma(1/beta)) exp(-(|z|/alpha)^beta).
// The tail is S = Q(1/beta, h) / 2 with h = (|z|/alpha)^beta, relative error
// of order 1e-15 wherever Q is representable; the near side 1 - Q/2 is at
// least 1/2. h is capped at 745 in the log density (exp of less underflows).
// At z = 0 with beta < 1 the score is infinite and is replaced by 0.
family_point generalized_normal(const base_family& fam, double z) {
  const double beta = fam.p[0], alpha = fam.p[1];
  const double shape = 1.0 / beta;
  const double u = std::fabs(z) / alpha;
  const double h = std::pow(u, beta);
  if (!(shape > 0.0) || !(h >= 0.0)) fail("Bad args in gammq");
  const double q = boost::math::gamma_q(shape, h, quiet());
  const double survival = z >= 0.0 ? 0.5 * q : 1.0 - 0.5 * q;
  const double log_density =
      std::log(beta / (2.0 * alpha)) - lgamma_q(shape) - std::min(h, 745.0);
  double score = sign_of(z) * -beta * std::pow(u, beta - 1.0) / alpha;
  if (!std::isfinite(score)) score = 0.0;
  return {log_floored(survival), log_density, score};
}

// 5. Student t with nu degrees of freedom on t = c z: the tail is
// S = I_R(nu/2, 1/2) / 2 with R = nu / (nu + t^2), relative error of order
// 1e-15 (the incomplete beta is evaluated directly in the tail, not as
// 1 - something). The log density is formed from lgamma without the floor.
family_point student_t(const base_family& fam, double z) {
  const double nu = fam.p[0], c = fam.p[1];
  const double a = nu / 2.0;
  if (!(a > 0.0)) fail("Bad a or b in routine betai");
  const double t = c * z;
  const double R = nu / (nu + t * t);
  if (!(R >= 0.0 && R <= 1.0)) fail("Bad x in routine betai");
  const double I = (R == 0.0 || R == 1.0) ? R : boost::math::ibeta(a, 0.5, R, quiet());
  const double survival = t >= 0.0 ? 0.5 * I : 1.0 - 0.5 * I;
  const double half_nu1 = (nu + 1.0) / 2.0;
  const double log_density = std::log(c) + lgamma_q(half_nu1) - lgamma_q(a) -
                             0.5 * std::log(nu * 3.141592653589793) -
                             half_nu1 * std::log(1.0 + t * t / nu);
  return {log_floored(survival), log_density, -(nu + 1.0) * t / (nu + t * t) * c};
}

// 6. Skew-normal on t = c z + b: f(t) = 2 phi(t) Phi(alpha t),
// S = Phibar(t) + 2 T(t, alpha), with T odd in alpha and even in t. Owen's T
// has absolute error near 1e-16; on the thin side (alpha t -> -inf) S is a
// difference of nearly equal terms and keeps only that absolute accuracy, so
// it is clamped to [1e-300, 1] before the log. Phi(alpha t) in the log
// density and in the inverse Mills ratio of the score comes from the
// three-branch log CDF of the normal base, so neither underflows.
family_point skew_normal(const base_family& fam, double z) {
  const double alpha = fam.p[0], b = fam.p[1], c = fam.p[2];
  const double t = c * z + b;
  const double tail = 0.5 * std::erfc(t * inv_sqrt_two);
  const double S = tail + 2.0 * sign_of(alpha) * owens_t(std::fabs(t), std::fabs(alpha));
  const double at = alpha * t;
  const double L = log_normal_cdf(at);
  const double log_density =
      std::log(c) + (0.6931471805599453 - t * t / 2.0 - ln_sqrt_two_pi + L);
  const double mills = std::exp(-ln_sqrt_two_pi - at * at / 2.0 - L);  // phi(at) / Phi(at)
  return {std::log(std::clamp(S, log_floor, 1.0)), log_density, c * (alpha * mills - t)};
}

// 7. Type I generalized logistic on t = c z + b: F(t) = (1 + e^-t)^-kappa.
// With r = ln(1 + e^-t) (taken as -t below t = -30), S = -expm1(-kappa r)
// keeps full relative accuracy in the right tail where F is near 1, provided
// r does: there e^-t is tiny and 1 + e^-t would round it away (S wrong by
// 3e-8 at t = 20, zero from t = 37), so r is log1p(e^-t), a few ulp everywhere.
family_point generalized_logistic(const base_family& fam, double z) {
  const double kappa = fam.p[0], b = fam.p[1], c = fam.p[2];
  const double t = c * z + b;
  const double r = t < -30.0 ? -t : std::log1p(std::exp(-t));
  const double S = -boost::math::expm1(-kappa * r, quiet());
  const double log_density = std::log(c) + std::log(kappa) - t - (kappa + 1.0) * r;
  const double tc = std::max(t, -700.0);
  const double sigma = tc > 700.0 ? 0.0 : 1.0 - 1.0 / (std::exp(-tc) + 1.0);  // e^-t / (1 + e^-t)
  return {log_floored(S), log_density, c * ((kappa + 1.0) * sigma - 1.0)};
}

// 8. Mixture (1 - pi) N(0, 1) + pi N(mu2, sigma2^2) on t = c z + b. Both
// tails are sums of positive erfc terms (full relative accuracy while
// 0 <= pi <= 1); the density is floored, and the score is 0 where it is.
family_point normal_mixture(const base_family& fam, double z) {
  const double pi = fam.p[0], sigma2 = fam.p[1], mu2 = fam.p[2], b = fam.p[3], c = fam.p[4];
  const double t = c * z + b;
  const double u = (t - mu2) / sigma2;
  const double phi1 = std::exp(-t * t / 2.0) / 2.5066282746310002;
  const double phi2 = std::exp(-u * u / 2.0) / (sigma2 * 2.5066282746310002);
  const double g = ((1.0 - pi) * phi1 + pi * phi2) * c;
  const double S = pi * 0.5 * std::erfc(u * inv_sqrt_two) + (1.0 - pi) * 0.5 * std::erfc(t * inv_sqrt_two);
  const double score =
      g > log_floor ? (-t * phi1 * (1.0 - pi) - phi2 * (u / sigma2) * pi) * c * c / g : 0.0;
  return {log_floored(S), log_floored(g), score};
}

}  // namespace

base_family make_base_family(std::uint32_t id, std::span<const double> params) {
  base_family fam;
  fam.id = id;
  const std::size_t k = std::min<std::size_t>(params.size(), fam.p.size());
  for (std::size_t i = 0; i < k; ++i) fam.p[i] = params[i];
  return fam;
}

family_point evaluate_family(const base_family& family, double z) {
  switch (family.id) {
    case 0: return normal(z);
    case 1: return gumbel(z);
    case 2: return logistic(z);
    case 3: return laplace(z);
    case 4: return generalized_normal(family, z);
    case 5: return student_t(family, z);
    case 6: return skew_normal(family, z);
    case 7: return generalized_logistic(family, z);
    case 8: return normal_mixture(family, z);
    default: fail("unknown base id");
  }
}

}  // namespace podium
