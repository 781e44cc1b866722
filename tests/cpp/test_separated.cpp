// Chebyshev-separated win shares: convergence to the direct lattice pass,
// exactness of the scale direction for equal variances, symmetry, narrow
// node ranges and the empty cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "factor/forward.hpp"
#include "factor/separated.hpp"
#include "pool/failure.hpp"

using namespace podium;

namespace {

// Owns the buffers a factor_field points into.
struct field_data {
  std::vector<double> mu, v, d, f, w;
  std::size_t q = 0;
  factor_field view() const {
    return {mu, {v.data(), mu.size(), q}, d, {f.data(), w.size(), q}, w};
  }
};

// Seven entrants on q = 2 factors with unequal variances, factor nodes on a
// 3 x 3 product of the three-point Gauss-Hermite rule for a standard normal.
// The loadings spread the locations over several sds, so that low node counts
// are visibly off.
field_data two_factor_field() {
  field_data x;
  x.q = 2;
  x.mu = {0.0, 0.3, -0.2, 0.5, 0.1, -0.4, 0.25};
  x.d = {1.0, 0.64, 1.44, 0.81, 1.96, 0.49, 1.21};
  for (std::size_t i = 0; i < x.mu.size(); ++i) {
    x.v.push_back(0.4 + 0.2 * static_cast<double>(i));
    x.v.push_back(1.2 - 0.28 * static_cast<double>(i));
  }
  const double gh_x[] = {-std::sqrt(3.0), 0.0, std::sqrt(3.0)};
  const double gh_w[] = {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      x.f.push_back(gh_x[a]);
      x.f.push_back(gh_x[b]);
      x.w.push_back(gh_w[a] * gh_w[b]);
    }
  return x;
}

// q = 0, one node of weight 1: independent entrants.
field_data independent_field(std::vector<double> mu, std::vector<double> d) {
  field_data x;
  x.mu = std::move(mu);
  x.d = std::move(d);
  x.w = {1.0};
  return x;
}

struct gap {
  double shares, total;  // largest absolute share error; relative total error
};

gap distance_to_direct(const field_data& x, std::uint64_t points, std::uint64_t rm, std::uint64_t rs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const forward_result direct = forward_kernel(x.view(), points, nan, nan);
  const share_result sep = separated_kernel(x.view(), points, rm, rs);
  gap g{0.0, std::fabs(sep.total - direct.total) / direct.total};
  for (std::size_t j = 0; j < direct.p.size(); ++j)
    g.shares = std::fmax(g.shares, std::fabs(sep.p[j] - direct.p[j]));  // fmax drops NaN: check finiteness
  for (double s : sep.p) EXPECT_TRUE(std::isfinite(s));
  return g;
}

}  // namespace

TEST(Separated, ConvergesToDirectPassAsNodesGrow) {
  // Interpolation error falls exponentially: each step in one direction, with
  // the other resolved, cuts the share error by at least 100 until rounding.
  const field_data x = two_factor_field();
  struct { std::uint64_t rm, rs; } runs[][4] = {
      {{8, 20}, {16, 20}, {32, 20}, {48, 20}},  // location direction
      {{48, 3}, {48, 6}, {48, 12}, {48, 20}},   // scale direction
  };
  for (const auto& run : runs) {
    double last = 1.0;
    for (const auto& s : run) {
      const gap g = distance_to_direct(x, 601, s.rm, s.rs);
      std::printf("  rm %2llu rs %2llu: share error %.3e, total error %.3e\n",
                  static_cast<unsigned long long>(s.rm), static_cast<unsigned long long>(s.rs),
                  g.shares, g.total);
      EXPECT_LT(g.shares, std::fmax(last / 100.0, 1e-13)) << "rm " << s.rm << " rs " << s.rs;
      last = g.shares;
    }
    EXPECT_LT(last, 1e-12);
  }
  const gap g = distance_to_direct(x, 601, 48, 20);
  EXPECT_LT(g.total, 1e-12);
}

