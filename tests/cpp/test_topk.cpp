// Top-k and rank kernels: the tables against direct formulas and subset sums,
// the grouped removals against the single chains, memberships and rank
// marginals against the others' count law built without deconvolution,
// serial against parallel runs, and the rules at the edges of k and r.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pool/cache_sizes.hpp"
#include "pool/failure.hpp"
#include "topk/deconvolution.hpp"
#include "topk/normal_field.hpp"
#include "topk/rank_jacobian.hpp"
#include "topk/rank_marginals.hpp"
#include "topk/top_k.hpp"
#include "topk/top_k_jacobians.hpp"
#include "topk/top_k_window.hpp"

using namespace podium;

namespace {

constexpr std::uint64_t always_serial = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t always_parallel = 0;
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

struct field {
  std::vector<double> mu, sd;
  double lo, hi;
  std::uint64_t points;
  std::size_t n() const { return mu.size(); }
  double h() const { return topk_spacing(lo, hi, points); }
};

// Seven entrants with unequal spreads on a window that covers them all.
field seven() {
  return {{-0.4, 0.1, 0.0, 0.9, -1.2, 0.35, 0.6}, {1.0, 0.7, 1.3, 0.9, 1.1, 0.5, 1.6}, -12.0, 12.0, 401};
}

// A field with many entrants, some of them far out on either side.
field wide(std::size_t n, std::uint64_t points, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> loc(0.0, 1.5);
  std::uniform_real_distribution<double> spread(0.4, 1.6);
  field f{{}, {}, -14.0, 14.0, points};
  for (std::size_t i = 0; i < n; ++i) {
    f.mu.push_back(loc(gen));
    f.sd.push_back(spread(gen));
  }
  f.mu[0] = 9.0;   // far above everybody: F tiny where the others live
  f.mu[n - 1] = -9.5;  // far below: G tiny
  f.sd[0] = f.sd[n - 1] = 0.5;
  return f;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The count law of the entrants other than `skip` (and `skip2`) at one point,
// by convolving their Bernoulli laws in long double: no deconvolution.
std::vector<long double> others_law(const std::vector<double>& cdf, std::size_t skip,
                                    std::size_t skip2 = SIZE_MAX) {
  std::vector<long double> law{1.0L};
  for (std::size_t j = 0; j < cdf.size(); ++j) {
    if (j == skip || j == skip2) continue;
    const long double F = cdf[j];
    std::vector<long double> next(law.size() + 1, 0.0L);
    for (std::size_t m = 0; m < law.size(); ++m) {
      next[m] += law[m] * (1.0L - F);
      next[m + 1] += law[m] * F;
    }
    law = next;
  }
  return law;
}

// CDF and density of every entrant at lattice point r, written independently
// of the kernels (the usual closed forms, long double where it is cheap).
void point_values(const field& f, std::uint64_t r, std::vector<double>& cdf, std::vector<double>& pdf) {
  const double x = static_cast<double>(r) * f.h() + f.lo;
  cdf.resize(f.n());
  pdf.resize(f.n());
  for (std::size_t j = 0; j < f.n(); ++j) {
    const long double z = (static_cast<long double>(x) - f.mu[j]) / f.sd[j];
    cdf[j] = static_cast<double>(0.5L * std::erfc(-z / std::sqrt(2.0L)));
    pdf[j] = static_cast<double>(std::exp(-0.5L * z * z) / (f.sd[j] * std::sqrt(2.0L * std::acos(-1.0L))));
  }
}

}  // namespace

TEST(NormalFieldTables, MatchDirectFormulasAndSubsetSums) {
  const field f = seven();
  const std::size_t n = f.n();
  const auto t = tabulate_normal_field(f.mu, f.sd, f.lo, f.h(), f.points, false);
  ASSERT_EQ(t.cdf_table.size(), f.points * n);
  ASSERT_EQ(t.count_table.size(), f.points * (n + 1));
  std::vector<double> cdf, pdf;
  for (std::uint64_t r = 0; r < f.points; ++r) {
    point_values(f, r, cdf, pdf);
    const double x = static_cast<double>(r) * f.h() + f.lo;
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(t.z_row(r)[j], (x - f.mu[j]) / f.sd[j]);
      // In the tails the rounding of z becomes a relative error of about z^2
      // ulp in both the density and the CDF: the conditioning, not the code.
      const double z = t.z_row(r)[j];
      EXPECT_NEAR(t.cdf_row(r)[j], cdf[j], 1e-15 * (4.0 + z * z) * cdf[j] + 1e-300);
      EXPECT_NEAR(t.pdf_row(r)[j], pdf[j], 1e-15 * (4.0 + z * z) * pdf[j] + 1e-300);
    }
    // P(exactly m at or below x) as a sum over all subsets of size m.
    std::vector<long double> law(n + 1, 0.0L);
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
      long double p = 1.0L;
      for (std::size_t j = 0; j < n; ++j) p *= (mask >> j & 1u) ? cdf[j] : 1.0L - cdf[j];
      law[static_cast<std::size_t>(__builtin_popcount(mask))] += p;
    }
    for (std::size_t m = 0; m <= n; ++m) EXPECT_NEAR(t.count_row(r)[m], static_cast<double>(law[m]), 4e-16);
    // The recursion in its written form, in place from the top down, gives
    // the same bits.
    std::vector<double> row(n + 1, 0.0);
    row[0] = 1.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double F = t.cdf_row(r)[j], G = 1.0 - F;
      for (std::size_t m = j + 1; m >= 1; --m) row[m] = row[m] * G + row[m - 1] * F;
      row[0] = G * row[0];
    }
    EXPECT_EQ(std::memcmp(row.data(), t.count_row(r), (n + 1) * sizeof(double)), 0) << r;
  }
}

