// Ordered prefixes: win, exacta and trifecta tables against an independent
// nested quadrature, the forward pass, and their own marginal identities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "factor/forward.hpp"
#include "factor/ordered_prefixes.hpp"
#include "factor_fields.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

using namespace podium;

namespace {

constexpr double nan_window = std::numeric_limits<double>::quiet_NaN();

using test_fields::field_data;
using test_fields::fields;

// Ordered-prefix probabilities of independent normals (locations loc, sds
// sd), in plain products on a fine grid: the inner P(a < b < x) by the
// cumulative trapezoid rule Richardson-extrapolated from steps 2δ and δ
// (error O(δ^4)), the outer integral by the rectangle rule on the even
// points, which is spectrally accurate for a smooth integrand that vanishes
// at both ends.
struct quadrature {
  std::size_t n, N;
  double delta;
  std::vector<std::vector<double>> pdf, cdf, surv;  // [entrant][fine point]

  quadrature(const std::vector<double>& loc, const std::vector<double>& sd, std::size_t intervals = 16000)
      : n(loc.size()), N(intervals + 1) {
    double lo = 1e300, hi = -1e300, big = 0;
    for (std::size_t i = 0; i < n; ++i) {
      lo = std::min(lo, loc[i]);
      hi = std::max(hi, loc[i]);
      big = std::max(big, sd[i]);
    }
    lo -= 12 * big;
    hi += 12 * big;
    delta = (hi - lo) / static_cast<double>(intervals);
    pdf.assign(n, std::vector<double>(N));
    cdf = surv = pdf;
    const double pi = std::acos(-1.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < N; ++j) {
        const double z = (lo + static_cast<double>(j) * delta - loc[i]) / sd[i];
        pdf[i][j] = std::exp(-0.5 * z * z) / (sd[i] * std::sqrt(2 * pi));
        cdf[i][j] = 0.5 * std::erfc(-z / std::sqrt(2.0));
        surv[i][j] = 0.5 * std::erfc(z / std::sqrt(2.0));
      }
  }
  // Product of survivals of everyone outside `placed`, at fine point j.
  double rest_above(std::size_t j, std::initializer_list<std::size_t> placed) const {
    double p = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      bool skip = false;
      for (std::size_t x : placed) skip = skip || x == i;
      if (!skip) p *= surv[i][j];
    }
    return p;
  }
  double exacta(std::size_t a, std::size_t b) const {
    if (a == b) return 0.0;
    double s = 0.0;
    for (std::size_t j = 0; j < N; j += 2) s += pdf[b][j] * cdf[a][j] * rest_above(j, {a, b});
    return s * 2 * delta;
  }
  double trifecta(std::size_t a, std::size_t b, std::size_t c) const {
    if (a == b || a == c || b == c) return 0.0;
    std::vector<double> g(N);
    for (std::size_t j = 0; j < N; ++j) g[j] = pdf[b][j] * cdf[a][j];
    double fine = 0.0, coarse = 0.0, s = 0.0;
    for (std::size_t j = 2; j < N; j += 2) {
      fine += 0.5 * delta * (g[j - 2] + 2 * g[j - 1] + g[j]);
      coarse += delta * (g[j - 2] + g[j]);
      const double inner = (4 * fine - coarse) / 3;
      s += pdf[c][j] * inner * rest_above(j, {a, b, c});
    }
    return s * 2 * delta;
  }
};

// Independent reference: node-weighted nested quadrature of every prefix.
std::vector<double> reference_table(const field_data& fd, std::size_t k) {
  const std::size_t n = fd.mu.size();
  std::vector<double> sd(n);
  for (std::size_t i = 0; i < n; ++i) sd[i] = std::sqrt(fd.d[i]);
  std::vector<double> out(k == 2 ? n * n : n * n * n, 0.0);
  for (std::size_t r = 0; r < fd.w.size(); ++r) {
    const quadrature quad(fd.locations(r), sd);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < n; ++b) {
        if (k == 2) {
          out[a * n + b] += fd.w[r] * quad.exacta(a, b);
          continue;
        }
        for (std::size_t c = 0; c < n; ++c) out[(a * n + b) * n + c] += fd.w[r] * quad.trifecta(a, b, c);
      }
  }
  return out;
}

}  // namespace