TEST(Separated, EqualVariancesUseOneExactScaleNode) {
  field_data x = two_factor_field();
  for (double& d : x.d) d = 0.9;
  const share_result ref = separated_kernel(x.view(), 601, 48, 14);
  for (std::uint64_t rs : {0u, 1u, 5u, 40u}) {
    const share_result s = separated_kernel(x.view(), 601, 48, rs);
    EXPECT_EQ(s.total, ref.total) << "rs " << rs;
    for (std::size_t j = 0; j < ref.p.size(); ++j) EXPECT_EQ(s.p[j], ref.p[j]) << "rs " << rs;
  }
  const gap g = distance_to_direct(x, 601, 48, 1);
  EXPECT_LT(g.shares, 1e-10);
  EXPECT_LT(g.total, 1e-10);
}

TEST(Separated, SymmetricFieldsGiveEqualShares) {
  // rm = 1: every entrant sits at the one location node, so equal variances
  // leave nothing to tell them apart.
  field_data spread = two_factor_field();
  for (double& d : spread.d) d = 1.0;
  const share_result one = separated_kernel(spread.view(), 601, 1, 14);
  for (double s : one.p) EXPECT_NEAR(s, 1.0 / 7.0, 1e-14);
  EXPECT_GT(one.total, 0.0);

  // Entrants 1 and 4 made identical in location, loadings and variance.
  field_data twins = two_factor_field();
  twins.mu[4] = twins.mu[1];
  twins.d[4] = twins.d[1];
  twins.v[8] = twins.v[2];
  twins.v[9] = twins.v[3];
  const share_result t = separated_kernel(twins.view(), 601, 48, 14);
  EXPECT_DOUBLE_EQ(t.p[1], t.p[4]);
  EXPECT_NE(t.p[1], t.p[0]);
}

TEST(Separated, NarrowNodeRangesStayFinite) {
  // Ranges far below the node count's reach: products of node differences
  // would overflow, and collapsed ranges put every entrant on a node.
  struct {
    const char* name;
    field_data x;
    std::uint64_t rs;
  } cases[] = {
      {"locations 1e-8 apart", independent_field({0.0, 1e-8, 0.4e-8, 0.7e-8}, {1.0, 0.81, 1.21, 1.44}), 14},
      {"locations 1e-8 apart, offset", independent_field({2.0, 2.0 + 1e-8, 2.0 + 0.3e-8}, {1.0, 1.0, 1.0}), 14},
      {"locations equal", independent_field({0.5, 0.5, 0.5}, {1.0, 0.64, 1.44}), 14},
      {"sds 1e-9 apart", independent_field({0.0, 0.4, -0.3}, {1.0, 1.0 + 2e-9, 1.0 + 1e-9}), 40},
      {"sds 1e-9 apart, locations 1e-8 apart",
       independent_field({0.0, 1e-8, 0.5e-8}, {1.0, 1.0 + 2e-9, 1.0 + 1e-9}), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const gap g = distance_to_direct(c.x, 601, 48, c.rs);
    EXPECT_LT(g.shares, 1e-9) << c.name;
    EXPECT_LT(g.total, 1e-9) << c.name;
  }
}

TEST(Separated, EmptyCasesGiveZeroTotal) {
  const field_data x = two_factor_field();
  struct { const char* name; std::uint64_t points, rm, rs; } cases[] = {
      {"no location nodes", 601, 0, 14},
      {"no scale nodes, unequal sds", 601, 48, 0},
      {"no lattice points", 0, 48, 14},
  };
  for (const auto& c : cases) {
    const share_result s = separated_kernel(x.view(), c.points, c.rm, c.rs);
    EXPECT_EQ(s.total, 0.0) << c.name;
    ASSERT_EQ(s.p.size(), x.mu.size()) << c.name;
    for (double p : s.p) EXPECT_TRUE(std::isnan(p)) << c.name;
  }
  field_data none = two_factor_field();
  none.f.clear();
  none.w.clear();
  EXPECT_EQ(separated_kernel(none.view(), 601, 48, 14).total, 0.0);

  field_data short_d = two_factor_field();
  short_d.d.pop_back();
  EXPECT_THROW(separated_kernel(short_d.view(), 601, 48, 14), internal_failure);
}