TEST(Deconvolution, GroupedChainsGiveTheBitsOfSingleChains) {
  // Sizes below, at and above one lane group; rows from a wide field so that
  // both branches, partial groups and far entrants occur; one NaN column.
  for (std::size_t n : {1u, 2u, 3u, 9u, 17u, 26u}) {
    field f = wide(std::max<std::size_t>(n, 2), 37, 11 + n);
    f.mu.resize(n);
    f.sd.resize(n);
    auto t = tabulate_normal_field(f.mu, f.sd, f.lo, f.h(), f.points, false);
    std::vector<double> cdf_row(n), grouped(n * n), single(n), at(n), previous(n);
    for (std::uint64_t r = 0; r < f.points; ++r) {
      std::copy(t.cdf_row(r), t.cdf_row(r) + n, cdf_row.begin());
      if (n >= 3 && r % 5 == 0) cdf_row[1] = not_a_number;
      const double* P = t.count_row(r);
      remove_entrants(P, n, cdf_row.data(), 0, n, grouped.data());
      for (std::size_t i = 0; i < n; ++i) {
        remove_entrant(P, n, cdf_row[i], single.data());
        ASSERT_EQ(std::memcmp(single.data(), grouped.data() + i * n, n * sizeof(double)), 0) << n << " " << r;
        for (double v : single)
          if (!std::isnan(v)) {
            ASSERT_TRUE(v >= 0.0 && v <= 1.0);
          }
      }
      for (std::uint64_t k = 0; k <= n + 1; ++k) {
        std::vector<double> tails(n);
        std::vector<unsigned char> longshot(n);
        for (std::size_t i = 0; i < n; ++i) longshot[i] = (i + r + k) % 3 == 0;
        topk_tails(P, n, cdf_row.data(), 0, n, k, longshot.data(), tails.data());
        for (std::size_t i = 0; i < n; ++i) {
          const double one = topk_tail(P, n, cdf_row[i], k, longshot[i]);
          ASSERT_EQ(std::memcmp(&one, &tails[i], sizeof(double)), 0) << n << " " << r << " " << k;
        }
      }
      if (n < 2) continue;
      for (std::size_t i = 0; i < n; ++i) {
        const double* o = grouped.data() + i * n;
        for (std::size_t target = 0; target + 2 <= n; ++target) {
          rival_terms(o, n, cdf_row.data(), i, target, at.data(), target >= 1 ? previous.data() : nullptr);
          for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double a = remove_entrant_term(o, n, cdf_row[j], target);
            ASSERT_EQ(std::memcmp(&a, &at[j], sizeof(double)), 0);
            if (target >= 1) {
              const double b = remove_entrant_term(o, n, cdf_row[j], target - 1);
              ASSERT_EQ(std::memcmp(&b, &previous[j], sizeof(double)), 0);
            }
          }
        }
      }
    }
  }
}

