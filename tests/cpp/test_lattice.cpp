// Location table, default window, lattice and the normal base.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lattice/factor_model.hpp"
#include "vecmath/normal_base.hpp"
#include "pool/failure.hpp"

using namespace podium;

namespace {
// ln Phi(t) in extended precision: an independent reference, exact to double
// rounding well into the far tail (erfcl keeps range down to ~1e-4951).
double reference_log_cdf(double t) {
  const long double x = -static_cast<long double>(t) / std::sqrt(2.0L);
  return static_cast<double>(std::log(0.5L * std::erfc(x)));
}
}  // namespace

TEST(NormalBase, LogCdfAgainstExtendedPrecision) {
  // Branch 2 (relative accuracy of log(erfc)) and branch 3 (series to three terms).
  for (double t = -60.0; t <= 5.99; t += 0.173) {
    const double ref = reference_log_cdf(t);
    const double tol = t < -37.0 ? 2e-11 * std::fabs(ref) : 4e-15 * std::max(1.0, std::fabs(ref));
    EXPECT_NEAR(log_normal_cdf(t), ref, tol) << t;
  }
  // Branch 1: -erfc(t/sqrt2)/2 is ln(1 - q) to first order, error ~ q^2/2.
  // erfc is steep out here, so the reference takes the same rounded argument.
  for (double t = 6.01; t < 40.0; t += 0.37) {
    const double q = static_cast<double>(0.5L * std::erfc(static_cast<long double>(t * inv_sqrt_two)));
    EXPECT_NEAR(log_normal_cdf(t), -q, q * q + 1e-14 * q + 1e-320) << t;  // subnormal far out
  }
}

TEST(NormalBase, BranchPointsAndSpecialValues) {
  // t = 6 takes the log(erfc) branch, t = -37 the series; they differ from the
  // neighbouring branch by about the stated amounts.
  EXPECT_EQ(log_normal_cdf(6.0), std::log(std::erfc(-6.0 * inv_sqrt_two) * 0.5));
  EXPECT_NEAR(log_normal_cdf(6.0), -0.5 * std::erfc(6.0 * inv_sqrt_two), 1e-16);
  const double u = 37.0 * 37.0;
  EXPECT_EQ(log_normal_cdf(-37.0), std::log(((1.0 - 1.0 / u) + 3.0 / (u * u)) - 15.0 / (u * (u * u))) +
                                       ((u * -0.5 - ln_sqrt_two_pi) - std::log(37.0)));
  // erfc at 28 and above is zero: the value is -0.0.
  EXPECT_TRUE(std::signbit(log_survival_of_z(-40.0)) && log_survival_of_z(-40.0) == 0.0);
  EXPECT_TRUE(std::isnan(log_survival_of_z(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(log_survival_of_z(0.0), std::log(0.5));
  EXPECT_DOUBLE_EQ(std::exp(log_density_of_z(0.0, ln_sqrt_two_pi)), 1.0 / std::sqrt(2.0 * M_PI));
}

TEST(Lattice, PointsAndSpacing) {
  const auto grid = make_lattice({0.0, 10.0}, 11);
  EXPECT_EQ(grid.dx, 1.0);
  for (std::uint64_t k = 0; k < 11; ++k) EXPECT_EQ(grid.x(k), static_cast<double>(k));
  EXPECT_TRUE(std::isinf(make_lattice({0.0, 1.0}, 1).dx));
  EXPECT_TRUE(std::isnan(make_lattice({0.0, 1.0}, 1).x(0)));  // 0 * inf
  EXPECT_TRUE(std::isnan(make_lattice({1.0, 1.0}, 1).dx));
}

TEST(Lattice, LocationTableAndDefaultWindow) {
  const double mu[] = {0.0, 1.0, -1.0};
  const double v[] = {1.0, 0.5, 2.0, 0.0, -1.0, 1.0};  // 3 x 2
  const double d[] = {1.0, 4.0, 0.25, 9.0};             // a surplus entry still widens the window
  const double f[] = {0.5, -1.0, 0.0, 2.0};             // 2 x 2
  const double w[] = {0.5, 0.5};
  factor_field field{mu, {v, 3, 2}, d, {f, 2, 2}, w};
  const auto table = make_location_table(field);
  // loc[r][i] = mu_i + v[i][0] f[r][0] + v[i][1] f[r][1]
  const double expected[] = {0.0, 2.0, -2.5, 1.0, 1.0, 1.0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(table.loc[k], expected[k]);
  EXPECT_EQ(table.smallest, -2.5);
  EXPECT_EQ(table.largest, 2.0);
  const auto scales = make_entrant_scales(field.d);
  EXPECT_EQ(scales.largest_sd, 3.0);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = INFINITY;
  struct { double lo, hi; bool kept; } cases[] = {
      {-1.0, 1.0, true}, {nan, 1.0, false}, {-1.0, nan, false}, {1.0, -1.0, false},
      {1.0, 1.0, false}, {-inf, 1.0, false}, {-1.0, inf, false}};
  for (const auto& c : cases) {
    const auto win = default_window(c.lo, c.hi, table, scales.largest_sd, 8.0);
    EXPECT_EQ(win.lo, c.kept ? c.lo : -2.5 - 24.0);
    EXPECT_EQ(win.hi, c.kept ? c.hi : 2.0 + 24.0);
  }
}

TEST(Lattice, NanEntriesAreSkippedAndEmptyInputsFold) {
  const double mu[] = {std::nan(""), 3.0};
  const double d[] = {std::nan(""), 1.0};
  factor_field field{mu, {nullptr, 2, 0}, d, {nullptr, 1, 0}, std::span<const double>(d, 1)};
  const auto table = make_location_table(field);
  EXPECT_EQ(table.smallest, 3.0);
  EXPECT_EQ(table.largest, 3.0);
  EXPECT_EQ(make_entrant_scales(field.d).largest_sd, 1.0);
  const auto empty = make_entrant_scales({});
  EXPECT_EQ(8.0 * empty.largest_sd, -INFINITY);
}

TEST(Lattice, ShapeShortfallsFailBeforeReading) {
  const double a[] = {0.0, 0.0, 0.0};
  struct { factor_field field; const char* needle; } cases[] = {
      {{a, {a, 2, 1}, a, {a, 1, 1}, std::span<const double>(a, 1)}, "'v'"},
      {{a, {a, 3, 2}, a, {a, 1, 1}, std::span<const double>(a, 1)}, "columns"},
      {{a, {a, 3, 0}, std::span<const double>(a, 2), {a, 1, 0}, std::span<const double>(a, 1)}, "'d'"},
      {{a, {a, 3, 0}, a, {a, 2, 0}, std::span<const double>(a, 1)}, "'w'"},
  };
  for (const auto& c : cases) {
    try {
      check_factor_shapes(c.field);
      ADD_FAILURE() << c.needle;
    } catch (const internal_failure& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}
