// Base families: densities, survivals and scores checked against numerical
// integration, finite differences and closed forms; floors and caps; the
// failure messages of bad special-function arguments.
#include <gtest/gtest.h>

#include <boost/math/quadrature/tanh_sinh.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lattice/base_families.hpp"
#include "pool/failure.hpp"

using namespace podium;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793;

struct family_case {
  const char* name;
  std::uint32_t id;
  std::vector<double> params;
  double reach;                // the density is negligible beyond +-reach (inf: integrate to infinity)
  std::vector<double> points;  // where survival and score are checked
  double survival_abs_tol;     // > 0 where S is only accurate in absolute terms
};

const std::vector<double> common_points = {-6.0, -2.5, -0.7, 0.4, 1.5, 3.0, 6.0};

std::vector<family_case> family_cases() {
  return {
      {"normal", 0, {}, 60, common_points, 0},
      {"gumbel", 1, {}, 60, {-6.0, -2.5, -0.7, 0.4, 1.5, 3.0, 4.0}, 0},
      {"logistic", 2, {}, 60, common_points, 0},
      {"laplace", 3, {}, 60, common_points, 0},
      {"gennormal_b1.5", 4, {1.5, 0.9}, 60, common_points, 0},
      {"gennormal_b0.8", 4, {0.8, 1.3}, 400, common_points, 0},
      {"gennormal_b4", 4, {4.0, 0.7}, 60, {-2.5, -1.2, -0.7, 0.4, 0.9, 1.3}, 0},
      {"cauchy", 5, {1.0, 1.0}, inf, common_points, 0},
      {"t3", 5, {3.0, 0.8}, inf, common_points, 0},
      {"t30", 5, {30.0, 1.1}, inf, common_points, 0},
      {"skew_pos", 6, {3.0, 0.4, 1.2}, 60, common_points, 0},
      // Thin right tail: S is a difference of nearly equal terms there.
      {"skew_neg", 6, {-2.0, -0.3, 0.9}, 60, common_points, 1e-15},
      {"genlogistic_k0.5", 7, {0.5, 0.2, 1.1}, 80, common_points, 0},
      {"genlogistic_k3", 7, {3.0, -1.0, 0.7}, 80, common_points, 0},
      {"mixture", 8, {0.3, 2.0, 1.5, 0.1, 1.3}, 60, common_points, 0},
  };
}

// Double-exponential quadrature, split at 0 (the kink of families 3 and 4)
// and at +-8 so that each piece holds one smooth stretch of the integrand.
template <class F>
double integrate(F f, double a, double b) {
  static boost::math::quadrature::tanh_sinh<double> rule;
  double total = 0.0, left = a;
  for (double cut : {-8.0, 0.0, 8.0, b}) {
    if (cut <= left) continue;
    const double right = std::min(cut, b);
    total += rule.integrate(f, left, right, 1e-13);
    left = right;
    if (left >= b) break;
  }
  return total;
}

std::string failure_of(std::uint32_t id, std::vector<double> params, double z) {
  try {
    evaluate_family(make_base_family(id, params), z);
  } catch (const internal_failure& e) {
    return e.what();
  }
  return "<no failure>";
}

}  // namespace

TEST(Families, DensityIntegratesToOne) {
  for (const auto& c : family_cases()) {
    const base_family fam = make_base_family(c.id, c.params);
    auto density = [&](double z) { return std::exp(evaluate_family(fam, z).log_density); };
    EXPECT_NEAR(integrate(density, -c.reach, c.reach), 1.0, 1e-10) << c.name;
  }
}

TEST(Families, LogSurvivalIsTheIntegratedTail) {
  for (const auto& c : family_cases()) {
    const base_family fam = make_base_family(c.id, c.params);
    auto density = [&](double z) { return std::exp(evaluate_family(fam, z).log_density); };
    for (double z : c.points) {
      const double tail = integrate(density, z, c.reach);
      const double ls = evaluate_family(fam, z).log_survival;
      if (c.survival_abs_tol > 0)
        EXPECT_NEAR(std::exp(ls), tail, c.survival_abs_tol + 1e-9 * tail) << c.name << " z=" << z;
      else
        EXPECT_NEAR(ls, std::log(tail), 1e-9) << c.name << " z=" << z;
    }
  }
}

TEST(Families, ScoreIsTheDerivativeOfTheLogDensity) {
  for (const auto& c : family_cases()) {
    const base_family fam = make_base_family(c.id, c.params);
    for (double z : c.points) {
      const double h = 1e-5 * std::max(1.0, std::fabs(z));
      const double fd = (evaluate_family(fam, z + h).log_density -
                         evaluate_family(fam, z - h).log_density) / (2 * h);
      const double score = evaluate_family(fam, z).score;
      EXPECT_NEAR(score, fd, 1e-6 * (1 + std::fabs(fd))) << c.name << " z=" << z;
    }
  }
}