TEST(Deconvolution, StaysAccurateAndInRangeForFarEntrants) {
  // Entrants 0 and n-1 lie far out, so at most points F or G of one of them is
  // tiny; the recursion must still return the others' law.
  const field f = wide(12, 201, 3);
  const std::size_t n = f.n();
  const auto t = tabulate_normal_field(f.mu, f.sd, f.lo, f.h(), f.points, false);
  std::vector<double> q(n), cdf(n, 0.0);
  double worst = 0.0;
  for (std::uint64_t r = 0; r < f.points; ++r) {
    std::copy(t.cdf_row(r), t.cdf_row(r) + n, cdf.begin());
    for (std::size_t i = 0; i < n; ++i) {
      remove_entrant(t.count_row(r), n, cdf[i], q.data());
      const auto law = others_law(cdf, i);
      for (std::size_t m = 0; m < n; ++m) {
        ASSERT_TRUE(q[m] >= 0.0 && q[m] <= 1.0) << q[m];
        worst = std::max(worst, std::fabs(q[m] - static_cast<double>(law[m])));
      }
      for (std::uint64_t k = 1; k < n; ++k) {
        const double tail = topk_tail(t.count_row(r), n, cdf[i], k);
        long double exact = 0.0L;
        for (std::size_t m = 0; m < k; ++m) exact += law[m];
        ASSERT_TRUE(tail >= 0.0 && tail <= 1.0);
        worst = std::max(worst, std::fabs(tail - static_cast<double>(exact)));
      }
    }
  }
  EXPECT_LT(worst, 1e-13);
}

TEST(Deconvolution, LongshotTailsKeepTheirRelativeAccuracy) {
  // Against the others' law convolved from the same CDF values and their
  // complements 1 - F as the count table forms them: every tail down to
  // 1e-300, forwards, backwards while 1 - t is kept and summed from below.
  // A longshot's tail taken as 1 - t keeps only rounding where it is tiny.
  double worst = 0.0, worst_plain = 0.0;
  for (unsigned seed : {3u, 5u, 8u}) {
    const field f = wide(12, 401, seed);
    const std::size_t n = f.n();
    const auto t = tabulate_normal_field(f.mu, f.sd, f.lo, f.h(), f.points, false);
    for (std::uint64_t r = 0; r < f.points; ++r) {
      const double* cdf = t.cdf_row(r);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<long double> law{1.0L};
        for (std::size_t j = 0; j < n; ++j) {
          if (j == i) continue;
          const long double F = cdf[j], G = 1.0 - cdf[j];
          std::vector<long double> next(law.size() + 1, 0.0L);
          for (std::size_t m = 0; m < law.size(); ++m) {
            next[m] += law[m] * G;
            next[m + 1] += law[m] * F;
          }
          law = next;
        }
        long double exact = 0.0L;
        for (std::uint64_t k = 1; k < n; ++k) {
          exact += law[k - 1];
          if (exact < 1e-300L) continue;
          const double tail = topk_tail(t.count_row(r), n, cdf[i], k, true);
          const double plain = topk_tail(t.count_row(r), n, cdf[i], k, false);
          worst = std::max(worst, static_cast<double>(std::fabs(tail / exact - 1.0L)));
          worst_plain = std::max(worst_plain, static_cast<double>(std::fabs(plain / exact - 1.0L)));
        }
      }
    }
  }
  EXPECT_LT(worst, 1e-14);
  EXPECT_GT(worst_plain, 1.0);
}

