// Simulation baselines: the generator against outputs computed with Python
// integers, the inverse normal against SciPy's ndtri and a long-double Newton
// solve, GHK and per-winner probabilities against two-dimensional quadrature
// of the max-wins race.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "baselines/generator.hpp"
#include "baselines/ghk.hpp"
#include "baselines/inverse_normal.hpp"
#include "baselines/reduced_rank.hpp"
#include "pool/failure.hpp"

using namespace podium;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// ---------------------------------------------------------------- generator

TEST(Generator, SeedsFromTheFirstSplitMixOutputs) {
  const xoshiro256pp g(0);
  EXPECT_EQ(g.s0, 0xe220a8397b1dcdafull);
  EXPECT_EQ(g.s1, 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(g.s2, 0x06c45d188009454full);
  EXPECT_EQ(g.s3, 0xf88bb8a8724c81ecull);
}

TEST(Generator, OutputsMatchPythonIntegerArithmetic) {
  // Computed with Python integers masked to 64 bits; the largest seed checks
  // that seed + k gamma wraps.
  struct case_t {
    std::uint64_t seed;
    std::uint64_t out[5];
  };
  const case_t cases[] = {
      {0, {0x53175d61490b23dfull, 0x61da6f3dc380d507ull, 0x5c0fdf91ec9a7bfcull, 0x02eebf8c3bbe5e1aull,
           0x7eca04ebaf4a5eeaull}},
      {9, {0x995a23df20ac2cd3ull, 0x6e03346cebaac030ull, 0x32dab70111b328f7ull, 0xe24185a6702b94cbull,
           0x11a8b0f5293d3921ull}},
      {~0ull, {0x56ccf8ce948e27b2ull, 0xe68588432e5a5b90ull, 0xe3e9b5a48119ca8bull, 0x460f19495532ae73ull,
               0xa7d62040ea9263e1ull}},
  };
  for (const auto& c : cases) {
    xoshiro256pp g(c.seed);
    for (std::uint64_t want : c.out) EXPECT_EQ(g.next(), want) << "seed " << c.seed;
  }
  xoshiro256pp g(12345);
  std::uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) last = g.next();
  EXPECT_EQ(last, 0xc9da1f218acb6f88ull);
}

TEST(Generator, UniformsAreCentredInTheirCells) {
  xoshiro256pp g(9);
  EXPECT_EQ(g.uniform(), 0.5990316791291412);  // (0x995a23df20ac2cd3 >> 11 + 0.5) 2^-53
  EXPECT_EQ(xoshiro256pp::to_uniform(0), std::ldexp(1.0, -54));
  EXPECT_EQ(xoshiro256pp::to_uniform(std::uint64_t{1} << 11), 1.5 * std::ldexp(1.0, -53));
  EXPECT_EQ(xoshiro256pp::to_uniform(std::uint64_t{1} << 63), 0.5);
  // The top cell rounds up to 1 (a tie broken to even); the GHK clamp covers it.
  EXPECT_EQ(xoshiro256pp::to_uniform(~0ull), 1.0);
  EXPECT_LT(xoshiro256pp::to_uniform(~0ull - (std::uint64_t{1} << 11)), 1.0);
}

// ----------------------------------------------------------- inverse normal

// Phi^{-1}(h) for the double h in extended precision: Newton on erfcl from the
// double guess; each step doubles the digits, three leave about 1e-19.
long double quantile_long(double h) {
  long double x = inverse_normal(h);
  const long double hl = h, s2 = std::sqrt(2.0L), s2pi = std::sqrt(2.0L * 3.14159265358979323846264338L);
  for (int i = 0; i < 4; ++i) {
    // Work with the smaller tail so that the residual keeps its digits.
    const long double resid = h < 0.5 ? 0.5L * std::erfc(-x / s2) - hl : (1.0L - hl) - 0.5L * std::erfc(x / s2);
    x -= resid / (std::exp(-0.5L * x * x) / s2pi);
  }
  return x;
}