TEST(OrderedPrefixes, WinTableIsTheForwardRawMap) {
  for (const auto& fd : fields()) {
    const auto win = ordered_prefixes_kernel(fd.view(), 501, nan_window, nan_window, 1);
    const auto fwd = forward_kernel(fd.view(), 501, nan_window, nan_window);
    ASSERT_EQ(win.table.size(), fd.mu.size()) << fd.name;
    for (std::size_t j = 0; j < fd.mu.size(); ++j)
      EXPECT_NEAR(win.table[j], fwd.p[j] * fwd.total, 1e-13) << fd.name << " entrant " << j;
    EXPECT_NEAR(win.total, fwd.total, 1e-13) << fd.name;
  }
}

// Summing "a first, b second" over b integrates by parts to "a first"; on
// the lattice the two differ only by an exponentially small boundary term.
TEST(OrderedPrefixes, ExactaRowsSumToWin) {
  for (const auto& fd : fields()) {
    const std::size_t n = fd.mu.size();
    const auto win = ordered_prefixes_kernel(fd.view(), 501, nan_window, nan_window, 1);
    const auto exa = ordered_prefixes_kernel(fd.view(), 501, nan_window, nan_window, 2);
    ASSERT_EQ(exa.table.size(), n * n) << fd.name;
    for (std::size_t a = 0; a < n; ++a) {
      double row = 0.0;
      for (std::size_t b = 0; b < n; ++b) row += exa.table[a * n + b];
      EXPECT_NEAR(row, win.table[a], 1e-11) << fd.name << " entrant " << a;
    }
  }
}

// Exacta: both sides are spectrally accurate, so they agree to rounding. The
// trifecta's running inner integral is a trapezoid rule, so its error is
// about (dx^2/12) * integral of W(x) g'(x), with g = f_b F_a the inner
// integrand and W the outer weight; with dx near 0.0103 (2001 points) and
// that integral below 0.2 for these fields, the error stays under 2e-6.
// (A full weight on the current point would be an O(dx) error, near 1e-3.)
TEST(OrderedPrefixes, MatchesNestedQuadrature) {
  struct { std::uint64_t k, points; double tol; } cases[] = {{2, 501, 1e-10}, {3, 2001, 2e-6}};
  for (const auto& fd : fields()) {
    const double weight = std::accumulate(fd.w.begin(), fd.w.end(), 0.0);
    for (const auto& c : cases) {
      const auto got = ordered_prefixes_kernel(fd.view(), c.points, nan_window, nan_window, c.k);
      const auto want = reference_table(fd, c.k);
      ASSERT_EQ(got.table.size(), want.size()) << fd.name;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got.table[i], want[i], c.tol) << fd.name << " k=" << c.k << " entry " << i;
        if (want[i] == 0.0) {
          EXPECT_EQ(got.table[i], 0.0) << fd.name << " repeated entrant at " << i;
        }
      }
      // Every node's prefixes of distinct entrants are exhaustive.
      EXPECT_NEAR(got.total, weight, c.tol * static_cast<double>(want.size())) << fd.name;
    }
  }
}