TEST(TopK, MembershipsAndRankMarginalsMatchTheOthersCountLaw) {
  const field f = seven();
  const std::size_t n = f.n();
  const double h = f.h();
  // Reference: h sum_r pdf_i(x_r) * law_i(x_r)[m], the law convolved directly.
  std::vector<long double> ranks(n * n, 0.0L);
  std::vector<double> cdf, pdf;
  for (std::uint64_t r = 0; r < f.points; ++r) {
    point_values(f, r, cdf, pdf);
    for (std::size_t i = 0; i < n; ++i) {
      const auto law = others_law(cdf, i);
      for (std::size_t m = 0; m < n; ++m) ranks[i * n + m] += law[m] * pdf[i];
    }
  }
  const auto table = rank_marginals_kernel(f.mu, f.sd, f.lo, f.hi, f.points);
  for (std::size_t c = 0; c < n * n; ++c) EXPECT_NEAR(table[c], static_cast<double>(ranks[c] * h), 1e-13);
  for (std::uint64_t k = 1; k < n; ++k) {
    const auto q = top_k_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      long double ref = 0.0L;
      for (std::size_t m = 0; m < k; ++m) ref += ranks[i * n + m];
      EXPECT_NEAR(q[i], static_cast<double>(ref * h), 1e-13) << k << " " << i;
      sum += q[i];
    }
    EXPECT_NEAR(sum, static_cast<double>(k), 1e-9);
  }
}

TEST(TopK, SerialAndParallelRunsGiveTheSameBits) {
  // 70 entrants: more than one entrant block, partial lane groups; both ends.
  const field f = wide(70, 45, 5);
  const std::size_t n = f.n();
  for (std::uint64_t k : {0ull, 1ull, 23ull, 69ull, 70ull, 75ull}) {
    EXPECT_TRUE(same_bits(top_k_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points, always_serial),
                          top_k_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points, always_parallel)));
    const auto s1 = top_k_slopes_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points, always_serial);
    const auto s2 = top_k_slopes_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points, always_parallel);
    EXPECT_TRUE(same_bits(s1.memberships, s2.memberships) && same_bits(s1.slopes, s2.slopes));
    EXPECT_TRUE(same_bits(s1.memberships, top_k_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points)));
  }
  EXPECT_TRUE(same_bits(rank_marginals_kernel(f.mu, f.sd, f.lo, f.hi, f.points, always_serial),
                        rank_marginals_kernel(f.mu, f.sd, f.lo, f.hi, f.points, always_parallel)));
  for (std::uint64_t r : {1ull, 2ull, 35ull, 70ull}) {
    const auto a = rank_jacobian_kernel(f.mu, f.sd, r, f.lo, f.hi, f.points, always_serial);
    const auto b = rank_jacobian_kernel(f.mu, f.sd, r, f.lo, f.hi, f.points, always_parallel);
    EXPECT_TRUE(same_bits(a.marginals, b.marginals) && same_bits(a.jacobian, b.jacobian)) << r;
  }
  for (std::uint64_t k : {0ull, 1ull, 30ull, 69ull, 70ull}) {
    const auto a = top_k_jacobians_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points, always_serial);
    const auto b = top_k_jacobians_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points, always_parallel);
    EXPECT_TRUE(same_bits(a.dmu, b.dmu) && same_bits(a.dsd, b.dsd)) << k;
  }
  // Rank marginals of the Jacobian kernel are a column of the rank table.
  const auto table = rank_marginals_kernel(f.mu, f.sd, f.lo, f.hi, f.points);
  const auto third = rank_jacobian_kernel(f.mu, f.sd, 3, f.lo, f.hi, f.points);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(third.marginals[i], table[i * n + 2]);
}