// The error that rounding Phi(x) - h in doubles leaves after the Halley step:
// Phi(x) carries a relative error of a few eps, so x carries about
// eps Phi(x) / phi(x) (eps / |x| in the lower tail, eps / phi(x) in the upper
// tail), plus a few eps of |x| from the final update.
double quantile_tolerance(double x) {
  const double phi = std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI);
  return 4.0 * eps * (std::fabs(x) + normal_cdf(x) / phi);
}

TEST(InverseNormal, MatchesScipyNdtriInEveryRegion) {
  // scipy.special.ndtri at these h, printed with 17 significant digits.
  const double table[][2] = {
      {1e-300, -37.0470962993612},       {1e-100, -21.273453560965322},
      {1e-20, -9.262340089798409},       {1e-08, -5.612001244174789},
      {0.001, -3.090232306167813},       {0.02, -2.053748910631823},
      {0.0242499, -1.9729628066172284},  {0.02425, -1.972961051311885},
      {0.1, -1.2815515655446004},        {0.3, -0.5244005127080409},
      {0.45, -0.12566134685507402},      {0.5, 0.0},
      {0.6, 0.2533471031357997},         {0.8, 0.8416212335729143},
      {0.95, 1.6448536269514722},        {0.97575, 1.972961051311885},
      {0.9757501, 1.9729628066172276},   {0.99, 2.3263478740408408},
      {0.999, 3.090232306167813},        {0.99999, 4.264890793923841},
  };
  for (const auto& row : table) {
    const double h = row[0], want = row[1], got = inverse_normal(h);
    EXPECT_NEAR(got, want, quantile_tolerance(want)) << "h = " << h;
  }
}

TEST(InverseNormal, WithinRoundingOfAnExtendedPrecisionQuantile) {
  // Log-spaced into both tails (down to 1e-300 and up to 1 - 1e-16) and
  // evenly through the centre, both break points included.
  std::vector<double> hs{0.02425, 0.97575, std::nextafter(0.02425, 0.0), std::nextafter(0.97575, 1.0),
                         0.9999999999999999, 1e-300};
  for (int i = 0; i <= 3000; ++i) hs.push_back(std::pow(10.0, -300.0 + 0.1 * i));  // to 1
  for (int i = 1; i < 2000; ++i) hs.push_back(i / 2000.0);
  for (int i = 0; i <= 150; ++i) hs.push_back(1.0 - std::pow(10.0, -16.0 + 0.1 * i));
  double worst_lower = 0, worst_centre = 0;
  for (double h : hs) {
    if (!(h > 0 && h < 1)) continue;
    const double got = inverse_normal(h), ref = static_cast<double>(quantile_long(h));
    ASSERT_TRUE(std::isfinite(got)) << h;
    EXPECT_LE(std::fabs(got - ref), quantile_tolerance(ref)) << "h = " << h;
    if (h < 0.02425) worst_lower = std::max(worst_lower, std::fabs(got - ref) / std::fabs(ref));
    else if (h <= 0.97575 && std::fabs(ref) >= 0.5)
      worst_centre = std::max(worst_centre, std::fabs(got - ref) / std::fabs(ref));
  }
  // Where the quantile is well conditioned the error is about 1e-15 relative
  // (measured: 2.8e-16 in the lower tail, 6.8e-16 in the centre).
  EXPECT_LT(worst_lower, 1e-15);
  EXPECT_LT(worst_centre, 1e-15);
  EXPECT_EQ(inverse_normal(0.5), 0.0);
}

// ------------------------------------------------------------------ Cholesky

TEST(Cholesky, ReproducesThePositiveDefiniteMatrixAndStopsAtABadPivot) {
  const std::size_t m = 4;
  const std::vector<double> a{4, 2, 0.6, -1, 2, 5, 1, 0.5, 0.6, 1, 3, 0.2, -1, 0.5, 0.2, 2.5};
  std::vector<double> L = a;
  ASSERT_TRUE(cholesky_in_place(L.data(), m));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < m; ++k) s += L[i * m + k] * L[j * m + k];
      EXPECT_NEAR(s, a[i * m + j], 1e-14);
      if (j > i) {
        EXPECT_EQ(L[i * m + j], 0.0);
      }
    }
  std::vector<double> indefinite{1, 2, 2, 1};  // second pivot 1 - 4 < 0
  EXPECT_FALSE(cholesky_in_place(indefinite.data(), 2));
  std::vector<double> zero{0.0};
  EXPECT_FALSE(cholesky_in_place(zero.data(), 1));
}

