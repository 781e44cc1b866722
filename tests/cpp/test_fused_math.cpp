// The fused functions of the AVX2 and AVX-512 rows (vecmath/fused_lanes.inl) against 113-bit
// references (quadmath): exp over its whole range, the log survival and log CDF over theirs,
// dense at every branch and piece boundary, with NaN and the infinities. The bounds are those
// stated in fused_lanes.inl; the scalar and SSE2 paths (the C library and libmvec) are held to
// the scalar path by test_vector_math.cpp.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vecmath/vector_math.hpp"
#include "vector_paths.hpp"

using namespace podium;
using test_paths::on;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

std::vector<vec::isa> fused_isas() {
  std::vector<vec::isa> out;
  for (vec::isa level : test_paths::vector_isas())
    if (level >= vec::isa::avx2) out.push_back(level);
  return out;
}

// Error of a double against a 113-bit value, in units of the double's last place at the
// value (2^-1074 for subnormal values).
double ulp_error(double got, __float128 want) {
  if (std::isnan(got) || isnanq(want)) return std::isnan(got) && isnanq(want) ? 0.0 : inf;
  if (std::isinf(got) || isinfq(want)) return got == static_cast<double>(want) ? 0.0 : inf;
  const double w = static_cast<double>(want);
  int exponent = 0;
  std::frexp(w == 0.0 ? std::numeric_limits<double>::min() : w, &exponent);
  const __float128 unit = ldexpq(__float128(1), std::max(exponent - 53, -1074));
  return static_cast<double>(fabsq(static_cast<__float128>(got) - want) / unit);
}

// The three branches of the normal base, each to its exact value.
__float128 log_survival_reference(double z) {
  const __float128 q = z, rt2 = sqrtq(__float128(2));  // (no Q literals in strict C++)
  if (z < -6.0) return -erfcq(-q / rt2) / 2;                  // -Phi(z)
  if (z < 0.0) return log1pq(-erfcq(-q / rt2) / 2);           // ln(1 - Phi(z))
  if (z < 37.0) return logq(erfcq(q / rt2) / 2);              // ln Q(z)
  const __float128 u = q * q;                                   // the three-term Mills series
  return logq(((1 - 1 / u) + 3 / (u * u)) - 15 / (u * (u * u))) + ((-u / 2 - logq(sqrtq(8 * atanq(__float128(1))))) - logq(q));
}

std::vector<double> run(vec::isa level, void (*fn)(const double*, double*, std::size_t), const std::vector<double>& x) {
  std::vector<double> out(x.size());
  on(level, [&] { fn(x.data(), out.data(), x.size()); });
  return out;
}

// Dense steps over [lo, hi], and a few doubles on both sides of each point of `at`.
std::vector<double> arguments(double lo, double hi, std::size_t count, std::initializer_list<double> at) {
  std::vector<double> x;
  for (std::size_t i = 0; i < count; ++i) x.push_back(lo + (hi - lo) * static_cast<double>(i) / (count - 1));
  for (double v : at) {
    double below = v, above = v;
    for (int k = 0; k < 4; ++k) {
      x.push_back(below);
      x.push_back(above);
      below = std::nextafter(below, -inf);
      above = std::nextafter(above, inf);
    }
  }
  return x;
}

struct worst_case {
  double ulps = 0.0, at = 0.0;
};

template <class Reference>
worst_case measure(const std::vector<double>& x, const std::vector<double>& got, Reference reference) {
  worst_case w;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = ulp_error(got[i], reference(x[i]));
    if (!(e <= w.ulps)) w = {e, x[i]};
  }
  return w;
}

}  // namespace

TEST(FusedMath, ExpWithinOneUlpOverItsWholeRange) {
  std::vector<double> x = arguments(-746.0, 710.0, 400001, {-745.1332191019412, -708.0, 708.0, 709.782712893384, 0.0});
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> small(-1.0, 1.0);
  for (int i = 0; i < 100000; ++i) x.push_back(small(rng) * std::pow(10.0, -20.0 * (i % 17) / 16.0));
  for (double v : {-800.0, -1e300, 800.0, 1e300}) x.push_back(v);
  for (vec::isa level : fused_isas()) {
    const worst_case w = measure(x, run(level, vec::exp, x), [](double v) { return expq(static_cast<__float128>(v)); });
    EXPECT_LE(w.ulps, 1.0) << vec::isa_name(level) << " at " << w.at;
    RecordProperty(std::string("exp_ulps_") + vec::isa_name(level), std::to_string(w.ulps));
    const auto special = run(level, vec::exp, {nan_, inf, -inf, -0.0});
    EXPECT_TRUE(std::isnan(special[0]));
    EXPECT_EQ(special[1], inf);
    EXPECT_EQ(special[2], 0.0);
    EXPECT_EQ(special[3], 1.0);
  }
}