TEST(TopK, JacobiansMatchTheirLatticeSumsInExtendedPrecision) {
  // The lattice sums of both Jacobians (the mu diagonal is minus its row's sum) in long
  // double, each pair's count law convolved from the table's F and 1 - F with no
  // deconvolution: the kernel's rounding alone is measured, relative to the sum of the
  // terms' magnitudes. Entrants far out on both sides make F or 1 - F tiny at most points,
  // where a removal by division keeps only absolute accuracy; k past the middle counts from
  // above. Entries below 1e-150 underflow in the products and are checked absolutely. With an
  // L2 of 2 MiB the field of 24 takes its lattice in two stretches of blocks (the laws of 24
  // entrants cut after 12 terms fill one stretch with 27 blocks of eight points), with 64 KiB
  // in stretches of one block each.
  struct jacobian_case {
    field f;
    std::vector<std::uint64_t> ks;
  };
  std::vector<jacobian_case> cases;
  for (const field& f : {seven(), wide(12, 401, 3)}) {
    const std::uint64_t n = f.n();
    cases.push_back({f, {1, 3, n / 2, n - 2, n - 1}});
  }
  cases.push_back({wide(24, 401, 5), {12}});
  for (const auto& [f, ks] : cases) {
    const std::size_t n = f.n();
    const auto t = tabulate_normal_field(f.mu, f.sd, f.lo, f.h(), f.points, false);
    for (std::uint64_t k : ks) {
      std::vector<long double> sum_mu(n * n, 0.0L), sum_sd(n * n, 0.0L), abs_mu(n * n, 0.0L), abs_sd(n * n, 0.0L);
      std::vector<long double> G(n);
      for (std::uint64_t r = 0; r < f.points; ++r) {
        const double *F = t.cdf_row(r), *pdf = t.pdf_row(r), *z = t.z_row(r);
        for (std::size_t j = 0; j < n; ++j) G[j] = 1.0 - F[j];
        const auto law_without = [&](std::size_t a, std::size_t b) {
          std::vector<long double> law{1.0L};
          for (std::size_t j = 0; j < n; ++j) {
            if (j == a || j == b) continue;
            std::vector<long double> next(law.size() + 1, 0.0L);
            for (std::size_t m = 0; m < law.size(); ++m) {
              next[m] += law[m] * G[j];
              next[m + 1] += law[m] * F[j];
            }
            law = next;
          }
          return law;
        };
        for (std::size_t i = 0; i < n; ++i) {
          const auto own = law_without(i, SIZE_MAX);
          long double T = 0.0L;
          for (std::size_t m = 0; m < k; ++m) T += own[m];
          const long double term = T * (static_cast<long double>(z[i]) * z[i] - 1.0L) * pdf[i] / f.sd[i];
          sum_sd[i * n + i] += term;
          abs_sd[i * n + i] += std::fabs(term);
          for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const long double w = law_without(i, j)[k - 1] * pdf[i] * pdf[j];
            sum_mu[i * n + j] += w;
            abs_mu[i * n + j] += w;
            sum_sd[i * n + j] += w * z[j];
            abs_sd[i * n + j] += std::fabs(w * z[j]);
          }
        }
      }
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          if (j != i) {
            sum_mu[i * n + i] -= sum_mu[i * n + j];
            abs_mu[i * n + i] += abs_mu[i * n + j];
          }
      for (const auto& [threshold, l2] : {std::pair{always_serial, std::size_t{2} << 20},
                                          std::pair{always_parallel, std::size_t{2} << 20},
                                          std::pair{always_serial, std::size_t{64} << 10}}) {
        const std::size_t before = use_l2_bytes(l2);
        const auto J = top_k_jacobians_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points, threshold);
        use_l2_bytes(before);
        for (std::size_t c = 0; c < n * n; ++c) {
          const auto allowed = [&](long double scale) {
            return 1e-14L * scale * f.h() + (scale * f.h() < 1e-150L ? 1e-280L : 0.0L);
          };
          EXPECT_LE(std::fabs(J.dmu[c] - sum_mu[c] * f.h()), allowed(abs_mu[c])) << n << " " << k << " " << c;
          EXPECT_LE(std::fabs(J.dsd[c] - sum_sd[c] * f.h()), allowed(abs_sd[c])) << n << " " << k << " " << c;
        }
      }
    }
  }
}