TEST(OrderedPrefixes, DegenerateFields) {
  // n = 2, k = 3: no third entrant, so everything is 0.
  const field_data two{"two", {0.0, 0.5}, {}, {1.0, 1.0}, {}, {1.0}, 0};
  const auto tri = ordered_prefixes_kernel(two.view(), 301, nan_window, nan_window, 3);
  EXPECT_EQ(tri.table, std::vector<double>(8, 0.0));
  EXPECT_EQ(tri.total, 0.0);

  // No nodes: zeros and a positive zero total; an empty table keeps -0.0.
  const field_data none{"none", {0.0, 0.5, 1.0}, {}, {1.0, 1.0, 1.0}, {}, {}, 0};
  const auto z = ordered_prefixes_kernel(none.view(), 301, nan_window, nan_window, 2);
  EXPECT_EQ(z.table, std::vector<double>(9, 0.0));
  EXPECT_FALSE(std::signbit(z.total));
  const field_data empty{"empty", {}, {}, {}, {}, {}, 0};
  const auto e = ordered_prefixes_kernel(empty.view(), 301, nan_window, nan_window, 3);
  EXPECT_TRUE(e.table.empty());
  EXPECT_TRUE(std::signbit(e.total));
}

TEST(OrderedPrefixes, RefusedInputsFail) {
  const field_data ok{"ok", {0.0, 0.5, 1.0}, {}, {1.0, 1.0, 1.0}, {}, {1.0}, 0};
  field_data short_d = ok, no_entrants = ok;
  short_d.d.pop_back();
  no_entrants.mu.clear();
  no_entrants.d.clear();
  // One node (a 1 x 0 table) but no weight for it.
  const factor_field short_w{ok.mu, {nullptr, 3, 0}, ok.d, {nullptr, 1, 0}, {}};
  // 2^20 entrants: a trifecta table of 2^60 doubles is 2^63 bytes, one past
  // the largest signed 64-bit size; refused before anything is allocated.
  const std::vector<double> many(std::size_t{1} << 20, 0.0);
  const std::vector<double> w1{1.0};
  const factor_field huge{many, {nullptr, many.size(), 0}, many, {nullptr, 1, 0}, w1};
  struct { const char* what; factor_field field; std::uint64_t k; } cases[] = {
      {"k = 0", ok.view(), 0},         {"k = 4", ok.view(), 4},
      {"short d", short_d.view(), 2},  {"short w", short_w, 2},
      {"n = 0 with a node", no_entrants.view(), 2}, {"2^60 entries", huge, 3},
  };
  for (const auto& c : cases)
    EXPECT_THROW(ordered_prefixes_kernel(c.field, 301, nan_window, nan_window, c.k), internal_failure)
        << c.what;
}

TEST(OrderedPrefixes, SameBitsForAnyThreadCount) {
  const auto fd = fields()[2];
  struct job_t {
    factor_field field;
    prefix_result result;
  };
  auto run = [&](std::size_t threads) {
    auto pool = build_pool(threads);
    job_t job{fd.view(), {}};
    run_in_pool(*pool, [](void* c) {
      auto* j = static_cast<job_t*>(c);
      j->result = ordered_prefixes_kernel(j->field, 401, nan_window, nan_window, 3);
    }, &job);
    return job.result;
  };
  const auto here = ordered_prefixes_kernel(fd.view(), 401, nan_window, nan_window, 3);
  for (std::size_t threads : {1u, 3u}) {
    const auto there = run(threads);
    EXPECT_EQ(there.table, here.table) << threads << " threads";
    EXPECT_EQ(there.total, here.total) << threads << " threads";
  }
}