TEST(FusedMath, LogSurvivalWithinFourUlpOfEachBranchesExactValue) {
  // Every branch point (-6, 0, 37), every piece boundary of the tables (F: 0 to 8 by 1/2 and 8
  // to 40 by 2; -ln Phi: 0 to 6 by 3/8, mirrored), the underflow of -Phi near -38.5, and far
  // values up to where z^2 overflows.
  std::vector<double> z = arguments(-40.0, 60.0, 200001, {-6.0, 0.0, 37.0, -38.5, -40.0, 40.0, -8.0, 8.0});
  for (int k = 1; k < 16; ++k) {
    for (double b : {0.5 * k, 8.0 + 2 * k, 0.375 * k}) {
      const auto more = arguments(b, b, 1, {b, -b});
      z.insert(z.end(), more.begin(), more.end());
    }
  }
  for (double e = 1.5; e < 308.0; e += 0.25) {
    z.push_back(std::pow(10.0, e));
    z.push_back(-std::pow(10.0, e));
  }
  for (vec::isa level : fused_isas()) {
    const worst_case w = measure(z, run(level, vec::log_survival, z), log_survival_reference);
    EXPECT_LE(w.ulps, 4.0) << vec::isa_name(level) << " at " << w.at;
    RecordProperty(std::string("log_survival_ulps_") + vec::isa_name(level), std::to_string(w.ulps));
    std::vector<double> t(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) t[i] = -z[i];
    const worst_case c = measure(t, run(level, vec::log_normal_cdf, t), [](double v) { return log_survival_reference(-v); });
    EXPECT_LE(c.ulps, 4.0) << "log cdf on " << vec::isa_name(level) << " at " << c.at;
    // NaN stays NaN; far left is -0.0 (Phi underflows), far right -inf.
    const auto special = run(level, vec::log_survival, {nan_, -inf, inf, -50.0, 1e200});
    EXPECT_TRUE(std::isnan(special[0]));
    EXPECT_TRUE(special[1] == 0.0 && std::signbit(special[1]));
    EXPECT_EQ(special[2], -inf);
    EXPECT_TRUE(special[3] == 0.0 && std::signbit(special[3]));
    EXPECT_EQ(special[4], -inf);
  }
}

TEST(FusedMath, LanesOfMixedBranchesInOneVector) {
  // Each vector below mixes every branch and table; each lane must equal the same argument
  // evaluated in a vector of its own kind.
  const std::vector<double> mixed = {-7.0, -3.0, 2.0, 30.0, -30.0, 12.0, nan_, 40.0,
                                     -6.0, 5.99, 8.0, -8.0, 0.0, -0.0, 24.0, 1e300};
  for (vec::isa level : fused_isas()) {
    const auto got = run(level, vec::log_survival, mixed);
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      const std::vector<double> alone(16, mixed[i]);
      const double want = run(level, vec::log_survival, alone)[0];
      EXPECT_TRUE(got[i] == want || (std::isnan(got[i]) && std::isnan(want)))
          << vec::isa_name(level) << " lane " << i << ": " << got[i] << " vs " << want;
    }
  }
}

TEST(FusedMath, LatticeRowsTakeTheSameValuesAsTheLogSurvival) {
  // The forward pass's tabulation runs a row of lattice points range by range; each value
  // must be the log survival's own, bit for bit, whatever the row's step and wherever it
  // crosses a range, a table piece or the row's end (and on rows that are not sorted).
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> start(-45.0, 45.0), step(1e-3, 0.4);
  for (vec::isa level : fused_isas()) {
    for (int row = 0; row < 400; ++row) {
      const std::size_t len = 1 + static_cast<std::size_t>(row % 97);
      std::vector<double> x(len);
      const double x0 = start(rng), dx = row % 7 == 0 ? -step(rng) : step(rng);
      for (std::size_t k = 0; k < len; ++k) x[k] = x0 + dx * static_cast<double>(k);
      if (row % 11 == 0) std::shuffle(x.begin(), x.end(), rng);
      double loc = 0.3, inv = 1.0 / 1.7;
      if (row % 5 == 0) {  // rows through a boundary of the ranges exactly (z = x)
        const double edges[] = {-40.0, -8.0, -6.0, 0.0, 8.0, 37.0};
        const double edge = edges[row / 5 % 6], h = row % 2 ? 1e-3 : 4e-16 * std::max(1.0, std::fabs(edge));
        for (std::size_t k = 0; k < len; ++k) x[k] = edge + h * (static_cast<double>(k) - static_cast<double>(len / 2));
        loc = 0.0;
        inv = 1.0;
      }
      std::vector<double> z(len), ls(len), sum(len, -1.0), want;
      for (std::size_t k = 0; k < len; ++k) z[k] = (x[k] - loc) * inv;
      want = run(level, vec::log_survival, z);
      on(level, [&] { vec::normal_terms(x.data(), len, loc, inv, 1.2, ls.data(), nullptr, sum.data()); });
      for (std::size_t k = 0; k < len; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(ls[k]), std::bit_cast<std::uint64_t>(want[k]))
            << vec::isa_name(level) << " row " << row << " z = " << z[k];
        ASSERT_EQ(sum[k], want[k] + -1.0);
      }
    }
  }
}