// Each family against its law in closed form, written here from the law's
// definition in long double: at parameters away from the simple cases (a scale
// other than 1, a shift other than 0, a shape other than 1, a mixture weight
// above 0), and at parameter choices under which a family reduces to a law
// with a closed form of its own.
TEST(Families, MatchTheirLawsInClosedForm) {
  auto normal_in = [](double c, double b) {  // N(0,1) on t = c z + b
    return [c, b](double z) {
      const double t = c * z + b;
      return family_point{std::log(0.5 * std::erfc(t / std::sqrt(2.0))),
                          std::log(c) - t * t / 2 - 0.5 * std::log(2 * pi), -c * t};
    };
  };
  auto laplace_scale = [](double a) {
    return [a](double z) {
      const double S = z >= 0 ? 0.5 * std::exp(-z / a) : 1 - 0.5 * std::exp(z / a);
      return family_point{std::log(S), -std::fabs(z) / a - std::log(2 * a), (z > 0 ? -1 : 1) / a};
    };
  };
  auto cauchy = [](double z) {
    return family_point{std::log(0.5 - std::atan(z) / pi), -std::log(pi * (1 + z * z)),
                        -2 * z / (1 + z * z)};
  };
  using real = long double;
  const real pi_l = 3.141592653589793238462643383279503L;
  auto point = [](real survival, real density, real score) {
    return family_point{static_cast<double>(std::log(survival)), static_cast<double>(std::log(density)),
                        static_cast<double>(score)};
  };
  // Student t on t = c z: nu = 2, F(t) = 1/2 + t / (2 sqrt(2 + t^2)), and nu = 3,
  // F(t) = 1/2 + (u / (1 + u^2) + atan u) / pi with u = t / sqrt3; each tail in a
  // form without cancellation for t >= 0, the other side by symmetry.
  auto student2 = [point](real c) {
    return [c, point](double z) {
      const real t = c * z, r = std::sqrt(2 + t * t);
      const real upper = 1 / (r * (r + std::fabs(t)));
      return point(t >= 0 ? upper : 1 - upper, c / (r * r * r), c * -3 * t / (2 + t * t));
    };
  };
  auto student3 = [point, pi_l](real c) {
    return [c, point, pi_l](double z) {
      const real t = c * z, u = std::fabs(t) / std::sqrt(3.0L);
      const real upper = (std::atan(1 / u) - u / (1 + u * u)) / pi_l;
      return point(t >= 0 ? upper : 1 - upper, c * 6 * std::sqrt(3.0L) / (pi_l * (3 + t * t) * (3 + t * t)),
                   c * -4 * t / (3 + t * t));
    };
  };
  // Type I generalized logistic on t = c z + b: F(t) = (1 + e^-t)^-kappa.
  auto generalized_logistic = [point](real kappa, real b, real c) {
    return [kappa, b, c, point](double z) {
      const real t = c * z + b, e = std::exp(-t);
      return point(1 - std::pow(1 + e, -kappa), c * kappa * e * std::pow(1 + e, -kappa - 1),
                   c * ((kappa + 1) * e / (1 + e) - 1));
    };
  };
  // (1 - p) N(0, 1) + p N(m, s^2) on t = c z + b.
  auto mixture = [point, pi_l](real p, real s, real m, real b, real c) {
    return [p, s, m, b, c, point, pi_l](double z) {
      const real t = c * z + b, u = (t - m) / s;
      const real phi_t = std::exp(-t * t / 2) / std::sqrt(2 * pi_l), phi_u = std::exp(-u * u / 2) / std::sqrt(2 * pi_l);
      const real g = (1 - p) * phi_t + p * phi_u / s;
      const real slope = (1 - p) * phi_t * -t + p * phi_u / s * (-u / s);
      return point((1 - p) * std::erfc(t / std::sqrt(2.0L)) / 2 + p * std::erfc(u / std::sqrt(2.0L)) / 2, c * g,
                   c * slope / g);
    };
  };
  struct {
    const char* name;
    std::uint32_t id;
    std::vector<double> params;
    std::function<family_point(double)> law;
    double tol;
  } cases[] = {
      {"t nu=2 c=0.7", 5, {2.0, 0.7}, student2(0.7L), 1e-12},
      {"t nu=3 c=1.6", 5, {3.0, 1.6}, student3(1.6L), 1e-12},
      {"gen. logistic k=2.5 b=0.4 c=1.3", 7, {2.5, 0.4, 1.3}, generalized_logistic(2.5L, 0.4L, 1.3L), 1e-12},
      {"gen. logistic k=0.5 b=-0.7 c=0.8", 7, {0.5, -0.7, 0.8}, generalized_logistic(0.5L, -0.7L, 0.8L), 1e-12},
      {"mixture p=0.3", 8, {0.3, 2.0, 1.5, 0.1, 1.3}, mixture(0.3L, 2.0L, 1.5L, 0.1L, 1.3L), 1e-12},
      {"mixture p=0.6", 8, {0.6, 0.5, -1.2, -0.3, 0.9}, mixture(0.6L, 0.5L, -1.2L, -0.3L, 0.9L), 1e-12},
      {"gennormal b=2 a=sqrt2 is normal", 4, {2.0, std::sqrt(2.0)}, normal_in(1, 0), 1e-12},
      {"gennormal b=1 is laplace", 4, {1.0, 1.7}, laplace_scale(1.7), 1e-12},
      {"laplace family", 3, {}, laplace_scale(1 / std::sqrt(2.0)), 1e-12},
      {"t nu=1 is cauchy", 5, {1.0, 1.0}, cauchy, 1e-12},
      {"t nu large tends to normal", 5, {1e8, 1.0}, normal_in(1, 0), 1e-6},
      {"skew alpha=0 is shifted normal", 6, {0.0, 0.6, 1.4}, normal_in(1.4, 0.6), 1e-12},
      {"mixture pi=0 is shifted normal", 8, {0.0, 3.0, 1.0, -0.4, 0.8}, normal_in(0.8, -0.4), 1e-12},
  };
  for (const auto& c : cases) {
    const base_family fam = make_base_family(c.id, c.params);
    for (double z : {-4.0, -1.3, -0.2, 0.7, 2.0, 4.5}) {
      const family_point got = evaluate_family(fam, z), want = c.law(z);
      EXPECT_NEAR(got.log_survival, want.log_survival, c.tol * (1 + std::fabs(want.log_survival)))
          << c.name << " z=" << z;
      EXPECT_NEAR(got.log_density, want.log_density, c.tol * (1 + std::fabs(want.log_density)))
          << c.name << " z=" << z;
      EXPECT_NEAR(got.score, want.score, c.tol * (1 + std::fabs(want.score))) << c.name << " z=" << z;
    }
  }
}