// The exacta and trifecta take their integrands as products of per-entrant and per-pair
// factors; the integrand written as one exponential of the table sums, exp(((LD_c + S) -
// LS_a - LS_b) - LS_c) with the exp cut-off, summed in long double on the same lattice, must
// agree to 1e-12 relative wherever the value exceeds 1e-300. The field has an entrant 200
// times narrower than the others, whose survival underflows across most of the lattice (where
// the products are not safe), and a node with a NaN location, which drops out as every one of
// its terms fails the cut-off.
TEST(OrderedPrefixes, FactorProductsAgreeWithTheSummedExponentials) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const field_data fd{"narrow", {0.0, 0.4, -0.3, 0.5, 1.0}, {0.3, -0.2, 0.1, 0.4, -0.5},
                      {1.0, 0.8, 1.2, 0.005 * 0.005, 0.9}, {-1.0, 0.0, 1.0, nan}, {0.25, 0.5, 0.2, 0.05}, 1};
  const std::size_t n = fd.mu.size(), P = 801;
  // The kernel's window: the finite locations padded by 8 of the largest sd.
  double lo = 1e300, hi = -1e300;
  for (std::size_t r = 0; r + 1 < fd.w.size(); ++r)
    for (double x : fd.locations(r)) lo = std::min(lo, x), hi = std::max(hi, x);
  double big = 0.0;
  for (double di : fd.d) big = std::max(big, std::sqrt(di));
  lo -= 8 * big;
  hi += 8 * big;
  const double dx = (hi - lo) / static_cast<double>(P - 1);
  using ld = long double;
  const auto log_survival = [](ld z) -> ld {  // the three branches, each exact
    if (z < -6) return -0.5L * std::erfc(-z / std::sqrt(2.0L));
    if (z < 37) return std::log(0.5L * std::erfc(z / std::sqrt(2.0L)));
    const ld u = z * z;
    return std::log(((1 - 1 / u) + 3 / (u * u)) - 15 / (u * (u * u))) + ((-u / 2 - 0.9189385332046727418L) - std::log(z));
  };
  const auto term = [](ld e, ld factor) -> ld { return e > -745 ? std::exp(e) * factor : 0.0L; };  // NaN skipped
  std::vector<ld> exacta(n * n, 0.0L), trifecta(n * n * n, 0.0L);
  for (std::size_t r = 0; r < fd.w.size(); ++r) {
    const auto loc = fd.locations(r);
    std::vector<std::vector<ld>> LS(n, std::vector<ld>(P)), LD = LS, CDF = LS;
    std::vector<ld> S(P, 0.0L);
    for (std::size_t i = 0; i < n; ++i) {
      const ld sd = std::sqrt(static_cast<ld>(fd.d[i]));
      for (std::size_t t = 0; t < P; ++t) {
        const ld z = (static_cast<ld>(static_cast<double>(t) * dx + lo) - loc[i]) / sd;
        LS[i][t] = log_survival(z);
        LD[i][t] = -z * z / 2 - std::log(sd) - 0.9189385332046727418L;
        CDF[i][t] = 0.5L * std::erfc(-z / std::sqrt(2.0L));
        S[t] += LS[i][t];
      }
    }
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < n; ++b) {
        if (b == a) continue;
        ld sum = 0.0L, run = 0.0L;
        std::vector<ld> G(P);
        for (std::size_t t = 0; t < P; ++t) {
          sum += term(((LD[b][t] + S[t]) - LS[a][t]) - LS[b][t], CDF[a][t]);
          const ld mass = std::exp(LD[b][t]) * CDF[a][t];
          run += mass;
          G[t] = (run - mass / 2) * dx;
        }
        exacta[a * n + b] += fd.w[r] * sum * dx;
        for (std::size_t c = 0; c < n; ++c) {
          if (c == a || c == b) continue;
          ld tri = 0.0L;
          for (std::size_t t = 0; t < P; ++t)
            tri += term((((LD[c][t] + S[t]) - LS[a][t]) - LS[b][t]) - LS[c][t], G[t]);
          trifecta[(a * n + b) * n + c] += fd.w[r] * tri * dx;
        }
      }
  }
  for (std::uint64_t k : {2u, 3u}) {
    const auto got = ordered_prefixes_kernel(fd.view(), P, nan_window, nan_window, k);
    const auto& want = k == 2 ? exacta : trifecta;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(std::isfinite(got.table[i])) << "k=" << k << " entry " << i;
      if (std::fabs(want[i]) <= 1e-300L) continue;
      EXPECT_NEAR(got.table[i], static_cast<double>(want[i]), 1e-12 * static_cast<double>(std::fabs(want[i])))
          << "k=" << k << " entry " << i;
      ++compared;
    }
    const std::size_t distinct = k == 2 ? n * (n - 1) : n * (n - 1) * (n - 2);
    EXPECT_GE(compared, distinct * 9 / 10) << k;  // nearly every distinct prefix is compared
  }
}