// ------------------------------------------------------- the max-wins race

// U_i = mu_i + v_i F + sqrt(d_i) e_i with one factor.
struct race {
  std::vector<double> mu, v, d;
  std::size_t n() const { return mu.size(); }
  matrix_view loadings() const { return {v.data(), n(), 1}; }

  // P(a wins) = E_{F, e_a} prod_{j != a} Phi((mu_a - mu_j + (v_a - v_j) F + sd_a e_a) / sd_j),
  // by the trapezoid rule on [-9, 9]^2: for an analytic integrand with
  // Gaussian decay the error falls exponentially with the step.
  double win_probability(std::size_t a) const {
    const int N = 721;
    const double lo = -9, h = 18.0 / (N - 1);
    double sum = 0;
    for (int i = 0; i < N; ++i) {
      const double f = lo + i * h, wf = std::exp(-0.5 * f * f);
      for (int k = 0; k < N; ++k) {
        const double e = lo + k * h;
        double prod = wf * std::exp(-0.5 * e * e);
        for (std::size_t j = 0; j < n(); ++j)
          if (j != a)
            prod *= normal_cdf((mu[a] - mu[j] + (v[a] - v[j]) * f + std::sqrt(d[a]) * e) / std::sqrt(d[j]));
        sum += prod;
      }
    }
    return sum * h * h / (2 * M_PI);
  }
};

const race correlated{{0.3, 0.0, -0.2, 0.5}, {0.6, -0.3, 0.2, 0.9}, {1.0, 0.7, 1.3, 0.8}};

// Mean and standard error of independent replicate estimates.
struct replicates {
  double mean = 0, se = 0;
  explicit replicates(const std::vector<double>& x) {
    const double k = static_cast<double>(x.size());
    double ss = 0;
    for (double y : x) mean += y / k;
    for (double y : x) ss += (y - mean) * (y - mean);
    se = std::sqrt(ss / (k - 1) / k);
  }
};

// --------------------------------------------------------------------- GHK

TEST(Ghk, TwoAlternativesGiveTheNormalCdfOfTheirDifference) {
  // One stage and no earlier draws: every path has weight Phi(bound).
  const std::vector<double> mu{0.4, -0.1}, v{0.5, -0.2, 0.3, 0.1}, d{1.2, 0.6};
  const matrix_view V{v.data(), 2, 2};
  const double var = (0.25 + 0.04 + 1.2) + (0.09 + 0.01 + 0.6) - 2 * (0.15 - 0.02) + 1e-12;
  const double p0 = normal_cdf(0.5 / std::sqrt(var));
  const auto shares = ghk_all_shares_kernel(mu, V, d, 100, 9);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_NEAR(shares[0], p0, 1e-14);
  EXPECT_NEAR(shares[1], 1 - p0, 1e-14);
}

TEST(Ghk, RawProbabilitiesAgreeWithQuadratureOfTheRace) {
  // Eight replicates of 5,000 draws from unrelated streams per alternative;
  // their spread gives the standard error of the mean.
  const race& f = correlated;
  const auto sigma = utility_covariance(f.loadings(), f.d, f.n());
  double sum_exact = 0;
  for (std::size_t b = 0; b < f.n(); ++b) {
    const double exact = f.win_probability(b);
    sum_exact += exact;
    std::vector<double> raw;
    for (std::uint64_t k = 0; k < 8; ++k)
      raw.push_back(ghk_alternative_share(f.mu, sigma.data(), f.n(), b, 5000, 1000 * k + b));
    const replicates est(raw);
    EXPECT_NEAR(est.mean, exact, 5 * est.se) << "alternative " << b;
    EXPECT_LT(est.se, 1e-3);  // the simulator's spread, not just the tolerance, is small
  }
  EXPECT_NEAR(sum_exact, 1.0, 1e-10);  // the quadrature itself
}

