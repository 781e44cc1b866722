// The portable exp, log and erfc: accuracy against long-double references and against the C
// library over their whole ranges (tails, subnormal results, signed zeros, infinities, NaN),
// and the same bits from every instruction set, for rows of every length and for whole
// simulation-baseline results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "baselines/ghk.hpp"
#include "baselines/reduced_rank.hpp"
#include "vecmath/portable_math.hpp"
#include "vecmath/vector_math.hpp"

using namespace podium;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double smallest_subnormal = 4.9406564584124654e-324;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Error of `got` in units in the last place of the double nearest the reference (2^-1074
// for subnormal results). Infinite references count only when `got` differs.
double ulp_error(double got, long double ref) {
  const double nearest = static_cast<double>(ref);
  if (std::isinf(nearest) || std::isinf(got)) return got == nearest ? 0.0 : inf;
  int e = 0;
  std::frexp(nearest, &e);
  const long double ulp = std::fabs(nearest) < 2.2250738585072014e-308 ? std::ldexp(1.0L, -1074)
                                                                         : std::ldexp(1.0L, e - 53);
  return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / ulp);
}

// Distance in ulp between two doubles (adjacent doubles are 1 apart, +0 and -0 are 0 apart).
std::int64_t ulp_distance(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  const auto ordinal = [](double d) {
    const auto i = static_cast<std::int64_t>(bits(d));
    return i < 0 ? -(i & INT64_MAX) : i;
  };
  const std::int64_t d = ordinal(a) - ordinal(b);
  return d < 0 ? -d : d;
}

struct function_case {
  const char* name;
  double (*ours)(double);
  long double (*reference)(long double);
  double (*c_library)(double);
};

const function_case exp_case{"exp", portable::exp, [](long double x) { return std::exp(x); },
                             [](double x) { return std::exp(x); }};
const function_case log_case{"log", portable::log, [](long double x) { return std::log(x); },
                             [](double x) { return std::log(x); }};
const function_case erfc_case{"erfc", portable::erfc, [](long double x) { return std::erfc(x); },
                              [](double x) { return std::erfc(x); }};

// Arguments: uniform over [lo, hi], log-uniform positive values (log only) and random bit
// patterns, which reach every exponent, subnormals included.
std::vector<double> arguments(double lo, double hi, std::size_t uniform, std::size_t patterns,
                              std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> x;
  for (std::size_t i = 0; i < uniform; ++i) x.push_back(u(g));
  for (std::size_t i = 0; i < patterns; ++i) x.push_back(from_bits(g()));
  return x;
}

struct accuracy {
  double worst_ulp = 0, worst_at = 0;
  std::int64_t worst_distance = 0;
  std::size_t differing = 0;  // from the C library, in ulp
};

accuracy measure(const function_case& f, const std::vector<double>& x) {
  accuracy a;
  for (double v : x) {
    const double got = f.ours(v);
    const long double ref = f.reference(v);
    if (std::isnan(ref)) {
      EXPECT_TRUE(std::isnan(got)) << f.name << "(" << v << ")";
      continue;
    }
    const double err = ulp_error(got, ref);
    if (err > a.worst_ulp) a.worst_ulp = err, a.worst_at = v;
    const std::int64_t d = ulp_distance(got, f.c_library(v));
    if (d > a.worst_distance) a.worst_distance = d;
    if (d > 0) ++a.differing;
  }
  std::printf("  %-4s on %zu arguments: at most %.3f ulp (at %.17g); from the C library at most %lld ulp, "
              "%.3f%% differ\n",
              f.name, x.size(), a.worst_ulp, a.worst_at, static_cast<long long>(a.worst_distance),
              100.0 * static_cast<double>(a.differing) / static_cast<double>(x.size()));
  return a;
}