TEST(TopK, JacobiansAgreeAcrossSecondLevelCacheSizes) {
  // The L2 size sets the stretches of blocks whose sums are added to each entry: results move by
  // roundings only, at every size from one block per stretch to the whole lattice in one;
  // relative to the largest entry off the sd diagonal, and on it (a sum of T (z^2 - 1) f / sd,
  // which cancels) relative to 1 / sd, a bound of its terms' magnitudes summed. Both ends of
  // k, counting from below and from above.
  for (std::size_t n : {16u, 40u}) {
    const field f = wide(n, 601, 11);
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{n / 2}, std::uint64_t{n - 2}}) {
      const std::size_t before = use_l2_bytes(std::size_t{1} << 30);  // one stretch
      const auto whole = top_k_jacobians_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points);
      double largest_mu = 0.0, largest_sd = 0.0;
      for (std::size_t c = 0; c < n * n; ++c) {
        largest_mu = std::max(largest_mu, std::fabs(whole.dmu[c]));
        if (c % (n + 1) != 0) largest_sd = std::max(largest_sd, std::fabs(whole.dsd[c]));
      }
      for (std::size_t l2 : {std::size_t{16} << 10, std::size_t{256} << 10, std::size_t{512} << 10,
                             std::size_t{2} << 20}) {
        use_l2_bytes(l2);
        const auto J = top_k_jacobians_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points);
        for (std::size_t c = 0; c < n * n; ++c) {
          EXPECT_NEAR(J.dmu[c], whole.dmu[c], 1e-14 * largest_mu) << n << " " << k << " " << l2 << " " << c;
          const double scale = c % (n + 1) == 0 ? 1.0 / f.sd[c / n] : largest_sd;
          EXPECT_NEAR(J.dsd[c], whole.dsd[c], 1e-14 * scale) << n << " " << k << " " << l2 << " " << c;
        }
      }
      use_l2_bytes(before);
    }
  }
}

TEST(TopK, ConstantTailsOutsideOneToNMinusOne) {
  const field f = seven();
  const std::size_t n = f.n();
  const auto t = tabulate_normal_field(f.mu, f.sd, f.lo, f.h(), f.points, false);
  std::vector<double> mass(n, 0.0), slope(n, 0.0);
  for (std::uint64_t r = 0; r < f.points; ++r)
    for (std::size_t i = 0; i < n; ++i) {
      mass[i] += t.pdf_row(r)[i];
      slope[i] += t.pdf_row(r)[i] * t.z_row(r)[i] / f.sd[i];
    }
  for (std::uint64_t k : {std::uint64_t{n}, std::uint64_t{n + 3}, ~std::uint64_t{0}}) {
    const auto s = top_k_slopes_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(s.memberships[i], mass[i] * f.h(), 1e-14);
      EXPECT_NEAR(s.slopes[i], slope[i] * f.h(), 1e-13);
    }
  }
  const auto zero = top_k_slopes_kernel(f.mu, f.sd, 0, f.lo, f.hi, f.points);
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(zero.memberships[i] == 0.0 && zero.slopes[i] == 0.0);
  // The Jacobians of the constant tails: no rival term, mu rows all zero, the
  // sd diagonal the derivative of the lattice mass (tail 1) or 0 (tail 0).
  for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{n}}) {
    const auto J = top_k_jacobians_kernel(f.mu, f.sd, k, f.lo, f.hi, f.points);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_EQ(J.dmu[i * n + j], 0.0);
        if (i != j || k == 0) {
          EXPECT_EQ(J.dsd[i * n + j], 0.0);
        } else {
          EXPECT_NEAR(J.dsd[i * n + j], 0.0, 1e-9);  // d(mass)/d sd vanishes on a covering window
        }
      }
  }
}

