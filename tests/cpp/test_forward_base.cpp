// Base-generic forward pass: agreement with the normal kernel, the 12-sd
// default window, symmetry, a single entrant against closed-form masses, win
// probabilities against a simulated race, slopes against finite differences,
// and failures raised only when a family value is evaluated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "factor/forward.hpp"
#include "factor/forward_base.hpp"
#include "pool/failure.hpp"

using namespace podium;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793;

// Owns the inputs of a factor field.
struct field_data {
  // Loadings v hold one row of q values per entrant, and f one row of q values per node. With q =
  // 0 both stay empty and the field has no factor.
  std::vector<double> mu, v, d, f, w;
  std::size_t q = 0;
  factor_field view() const {
    // The matrices are handed over as raw pointers into v and f, so this object has to outlive the
    // view and its vectors must not be resized meanwhile. With factors the node count is f.size()
    // / q, here 3 / 1 = 3 for small_field(). Without them f is empty and q cannot divide, so the
    // weights give the count.
    return {mu, {v.data(), mu.size(), q}, d, {f.data(), q ? f.size() / q : w.size(), q}, w};
  }
};

// Four entrants, one factor, three nodes.
field_data small_field() {
  // Values follow the member order mu, v, d, f, w, q. The third list holds variances, the squares
  // of sds 1, 0.8, 1.2 and 0.9, and the node weights sum to 1.
  return {{0.1, -0.3, 0.5, 0.0}, {0.5, 1.0, -0.7, 0.2}, {1.0, 0.64, 1.44, 0.81},
          {-1.2, 0.0, 1.2}, {0.25, 0.5, 0.25}, 1};
}

// b is the reference. Totals and probabilities are held to a relative error each, but slopes to a
// share of the largest slope in b, because a slope can be near zero through cancellation and would
// then have no useful relative error of its own. The size check returns from this helper before
// the loop can index past the shorter result.
void expect_close(const forward_result& a, const forward_result& b, double rel) {
  ASSERT_EQ(a.p.size(), b.p.size());
  double slope_scale = 0;
  for (double s : b.slopes) slope_scale = std::max(slope_scale, std::fabs(s));
  EXPECT_NEAR(a.total, b.total, rel * std::fabs(b.total));
  for (std::size_t j = 0; j < a.p.size(); ++j) {
    EXPECT_NEAR(a.p[j], b.p[j], rel * std::fabs(b.p[j])) << j;
    EXPECT_NEAR(a.slopes[j], b.slopes[j], rel * slope_scale) << j;
  }
}

// Returns the message of an internal_failure, or a marker when the pass completes. Other exception
// types go through to the test. The window is finite and ordered, so a failure does not come from
// an unusable window.
std::string failure_of(const field_data& fd, std::uint64_t points, std::uint32_t id,
                       std::vector<double> params) {
  try {
    forward_kernel_base(fd.view(), points, -5.0, 5.0, id, params);
  } catch (const internal_failure& e) {
    return e.what();
  }
  return "<no failure>";
}

}  // namespace

TEST(ForwardBase, NormalFamilyMatchesNormalKernel) {
  const field_data fd = small_field();
  // Both passes get the same explicit window, since their default windows pad by different amounts
  // and the sums would then run over different points.
  const forward_result normal = forward_kernel(fd.view(), 801, -9.0, 9.0);
  const forward_result base = forward_kernel_base(fd.view(), 801, -9.0, 9.0, 0, {});
  expect_close(base, normal, 1e-13);
}

TEST(ForwardBase, DefaultWindowPadsTwelveSd) {
  const field_data fd = small_field();
  // Location extremes over the three nodes; the largest sd is sqrt(1.44).
  double lo = 1e300, hi = -1e300;
  for (double node : fd.f)
    for (std::size_t i = 0; i < fd.mu.size(); ++i) {
      // Entrant 1 at node -1.2 gives the lowest location, -0.3 - 1.2 = -1.5, and entrant 2 at the
      // same node the highest, 0.5 + 0.84 = 1.34. With a pad of 12 * 1.2 = 14.4 the expected
      // window is [-15.9, 15.74].
      lo = std::min(lo, fd.mu[i] + fd.v[i] * node);
      hi = std::max(hi, fd.mu[i] + fd.v[i] * node);
    }
  const double pad = 12.0 * std::sqrt(1.44);
  const forward_result want = forward_kernel_base(fd.view(), 301, lo - pad, hi + pad, 2, {});
  // Empty, NaN, infinite and reversed windows: each has to fall back to the default one.
  const double unusable[][2] = {
      {0.0, 0.0}, {nan_, 3.0}, {-3.0, std::numeric_limits<double>::infinity()}, {2.0, -2.0}};
  for (const auto& win : unusable)
    expect_close(forward_kernel_base(fd.view(), 301, win[0], win[1], 2, {}), want, 1e-14);
}