TEST(Ghk, EachAlternativeUsesTheStreamSeedPlusItsIndex) {
  // The kernel's shares are the raw values of the streams seed + b (wrapping
  // past 2^64) divided by their sum in index order.
  const race& f = correlated;
  const auto sigma = utility_covariance(f.loadings(), f.d, f.n());
  for (std::uint64_t seed : {std::uint64_t{5}, ~std::uint64_t{0} - 1}) {
    const auto shares = ghk_all_shares_kernel(f.mu, f.loadings(), f.d, 300, seed);
    std::vector<double> raw(f.n());
    double total = -0.0;
    for (std::size_t b = 0; b < f.n(); ++b) {
      raw[b] = ghk_alternative_share(f.mu, sigma.data(), f.n(), b, 300, seed + b);
      total = total + raw[b];
    }
    for (std::size_t b = 0; b < f.n(); ++b) EXPECT_EQ(shares[b], raw[b] / total);
  }
  // Streams differ: seed + 1 is not the same estimate.
  EXPECT_NE(ghk_alternative_share(f.mu, sigma.data(), f.n(), 0, 300, 1),
            ghk_alternative_share(f.mu, sigma.data(), f.n(), 0, 300, 2));
}

TEST(Ghk, DegenerateFieldsGiveNaNOrTrivialShares) {
  const std::vector<double> none;
  const auto nan = [](const std::vector<double>& x) {
    for (double y : x)
      if (!std::isnan(y)) return false;
    return !x.empty();
  };
  // n = 1: one path of weight 1 (an empty product) per draw.
  const std::vector<double> one{0.7}, d1{1.0};
  EXPECT_EQ(ghk_all_shares_kernel(one, {none.data(), 1, 0}, d1, 10, 9), std::vector<double>{1.0});
  // n = 0: nothing to share.
  EXPECT_TRUE(ghk_all_shares_kernel(none, {none.data(), 0, 0}, none, 10, 9).empty());
  // R = 0: 0 / 0.
  const race& f = correlated;
  EXPECT_TRUE(nan(ghk_all_shares_kernel(f.mu, f.loadings(), f.d, 0, 9)));
  // Negative variances: the first pivot is <= 0 for every alternative.
  const std::vector<double> mu3{0, 0.1, 0.2}, bad_d{-1, -1, -1};
  EXPECT_TRUE(nan(ghk_all_shares_kernel(mu3, {none.data(), 3, 0}, bad_d, 50, 9)));
  // One indefinite difference covariance makes every share NaN.
  const std::vector<double> one_bad{1, 1, -5};
  EXPECT_TRUE(nan(ghk_all_shares_kernel(mu3, {none.data(), 3, 0}, one_bad, 50, 9)));
  // No variance at all: the jitter alone keeps the factorisation going.
  const std::vector<double> zero_d{0, 0, 0};
  const auto sure = ghk_all_shares_kernel(mu3, {none.data(), 3, 0}, zero_d, 50, 9);
  EXPECT_NEAR(sure[2], 1.0, 1e-12);
}

TEST(Ghk, ShortInputsAreInternalFailures) {
  const race& f = correlated;
  const std::vector<double> short_d(f.d.begin(), f.d.end() - 1);
  EXPECT_THROW(ghk_all_shares_kernel(f.mu, {f.v.data(), 3, 1}, f.d, 10, 9), internal_failure);
  EXPECT_THROW(ghk_all_shares_kernel(f.mu, f.loadings(), short_d, 10, 9), internal_failure);
}

// --------------------------------------------------- per-winner reduced rank

TEST(ReducedRank, QuantileGridDrawsReproduceQuadrature) {
  // Rows on a product grid of normal quantiles at cell midpoints: the mean
  // over rows is then a midpoint rule in probability space.
  const race& f = correlated;
  const int N = 300;
  std::vector<double> z;
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < N; ++k) {
      z.push_back(inverse_normal((i + 0.5) / N));
      z.push_back(inverse_normal((k + 0.5) / N));
    }
  const auto p = per_winner_reduced_rank_kernel(f.mu, f.loadings(), f.d, {z.data(), z.size() / 2, 2});
  for (std::size_t a = 0; a < f.n(); ++a) EXPECT_NEAR(p[a], f.win_probability(a), 2e-4) << a;
}