TEST(Families, ParametersPaddedTruncatedOrIgnored) {
  const std::vector<double> junk = {7.0, -3.0, 0.25, 9.0, 1.0, 2.0, 5.0};
  for (std::uint32_t id : {0u, 1u, 2u, 3u})
    for (double z : {-1.1, 0.3, 2.2}) {
      const family_point a = evaluate_family(make_base_family(id, {}), z);
      const family_point b = evaluate_family(make_base_family(id, junk), z);
      EXPECT_EQ(a.log_survival, b.log_survival) << id;
      EXPECT_EQ(a.log_density, b.log_density) << id;
      EXPECT_EQ(a.score, b.score) << id;
    }
  // A seventh parameter changes nothing; missing ones are zero (a mixture
  // with the shift left out is centred at t = c z).
  const std::vector<double> six = {0.3, 2.0, 1.5, 0.0, 1.3, 0.0};
  const std::vector<double> seven = {0.3, 2.0, 1.5, 0.0, 1.3, 0.0, 99.0};
  const std::vector<double> five = {0.3, 2.0, 1.5, 0.0, 1.3};
  for (double z : {-0.9, 1.7}) {
    const family_point a = evaluate_family(make_base_family(8, six), z);
    for (const auto* other : {&seven, &five}) {
      const family_point b = evaluate_family(make_base_family(8, *other), z);
      EXPECT_EQ(a.log_survival, b.log_survival);
      EXPECT_EQ(a.log_density, b.log_density);
    }
  }
}

// Far from the centre the floors, clamps and caps keep every value finite.
TEST(Families, FarTailsStayFinite) {
  for (const auto& c : family_cases()) {
    const base_family fam = make_base_family(c.id, c.params);
    for (double z : {-1e3, 1e3, -1e8, 1e8}) {
      const family_point p = evaluate_family(fam, z);
      EXPECT_TRUE(std::isfinite(p.log_density)) << c.name << " z=" << z;
      EXPECT_TRUE(std::isfinite(p.score)) << c.name << " z=" << z;
      EXPECT_LE(p.log_survival, 0.0) << c.name << " z=" << z;
      if (c.id != 0) {
        EXPECT_GE(p.log_survival, std::log(1e-300)) << c.name << " z=" << z;
      }
    }
  }
}