TEST(ForwardBase, IdenticalEntrantsShareEvenly) {
  struct { std::uint32_t id; std::vector<double> params; } cases[] = {
      {1, {}}, {5, {3.0, 1.0}}, {6, {-2.0, 0.3, 1.1}}, {8, {0.3, 2.0, 1.5, 0.1, 1.3}}};
  // Both entrants sit at 0.2 - 0.6 = -0.4 on one node and at 0.8 on the other, so the even split
  // must hold whatever the family's shape, skewed ones included.
  const field_data fd{{0.2, 0.2}, {0.6, 0.6}, {0.7, 0.7}, {-1.0, 1.0}, {0.5, 0.5}, 1};
  for (const auto& c : cases) {
    const forward_result r = forward_kernel_base(fd.view(), 401, nan_, nan_, c.id, c.params);
    EXPECT_DOUBLE_EQ(r.p[0], 0.5) << c.id;
    EXPECT_DOUBLE_EQ(r.p[1], 0.5) << c.id;
    EXPECT_DOUBLE_EQ(r.slopes[0], r.slopes[1]) << c.id;
  }
}

// One entrant at 0 with unit variance: the default window is [-12, 12] and
// the rectangle sum (full weight at both ends) is the mass inside plus
// dx * f(12) to within dx^2 f'(12) / 6.
TEST(ForwardBase, SingleEntrantMassMatchesClosedForm) {
  const double s3 = std::sqrt(3.0);
  auto t3_tail = [&](double t) {  // Student t with 3 degrees of freedom
    const double th = std::atan(t / s3);
    return 0.5 - (th + std::sin(th) * std::cos(th)) / pi;
  };
  auto t3_density = [&](double t) { return 6 * s3 / (pi * (3 + t * t) * (3 + t * t)); };
  // A logistic with rate k has variance pi^2 / (3 k^2), so this k gives unit variance.
  const double k = pi / std::sqrt(3.0);
  auto logistic_tail = [&](double z) { return 1 / (1 + std::exp(k * z)); };
  auto logistic_density = [&](double z) { return k * logistic_tail(z) * (1 - logistic_tail(z)); };
  const std::uint64_t points = 2001;
  const double dx = 24.0 / 2000;
  // The trapezoid rule gives the end points half weight. Full weight adds dx / 2 * f at each end,
  // which by symmetry is dx * f(12) together. For Student t that is about 0.012 * 1.53e-4 =
  // 1.8e-6, far above the 1e-8 tolerance, so the term cannot be dropped.
  struct { std::uint32_t id; std::vector<double> params; double mass; } cases[] = {
      {5, {3.0, 1.0}, 1 - 2 * t3_tail(12) + dx * t3_density(12)},
      {2, {}, 1 - 2 * logistic_tail(12) + dx * logistic_density(12)},
  };
  const field_data fd{{0.0}, {}, {1.0}, {}, {1.0}, 0};
  for (const auto& c : cases) {
    const forward_result r = forward_kernel_base(fd.view(), points, nan_, nan_, c.id, c.params);
    ASSERT_EQ(r.p.size(), 1u);
    EXPECT_EQ(r.p[0], 1.0) << c.id;
    EXPECT_NEAR(r.total, c.mass, 1e-8) << c.id;
    EXPECT_NEAR(r.slopes[0], 0.0, 1e-10) << c.id;  // symmetric density, symmetric window
  }
}

// Min-wins race simulated by drawing each family's noise directly.
TEST(ForwardBase, WinProbabilitiesMatchSimulatedRace) {
  const field_data fd{{0.0, 0.3, -0.2}, {0.4, -0.5, 0.0}, {1.0, 0.5, 1.5}, {-1.0, 1.0}, {0.5, 0.5}, 1};
  const double alpha = -3.0, b = 0.5, c = 1.5;  // skew-normal on t = c z + b
  struct {
    const char* name;
    std::uint32_t id;
    std::vector<double> params;
    // A plain function pointer, so the lambdas cannot capture. The skew-normal draw therefore
    // repeats alpha, b and c as literals, which must change together with the constants above.
    double (*draw)(std::mt19937_64&);
  } cases[] = {
      {"gumbel", 1, {},
       [](std::mt19937_64& g) {  // e^y ~ Exp(1) gives S(z) = exp(-e^y)
         const double e = std::exponential_distribution<double>(1.0)(g);
         // ln of an Exp(1) draw has mean -0.5772 and variance pi^2 / 6, so this shift and division
         // give mean 0 and variance 1.
         return (std::log(e) + 0.5772156649015329) / (pi / std::sqrt(6.0));
       }},
      {"skew-normal", 6, {alpha, b, c},
       [](std::mt19937_64& g) {  // t = delta |U0| + sqrt(1 - delta^2) U1
         std::normal_distribution<double> n01;
         // delta = alpha / sqrt(1 + alpha^2), about -0.949 for alpha = -3.
         const double delta = -3.0 / std::sqrt(10.0);
         const double t = delta * std::fabs(n01(g)) + std::sqrt(1 - delta * delta) * n01(g);
         return (t - 0.5) / 1.5;
       }},
  };
  const std::size_t n = fd.mu.size(), draws = 300000;
  for (const auto& cs : cases) {
    const forward_result r = forward_kernel_base(fd.view(), 2001, nan_, nan_, cs.id, cs.params);
    std::mt19937_64 gen(20240611);
    // A fair coin matches the two node weights of 0.5. The node is drawn once per race and shared
    // by the entrants, which is what correlates them.
    std::bernoulli_distribution node(0.5);
    std::vector<double> wins(n, 0.0);
    for (std::size_t s = 0; s < draws; ++s) {
      const double factor = fd.f[node(gen) ? 1 : 0];
      std::size_t best = 0;
      double best_x = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = fd.mu[i] + fd.v[i] * factor + std::sqrt(fd.d[i]) * cs.draw(gen);
        if (i == 0 || x < best_x) best = i, best_x = x;
      }
      wins[best] += 1;
    }
    EXPECT_NEAR(r.total, 1.0, 1e-6) << cs.name;
    for (std::size_t j = 0; j < n; ++j) {
      // Binomial standard error of the simulated share: at p = 1/3 it is about 8.6e-4, so the
      // allowed gap is near 0.004. The fixed seed keeps the outcome repeatable.
      const double p = wins[j] / draws, se = std::sqrt(p * (1 - p) / draws);
      EXPECT_NEAR(r.p[j], p, 4.5 * se) << cs.name << " entrant " << j;
    }
  }
}