TEST(ReducedRank, RandomDrawsAgreeWithQuadratureAndExtraColumnsAreIgnored) {
  // Eight blocks of 2,500 rows of standard normals with a surplus third
  // column; the same rows without it give the same bits.
  const race& f = correlated;
  const std::size_t R = 2500;
  std::vector<std::vector<double>> blocks(f.n());
  xoshiro256pp g(1);
  for (int k = 0; k < 8; ++k) {
    std::vector<double> z(R * 3), z2(R * 2);
    for (double& x : z) x = inverse_normal(g.uniform());
    for (std::size_t q = 0; q < R; ++q) z2[2 * q] = z[3 * q], z2[2 * q + 1] = z[3 * q + 1];
    const auto p = per_winner_reduced_rank_kernel(f.mu, f.loadings(), f.d, {z.data(), R, 3});
    EXPECT_EQ(p, per_winner_reduced_rank_kernel(f.mu, f.loadings(), f.d, {z2.data(), R, 2}));
    for (std::size_t a = 0; a < f.n(); ++a) blocks[a].push_back(p[a]);
  }
  for (std::size_t a = 0; a < f.n(); ++a) {
    const replicates est(blocks[a]);
    EXPECT_NEAR(est.mean, f.win_probability(a), 5 * est.se) << a;
  }
}

TEST(ReducedRank, EdgeCases) {
  const std::vector<double> none, z{0.3, -1.0, 2.0};
  // n = 1: the empty product is 1 on every row.
  const std::vector<double> one{0.0}, d1{1.0};
  EXPECT_EQ(per_winner_reduced_rank_kernel(one, {none.data(), 1, 0}, d1, {z.data(), 3, 1}),
            std::vector<double>{1.0});
  EXPECT_TRUE(per_winner_reduced_rank_kernel(none, {none.data(), 0, 0}, none, {z.data(), 3, 1}).empty());
  // R = 0: NaN for every winner.
  const std::vector<double> mu3{-100, 0, 0}, d3{1, 1, 1};
  const auto empty_rows = per_winner_reduced_rank_kernel(mu3, {none.data(), 3, 0}, d3, {z.data(), 0, 1});
  for (double x : empty_rows) EXPECT_TRUE(std::isnan(x));
  // A hopeless winner: both CDFs floor at 1e-300 and exp(2 ln 1e-300) = 0.
  const auto p = per_winner_reduced_rank_kernel(mu3, {none.data(), 3, 0}, d3, {z.data(), 3, 1});
  EXPECT_EQ(p[0], 0.0);
  // Negative variance: NaN, no failure.
  const std::vector<double> bad_d{1, -1, 1};
  EXPECT_TRUE(std::isnan(per_winner_reduced_rank_kernel(mu3, {none.data(), 3, 0}, bad_d, {z.data(), 3, 1})[1]));
}

TEST(ReducedRank, ShortInputsAreInternalFailures) {
  const race& f = correlated;
  const std::vector<double> z(20, 0.1), short_d(f.d.begin(), f.d.end() - 1);
  EXPECT_THROW(per_winner_reduced_rank_kernel(f.mu, {f.v.data(), 3, 1}, f.d, {z.data(), 10, 2}),
               internal_failure);
  EXPECT_THROW(per_winner_reduced_rank_kernel(f.mu, f.loadings(), short_d, {z.data(), 10, 2}),
               internal_failure);
  try {
    per_winner_reduced_rank_kernel(f.mu, f.loadings(), f.d, {z.data(), 20, 1});
    ADD_FAILURE() << "a z without the idiosyncratic column was accepted";
  } catch (const internal_failure& e) {
    EXPECT_NE(std::string(e.what()).find("'z'"), std::string::npos) << e.what();
  }
}

}  // namespace