TEST(TopK, FailuresAndEmptyLattices) {
  const field f = seven();
  const std::size_t n = f.n();
  const std::vector<double> none, short_sd(f.sd.begin(), f.sd.end() - 1);
  auto fails = [](auto&& call, const char* needle) {
    try {
      call();
      ADD_FAILURE() << "no failure, expected " << needle;
    } catch (const internal_failure& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  };
  for (const auto* bad_sd : {&short_sd}) {
    fails([&] { top_k_kernel(f.mu, *bad_sd, 2, f.lo, f.hi, 11); }, "'sd'");
    fails([&] { top_k_slopes_kernel(f.mu, *bad_sd, 2, f.lo, f.hi, 11); }, "'sd'");
    fails([&] { rank_marginals_kernel(f.mu, *bad_sd, f.lo, f.hi, 11); }, "'sd'");
    fails([&] { rank_jacobian_kernel(f.mu, *bad_sd, 1, f.lo, f.hi, 11); }, "'sd'");
    fails([&] { top_k_jacobians_kernel(f.mu, *bad_sd, 1, f.lo, f.hi, 11); }, "'sd'");
    fails([&] { top_k_window_kernel(f.mu, *bad_sd, 1, 1e-12, 2.0); }, "'sd'");
  }
  fails([&] { top_k_kernel(none, none, 1, f.lo, f.hi, 0); }, "empty");
  fails([&] { top_k_window_kernel(none, f.sd, 1, 1e-12, 2.0); }, "empty");
  fails([&] { rank_marginals_kernel(none, f.sd, f.lo, f.hi, 11); }, "empty");
  for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{n + 1}})
    fails([&] { rank_jacobian_kernel(f.mu, f.sd, r, f.lo, f.hi, 1); }, "outside 1 .. 7");
  fails([&] { top_k_jacobians_kernel(f.mu, f.sd, n + 1, f.lo, f.hi, 1); }, "exceeds");

  // Without lattice points nothing is read: zeros for any k or r.
  for (std::uint64_t kr : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{n + 9}}) {
    for (double v : top_k_kernel(f.mu, f.sd, kr, f.lo, f.hi, 0)) EXPECT_EQ(v, 0.0);
    const auto R = rank_jacobian_kernel(f.mu, f.sd, kr, f.lo, f.hi, 0);
    const auto J = top_k_jacobians_kernel(f.mu, f.sd, kr, f.lo, f.hi, 0);
    for (std::size_t c = 0; c < n * n; ++c) EXPECT_TRUE(R.jacobian[c] == 0.0 && J.dmu[c] == 0.0 && J.dsd[c] == 0.0);
    for (double v : R.marginals) EXPECT_EQ(v, 0.0);
  }
  for (double v : rank_marginals_kernel(f.mu, f.sd, f.lo, f.hi, 0)) EXPECT_EQ(v, 0.0);
  // One point: infinite spacing, NaN lattice point, NaN memberships.
  for (double v : top_k_kernel(f.mu, f.sd, 2, f.lo, f.hi, 1)) EXPECT_TRUE(std::isnan(v));
}

TEST(TopKWindow, EdgesSitWhereTheExpectedCountReachesItsLevels) {
  // One entrant: lo where Phi = delta, hi where Phi = 1 - 0.0001 (the cap).
  const std::vector<double> mu{0.5}, sd{2.0};
  const window w = top_k_window_kernel(mu, sd, 1, 1e-12, 0.0);
  EXPECT_NEAR(0.5 * std::erfc(-((w.lo - 0.5) / 2.0) / std::sqrt(2.0)), 1e-12, 1e-20);
  EXPECT_NEAR(0.5 * std::erfc(-((w.hi - 0.5) / 2.0) / std::sqrt(2.0)), 1.0 - 1e-4, 1e-13);
  const window padded = top_k_window_kernel(mu, sd, 1, 1e-12, 2.0);
  EXPECT_EQ(padded.lo, w.lo - 4.0);
  EXPECT_EQ(padded.hi, 4.0 + w.hi);

  const field f = wide(30, 1, 9);
  // With delta = 1e-3 neither upper level is capped at n - 0.0001.
  const window k2 = top_k_window_kernel(f.mu, f.sd, 2, 1e-3, 2.0);
  const window k5 = top_k_window_kernel(f.mu, f.sd, 5, 1e-3, 2.0);
  EXPECT_EQ(k2.lo, k5.lo);
  EXPECT_GT(k5.hi, k2.hi + 0.1);
  // Surplus sd entries enter the scale (the margin) but not the count.
  std::vector<double> more_sd = f.sd;
  more_sd.push_back(5.0);
  const window wider = top_k_window_kernel(f.mu, more_sd, 2, 1e-12, 0.0);
  const window plain = top_k_window_kernel(f.mu, f.sd, 2, 1e-12, 0.0);
  EXPECT_NEAR(wider.lo, plain.lo, 1e-9);
  EXPECT_NEAR(wider.hi, plain.hi, 1e-9);
  EXPECT_EQ(top_k_window_kernel(f.mu, more_sd, 2, 1e-12, 1.0).lo, wider.lo - 5.0);
}