TEST(PortableMath, ExpWithinOneUlpOverItsWholeRange) {
  // Uniform over the finite range, dense where the result is subnormal or about to
  // overflow, and bit patterns for the saturated ends.
  auto x = arguments(-745.2, 709.8, 1'500'000, 200'000, 1);
  const auto edges = arguments(-745.2, -708.0, 200'000, 0, 2);
  x.insert(x.end(), edges.begin(), edges.end());
  for (double v = 709.0; v < 709.79; v += 1e-4) x.push_back(v);
  const accuracy a = measure(exp_case, x);
  EXPECT_LT(a.worst_ulp, 0.9);
  EXPECT_LE(a.worst_distance, 1);
}

TEST(PortableMath, LogWithinOneUlpOverItsWholeRange) {
  std::vector<double> x = arguments(0.5, 2.0, 1'000'000, 0, 3);  // around 1, the hardest part
  std::mt19937_64 g(4);
  for (int i = 0; i < 800'000; ++i) x.push_back(from_bits(g() >> 1));  // every positive double
  for (int i = 0; i < 100'000; ++i) x.push_back(from_bits(g() >> 12));  // subnormals
  const accuracy a = measure(log_case, x);
  EXPECT_LT(a.worst_ulp, 0.9);
  EXPECT_LE(a.worst_distance, 1);
}

TEST(PortableMath, ErfcWithinTwoAndAHalfUlpOverItsWholeRange) {
  // Every interval of the algorithm, the subnormal results between 26.55 and 27.23, and bit
  // patterns for tiny and huge arguments.
  auto x = arguments(-6.5, 28.5, 1'500'000, 100'000, 5);
  const auto inner = arguments(-1.3, 1.3, 500'000, 0, 6);
  const auto subnormal = arguments(26.5, 27.3, 100'000, 0, 7);
  x.insert(x.end(), inner.begin(), inner.end());
  x.insert(x.end(), subnormal.begin(), subnormal.end());
  const accuracy a = measure(erfc_case, x);
  EXPECT_LT(a.worst_ulp, 2.5);
  // The C library's erfc is itself off by up to about 4 ulp near |x| = 1.25 (by the same
  // long-double reference), so the two can differ by that much in a few places.
  EXPECT_LE(a.worst_distance, 5);
  EXPECT_LT(a.differing, x.size() / 4);
}

TEST(PortableMath, SpecialValuesAndThresholds) {
  const double max = std::numeric_limits<double>::max();
  struct row {
    double (*f)(double);
    double x, want;
  };
  const row rows[] = {
      {portable::exp, 0.0, 1.0},
      {portable::exp, -0.0, 1.0},
      {portable::exp, inf, inf},
      {portable::exp, -inf, 0.0},
      {portable::exp, 709.782712893384, 1.7976931348622732e+308},  // the last finite result
      {portable::exp, 709.7827128933841, inf},
      {portable::exp, 1000.0, inf},
      {portable::exp, -745.1332191019411, smallest_subnormal},
      {portable::exp, -745.1332191019412, 0.0},
      {portable::exp, -1000.0, 0.0},
      {portable::log, 1.0, 0.0},
      {portable::log, 0.0, -inf},
      {portable::log, -0.0, -inf},
      {portable::log, inf, inf},
      {portable::log, smallest_subnormal, -744.4400719213812},
      {portable::log, max, 709.782712893384},
      {portable::log, 2.0, 0.6931471805599453},
      {portable::erfc, 0.0, 1.0},
      {portable::erfc, -0.0, 1.0},
      {portable::erfc, inf, 0.0},
      {portable::erfc, -inf, 2.0},
      {portable::erfc, -6.0, 2.0},
      {portable::erfc, -100.0, 2.0},
      {portable::erfc, 28.0, 0.0},
      {portable::erfc, 27.3, 0.0},
      {portable::erfc, 1e-300, 1.0},
      {portable::erfc, -1e-300, 1.0},
  };
  for (const row& r : rows) {
    const double got = r.f(r.x);
    EXPECT_EQ(bits(got), bits(r.want)) << r.x << ": " << got << " want " << r.want;
  }
  using one_fn = double (*)(double);
  const one_fn exp_fn = portable::exp, log_fn = portable::log, erfc_fn = portable::erfc;
  for (one_fn f : {exp_fn, log_fn, erfc_fn}) EXPECT_TRUE(std::isnan(f(nan_)));
  for (double x : {-1.0, -smallest_subnormal, -inf}) EXPECT_TRUE(std::isnan(portable::log(x))) << x;
  // Subnormal results: exp and erfc fall through them without a gap, and stay ordered.
  struct descent {
    one_fn f;
    double subnormal_at, larger_at;
  };
  for (const descent& c : {descent{exp_fn, -745.0, -708.5}, descent{erfc_fn, 27.2, 26.6}}) {
    const double small = c.f(c.subnormal_at), large = c.f(c.larger_at);
    EXPECT_GT(small, 0.0);
    EXPECT_LT(small, 2.2250738585072014e-308);
    EXPECT_LT(small, large);
  }
}

// ------------------------------------------------------- the same bits on every path

std::vector<vec::isa> vector_isas() {
  std::vector<vec::isa> out;
  for (vec::isa level : {vec::isa::sse2, vec::isa::avx2, vec::isa::avx512})
    if (level <= vec::widest_available_isa()) out.push_back(level);
  return out;
}

template <class F>
void on(vec::isa level, F fn) {
  const vec::isa previous = vec::use_isa(level);
  fn();
  vec::use_isa(previous);
}

TEST(PortableMath, ThisMachineOffersTheVectorPaths) {
  // The identity tests below are only as strong as the paths they can compare.
  EXPECT_GE(vector_isas().size(), 1u);
  std::printf("  vector paths compared here:");
  for (vec::isa level : vector_isas()) std::printf(" %s", vec::isa_name(level));
  std::printf("\n");
}

TEST(PortableMath, EveryPathGivesTheBitsOfTheOneValueForms) {
  // Branch points and thresholds with their neighbours, specials, and random arguments of
  // every kind; rows of every length up to 40 (all remainders of every lane count) and one
  // long row.
  std::vector<double> x;
  for (double v : {0.0, 0.25, 0.5, 0.84375, 1.25, 2.8571414947509766, 6.0, 26.55, 27.23, 28.0, 1.0, 2.0,
                   709.782712893384, 745.1332191019411, 708.4, 1e-300, smallest_subnormal,
                   2.2250738585072014e-308, 0.7071067811865476, 1.4142135623730951}) {
    for (double s : {v, -v}) {
      x.push_back(s);
      x.push_back(std::nextafter(s, -inf));
      x.push_back(std::nextafter(s, inf));
    }
  }
  for (double v : {nan_, -nan_, inf, -inf}) x.push_back(v);
  for (const auto& part : {arguments(-8.0, 30.0, 20'000, 0, 8), arguments(-750.0, 712.0, 20'000, 4'000, 9),
                           arguments(0.0, 3.0, 10'000, 0, 10)})
    x.insert(x.end(), part.begin(), part.end());

  using row_fn = void (*)(const double*, double*, std::size_t);
  struct path_case {
    const char* name;
    double (*one)(double);
    row_fn row;
  };
  const path_case cases[] = {{"exp", portable::exp, portable::exp},
                             {"log", portable::log, portable::log},
                             {"erfc", portable::erfc, portable::erfc}};
  for (const path_case& c : cases) {
    std::vector<std::uint64_t> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) want[i] = bits(c.one(x[i]));
    for (vec::isa level : {vec::isa::scalar, vec::isa::sse2, vec::isa::avx2, vec::isa::avx512}) {
      if (level > vec::widest_available_isa()) continue;
      std::vector<double> out(x.size());
      on(level, [&] {
        c.row(x.data(), out.data(), x.size());
        // Short rows starting at every offset modulo 16 exercise every partial vector.
        for (std::size_t count = 0; count <= 40; ++count) {
          const std::size_t start = (count * 7) % 16;
          std::vector<double> part(count + 1, -123.0);
          c.row(x.data() + start, part.data(), count);
          for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(bits(part[i]), want[start + i]) << c.name << " " << vec::isa_name(level) << " row of "
                                                       << count << ", argument " << x[start + i];
          EXPECT_EQ(part[count], -123.0) << "wrote past the row";
        }
      });
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (bits(out[i]) != want[i] && ++mismatches <= 5)
          ADD_FAILURE() << c.name << " on " << vec::isa_name(level) << " at " << x[i];
      EXPECT_EQ(mismatches, 0u) << c.name << " on " << vec::isa_name(level);
    }
  }
}

TEST(PortableMath, WholeBaselineResultsAreTheSameOnEveryPath) {
  // A field whose stage bounds and truncated draws reach both tails, both break points of
  // the inverse normal and every interval of erfc; R not a multiple of any vector width.
  std::mt19937_64 g(11);
  std::normal_distribution<double> normal;
  const std::size_t n = 9, K = 2, R = 1237;
  std::vector<double> mu(n), v(n * K), d(n);
  for (double& m : mu) m = 2.0 * normal(g);
  for (double& l : v) l = 0.6 * normal(g);
  for (double& s : d) s = 0.3 + std::fabs(normal(g));
  std::vector<double> z(300 * (K + 1));
  for (double& q : z) q = normal(g);

  std::vector<double> shares, probabilities;
  on(vec::isa::scalar, [&] {
    shares = ghk_all_shares_kernel(mu, {v.data(), n, K}, d, R, 77);
    probabilities = per_winner_reduced_rank_kernel(mu, {v.data(), n, K}, d, {z.data(), 300, K + 1});
  });
  ASSERT_NEAR(std::accumulate(shares.begin(), shares.end(), 0.0), 1.0, 1e-14);
  for (vec::isa level : vector_isas()) {
    on(level, [&] {
      const auto s = ghk_all_shares_kernel(mu, {v.data(), n, K}, d, R, 77);
      const auto p = per_winner_reduced_rank_kernel(mu, {v.data(), n, K}, d, {z.data(), 300, K + 1});
      for (std::size_t b = 0; b < n; ++b) {
        EXPECT_EQ(bits(s[b]), bits(shares[b])) << vec::isa_name(level) << " share " << b;
        EXPECT_EQ(bits(p[b]), bits(probabilities[b])) << vec::isa_name(level) << " probability " << b;
      }
    });
  }
}

}  // namespace