TEST(Families, CapsAndSignedZero) {
  // Gumbel: y capped at 30, so everything freezes beyond z of about 23.8.
  const base_family gumbel = make_base_family(1, {});
  const double capped_score = (1.0 - std::exp(30.0)) * 1.282549830161864;
  for (double z : {24.0, 50.0, 1e6}) {
    const family_point p = evaluate_family(gumbel, z);
    EXPECT_EQ(p.log_survival, -690.0) << z;
    EXPECT_DOUBLE_EQ(p.score, capped_score) << z;
    EXPECT_DOUBLE_EQ(p.log_density, 30.0 + std::log(pi / std::sqrt(6.0)) - std::exp(30.0)) << z;
  }
  // Laplace: S = 1/2 on the kink, the score takes the side of the sign bit.
  const base_family laplace = make_base_family(3, {});
  const family_point plus = evaluate_family(laplace, 0.0), minus = evaluate_family(laplace, -0.0);
  EXPECT_DOUBLE_EQ(plus.log_survival, std::log(0.5));
  EXPECT_DOUBLE_EQ(minus.log_survival, std::log(0.5));
  EXPECT_DOUBLE_EQ(plus.score, -std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(minus.score, std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(plus.log_density, -0.5 * std::log(2.0));
  EXPECT_TRUE(std::isnan(evaluate_family(laplace, nan_).score));
  // Generalized normal with beta < 1: infinite score at the cusp becomes 0.
  const std::vector<double> cusp = {0.5, 1.0};
  EXPECT_EQ(evaluate_family(make_base_family(4, cusp), 0.0).score, 0.0);
}

TEST(Families, FailureMessages) {
  const std::string owen = "Owen's T algorithm selection failed";
  struct {
    std::uint32_t id;
    std::vector<double> params;
    double z;
    std::string message;
    bool prefix_only;
  } cases[] = {
      {9, {}, 0.0, "unknown base id", false},
      {4294967295u, {1.0}, 1.0, "unknown base id", false},
      {4, {-1.0, 1.0}, 0.5, "Bad args in gammq", false},       // 1/beta < 0
      {4, {inf, 1.0}, 0.5, "Bad args in gammq", false},        // 1/beta = 0
      {4, {nan_, 1.0}, 0.5, "Bad args in gammq", false},
      {4, {2.0, 1.0}, nan_, "Bad args in gammq", false},       // h NaN
      {4, {3.0, -1.0}, 1.0, "Bad args in gammq", false},       // h = (-1)^3 < 0
      {4, {1.5, -1.0}, 1.0, "Bad args in gammq", false},       // h = (-1)^1.5 is NaN
      {5, {0.0, 1.0}, 0.5, "Bad a or b in routine betai", false},
      {5, {-3.0, 1.0}, 0.5, "Bad a or b in routine betai", false},
      {5, {nan_, 1.0}, 0.5, "Bad a or b in routine betai", false},
      {5, {-3.0, 1.0}, nan_, "Bad a or b in routine betai", false},  // nu checked before R
      {5, {3.0, 1.0}, nan_, "Bad x in routine betai", false},
      {5, {inf, 1.0}, 0.5, "Bad x in routine betai", false},   // R = inf/inf
      {6, {1.0, 0.0, 1.0}, nan_, owen, true},
      {6, {nan_, 0.0, 1.0}, 0.5, owen, true},
      {6, {0.0, nan_, 1.0}, 0.5, owen, true},
  };
  for (const auto& c : cases) {
    const std::string got = failure_of(c.id, c.params, c.z);
    if (c.prefix_only)
      EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.id;
    else
      EXPECT_EQ(got, c.message) << c.id << " z=" << c.z;
  }
  // Valid ids with degenerate but checkable arguments compute through.
  for (std::uint32_t id = 0; id <= 8; ++id)
    EXPECT_EQ(failure_of(id, {0.5, 1.0, 1.0, 0.0, 1.0}, 0.3), "<no failure>") << id;
  EXPECT_EQ(failure_of(6, {inf, 0.0, 1.0}, 0.0), "<no failure>");
  EXPECT_EQ(failure_of(6, {2.0, 0.0, 1.0}, inf), "<no failure>");
}

// Type I generalized logistic: the right tail S = 1 - (1 + e^-t)^-kappa is
// about kappa e^-t and must keep its relative accuracy until the floor, so
// ln(1 + e^-t) may not lose e^-t to rounding. Reference in extended precision.
TEST(Families, GeneralizedLogisticRightTail) {
  for (double kappa : {0.5, 1.0, 3.0}) {
    const std::vector<double> params = {kappa, 0.0, 1.0};
    const base_family fam = make_base_family(7, params);
    for (double t = -30.0; t <= 700.0; t += 0.37) {
      const long double r = std::log1p(std::exp(-static_cast<long double>(t)));
      const long double S = -std::expm1(-static_cast<long double>(kappa) * r);
      const double ref = static_cast<double>(std::log(std::max(S, 1e-300L)));
      EXPECT_NEAR(evaluate_family(fam, t).log_survival, ref, 1e-14 * std::max(1.0, std::fabs(ref)))
          << "kappa=" << kappa << " t=" << t;
    }
  }
}