TEST(ForwardBase, SlopesMatchFiniteDifferences) {
  struct { std::uint32_t id; std::vector<double> params; } cases[] = {
      {1, {}}, {4, {2.5, 1.1}}, {5, {4.0, 0.9}}, {6, {2.5, -0.2, 1.1}},
      {7, {2.0, 0.3, 1.2}}, {8, {0.3, 2.0, 1.5, 0.1, 1.3}}};
  const field_data base{{0.0, 0.4, -0.3}, {0.5, -0.4, 0.9}, {1.0, 0.6, 1.3}, {-1.0, 1.0}, {0.5, 0.5}, 1};
  // The window is fixed so that moving an entrant by h does not move the grid too. The central
  // difference has an error of order h^2 = 1e-10 and rounding near 1e-16 / h = 1e-11, both well
  // below the 1e-7 tolerance.
  const double lo = -15.0, hi = 15.0, h = 1e-5;
  const std::uint64_t points = 1201;
  auto raw = [&](const field_data& fd, const auto& c, std::size_t j) {
    const forward_result r = forward_kernel_base(fd.view(), points, lo, hi, c.id, c.params);
    // Multiplying by the total undoes the normalisation: the slopes are derivatives of the
    // unnormalised win mass, not of p.
    return r.p[j] * r.total;
  };
  for (const auto& c : cases) {
    const forward_result r = forward_kernel_base(base.view(), points, lo, hi, c.id, c.params);
    double scale = 0;
    for (double s : r.slopes) scale = std::max(scale, std::fabs(s));
    for (std::size_t j = 0; j < base.mu.size(); ++j) {
      field_data up = base, down = base;
      up.mu[j] += h;
      down.mu[j] -= h;
      const double fd = (raw(up, c, j) - raw(down, c, j)) / (2 * h);
      EXPECT_NEAR(r.slopes[j], fd, 1e-7 * scale) << "family " << c.id << " entrant " << j;
    }
  }
}

TEST(ForwardBase, FamilyFailsOnlyWhenEvaluated) {
  const field_data full{{0.0, 0.5}, {}, {1.0, 1.0}, {}, {1.0}, 0};
  const field_data no_nodes{{0.0, 0.5}, {}, {1.0, 1.0}, {}, {}, 0};
  const field_data no_entrants{{}, {}, {}, {}, {1.0}, 0};
  // One family fails on its id, the other on a zero first parameter. Both must throw once there is
  // a point, a node and an entrant to evaluate, and stay silent when one of these is missing.
  struct { std::uint32_t id; std::vector<double> params; const char* message; } families[] = {
      {9, {}, "unknown base id"}, {5, {0.0, 1.0}, "Bad a or b in routine betai"}};
  for (const auto& fam : families) {
    EXPECT_EQ(failure_of(full, 5, fam.id, fam.params), fam.message);
    EXPECT_EQ(failure_of(full, 0, fam.id, fam.params), "<no failure>");
    EXPECT_EQ(failure_of(no_nodes, 5, fam.id, fam.params), "<no failure>");
    EXPECT_EQ(failure_of(no_entrants, 5, fam.id, fam.params), "<no failure>");
  }
  const forward_result r = forward_kernel_base(full.view(), 0, -5.0, 5.0, 9, {});
  EXPECT_EQ(r.total, 0.0);
  // With no points the total is 0, and normalising 0 / 0 leaves NaN probabilities, while the
  // slopes are not divided and stay 0.
  EXPECT_TRUE(std::isnan(r.p[0]) && std::isnan(r.p[1]));
  EXPECT_EQ(r.slopes[0], 0.0);
}
