// Classic single-density model: shifted tables, the field and the prices
// against brute-force enumeration of independent discrete entrants, the
// routing of offsets to shifts, the offset lookup and the calibration rounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "classic/calibrate.hpp"
#include "classic/classic_field.hpp"
#include "classic/state_prices.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

using namespace podium;

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<double> shifted(const std::vector<double>& a, std::int64_t k) {
  std::vector<double> out(a.size());
  shift_whole(a, k, out);
  return out;
}

std::vector<double> masses(const std::vector<double>& table) {
  std::vector<double> p(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) p[i] = table[i] - (i ? table[i - 1] : 0.0);
  return p;
}

// A normalised density on `cells` cells with `empty_ends` zero cells at each
// end (so whole shifts up to that size keep all mass on the table).
std::vector<double> random_density(std::size_t cells, std::size_t empty_ends, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.2, 1.0);
  std::vector<double> d(cells, 0.0);
  double total = 0;
  for (std::size_t i = empty_ends; i + empty_ends < cells; ++i) total += d[i] = u(rng);
  for (double& x : d) x /= total;
  return d;
}

// Independent entrants with masses m[j][0 .. L-1] on the cells and the rest of
// their mass after the last cell. For each entrant, by enumerating the other
// entrants' cells: the exact expected share of the win (ties in the lowest
// cell split equally) and the share with the tie split by one plus the
// expected number of others in the cell (the quantity the model defines).
struct enumerated {
  std::vector<double> exact_share, expected_count_share;
  std::vector<double> field_cdf, field_tie_count;
};

enumerated enumerate(const std::vector<std::vector<double>>& m) {
  const std::size_t n = m.size(), cells = m[0].size(), states = cells + 1;  // last state: off the table
  auto state_mass = [&](std::size_t j, std::size_t s) {
    if (s < cells) return m[j][s];
    double on = 0;
    for (double x : m[j]) on += x;
    return 1 - on;
  };
  enumerated out;
  // The whole field: P(best = i) and E[count at i; best = i].
  {
    std::vector<double> best(cells, 0.0), count(cells, 0.0);
    std::vector<std::size_t> cell(n, 0);
    for (;;) {
      double w = 1;
      std::size_t low = cells, at_low = 0;
      for (std::size_t j = 0; j < n; ++j) {
        w *= state_mass(j, cell[j]);
        if (cell[j] < low) low = cell[j], at_low = 0;
        if (cell[j] == low) ++at_low;
      }
      if (low < cells) best[low] += w, count[low] += w * static_cast<double>(at_low);
      std::size_t k = 0;
      while (k < n && ++cell[k] == states) cell[k++] = 0;
      if (k == n) break;
    }
    double running = 0;
    for (std::size_t i = 0; i < cells; ++i) {
      running += best[i];
      out.field_cdf.push_back(running);
      out.field_tie_count.push_back(best[i] > 0 ? count[i] / best[i] : nan_value);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> best(cells + 1, 0.0), count(cells, 0.0), split(cells, 0.0);
    std::vector<std::size_t> cell(n, 0);
    for (;;) {
      double w = 1;
      std::size_t low = cells, at_low = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (k == j) continue;
        w *= state_mass(k, cell[k]);
        if (cell[k] < low) low = cell[k], at_low = 0;
        if (cell[k] == low) ++at_low;
      }
      best[low] += w;
      if (low < cells) count[low] += w * static_cast<double>(at_low), split[low] += w / (1.0 + at_low);
      std::size_t k = 0;
      while (k < n && (k == j || ++cell[k] == states)) {
        if (k != j) cell[k] = 0;
        ++k;
      }
      if (k == n) break;
    }
    double exact = 0, model = 0, later = 1;
    for (std::size_t i = 0; i < cells; ++i) {
      later -= best[i];  // P(others' best after cell i)
      exact += m[j][i] * (split[i] + later);
      model += m[j][i] * ((best[i] > 0 ? best[i] / (1 + count[i] / best[i]) : 0) + later);
    }
    out.exact_share.push_back(exact);
    out.expected_count_share.push_back(model);
  }
  return out;
}

TEST(ClassicTables, BaseCdfAndHalfWidth) {
  EXPECT_EQ(base_cdf(std::vector<double>{0.5, 0.25, -0.125}), (std::vector<double>{0.5, 0.75, 0.625}));
  EXPECT_TRUE(base_cdf(std::vector<double>{}).empty());
  const std::pair<std::size_t, std::uint64_t> widths[] = {{1, 0}, {2, 0}, {3, 1}, {6, 2}, {7, 3}, {1001, 500}};
  for (auto [cells, h] : widths) EXPECT_EQ(half_width(cells), h) << cells;
}

TEST(ClassicTables, ShiftWholeMovesADistributionFunction) {
  const std::vector<double> a{0.1, 0.3, 0.6, 0.8, 1.0};
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::int64_t, std::vector<double>> cases[] = {
      {0, {0.1, 0.3, 0.6, 0.8, 1.0}},  {2, {0, 0, 0.1, 0.3, 0.6}},   {-2, {0.6, 0.8, 1.0, 1.0, 1.0}},
      {4, {0, 0, 0, 0, 0.1}},          {9, {0, 0, 0, 0, 0.1}},       {-4, {1.0, 1.0, 1.0, 1.0, 1.0}},
      {big, {0, 0, 0, 0, 0.1}},        {small, {1, 1, 1, 1, 1}}};
  for (const auto& [k, expected] : cases) EXPECT_EQ(shifted(a, k), expected) << k;
  EXPECT_EQ(shifted({0.7}, 3), std::vector<double>{0.7});
  EXPECT_THROW(shifted({}, 0), internal_failure);
}

TEST(ClassicTables, ShiftFractionalWindowAndClampedBranches) {
  const std::vector<double> f = base_cdf(random_density(13, 0, 3));  // h = 6, window (-4, 4)
  const std::uint64_t h = half_width(f.size());
  auto shift = [&](double x) {
    std::vector<double> out(f.size()), spare(f.size());
    shift_fractional(f, x, h, out, spare);
    return out;
  };
  auto blend = [&](std::int64_t upper, double t, std::int64_t lower) {
    std::vector<double> hi = shifted(f, upper), lo = shifted(f, lower), out(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) out[i] = t * hi[i] + (1 - t) * lo[i];
    return out;
  };
  EXPECT_EQ(shift(2.25), blend(3, 0.25, 2));
  EXPECT_EQ(shift(-3.5), blend(-3, 0.5, -4));
  EXPECT_EQ(shift(3.0), shifted(f, 3));
  // At or above h - 2 the table is held at h - 2; at or below 2 - h, and for
  // NaN, at 2 - h.
  for (double x : {4.0, 4.5, 1e300, inf}) EXPECT_EQ(shift(x), shifted(f, 4)) << x;
  for (double x : {-4.0, -4.5, -inf, nan_value}) EXPECT_EQ(shift(x), shifted(f, -4)) << x;
  // With L <= 6 the window is empty: every offset takes a clamped branch.
  const std::vector<double> f6(f.begin(), f.begin() + 6);
  std::vector<double> out(6), spare(6);
  shift_fractional(f6, 0.5, half_width(6), out, spare);
  EXPECT_EQ(out, f6);  // h - 2 = 0
  shift_fractional(f6, -0.5, half_width(6), out, spare);
  EXPECT_EQ(out, f6);  // 2 - h = 0
  // h = 1: the upper clamp h - 2 = -1 lies below the lower one 2 - h = 1;
  // everything from -1 up takes the first.
  const std::vector<double> f3(f.begin(), f.begin() + 3);
  std::vector<double> out3(3), spare3(3);
  for (double x : {0.5, -0.5, -1.0}) {
    shift_fractional(f3, x, half_width(3), out3, spare3);
    EXPECT_EQ(out3, shifted(f3, -1)) << x;
  }
  shift_fractional(f3, -1.5, half_width(3), out3, spare3);
  EXPECT_EQ(out3, shifted(f3, 1));
}

struct brute_case {
  std::size_t cells, empty_ends;
  std::vector<double> offsets;
};

// Whole offsets inside the window: the field and the prices against the
// exact enumeration. With two entrants a tie involves one other entrant, so
// the expected-count split is the exact split; with more, the model divides by
// one plus the expected count of others, and the exact share differs from it
// by the spread of that count. The densities carry 0.9 in all: an entrant's
// own survival never vanishes, so dividing it out of the field's survival
// recovers the others' table up to the guards. (Where it does vanish, in the
// last cell of a normalised density, the guards decide the others' table.)
TEST(ClassicPrices, AgreeWithEnumerationOfIndependentEntrants) {
  const brute_case cases[] = {
      {9, 2, {0, 1}},         {9, 0, {2, -2}},        {13, 3, {-3, 0, 3}},   {13, 0, {1, 1, -1}},
      {11, 2, {0, 0, 1, -2}}, {13, 1, {3, -1, 2, 0}}, {8, 0, {1, 0}},        {10, 0, {-2, 2, 0}}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    std::vector<double> density = random_density(c.cells, c.empty_ends, ++seed);
    for (double& x : density) x *= 0.9;
    const std::vector<double> f = base_cdf(density);
    std::vector<std::vector<double>> m;
    for (double x : c.offsets) m.push_back(masses(shifted(f, static_cast<std::int64_t>(x))));
    const enumerated e = enumerate(m);

    const classic_field field = build_classic_field(f, half_width(f.size()), c.offsets);
    for (std::size_t i = 0; i < c.cells; ++i) {
      EXPECT_NEAR(field.cdf[i], e.field_cdf[i], 1e-15) << c.cells << " " << i;
      if (!std::isnan(e.field_tie_count[i]) && e.field_cdf[i] - (i ? e.field_cdf[i - 1] : 0) > 1e-9) {
        EXPECT_NEAR(field.tie_count[i], e.field_tie_count[i], 1e-8) << c.cells << " " << i;
      }
    }
    const std::vector<double> prices = classic_state_prices_kernel(density, c.offsets);
    ASSERT_EQ(prices.size(), c.offsets.size());
    for (std::size_t j = 0; j < prices.size(); ++j) {
      EXPECT_NEAR(prices[j], e.expected_count_share[j], 5e-6) << seed << " entrant " << j;
      EXPECT_NEAR(prices[j], e.exact_share[j], c.offsets.size() == 2 ? 5e-6 : 0.005) << seed << " entrant " << j;
    }
  }
}

TEST(ClassicPrices, OneEntrantTakesItsMassTiesSplitEqually) {
  // Mass well inside the table, so whole shifts up to 10 cells keep all of
  // it; the entrant's own table is the field, and the others' table is zero
  // up to the guards.
  const std::vector<double> density = random_density(41, 10, 7);
  for (double scale : {1.0, 0.5}) {
    std::vector<double> scaled = density;
    for (double& x : scaled) x *= scale;  // used as given, never normalised
    for (double x : {0.0, 3.0, -2.0, 9.0}) {
      const auto p = classic_state_prices_kernel(scaled, std::vector<double>{x});
      EXPECT_NEAR(p[0], scale, 1e-5) << scale << " " << x;
    }
  }
  const auto equal = classic_state_prices_kernel(density, std::vector<double>{1.5, -0.5, 1.5});
  EXPECT_EQ(equal[0], equal[2]);
  // One cell carries all the mass: n entrants at the same whole offset share it.
  std::vector<double> spike(15, 0.0);
  spike[7] = 1.0;
  for (std::size_t n : {2u, 3u, 5u}) {
    const auto p = classic_state_prices_kernel(spike, std::vector<double>(n, 1.0));
    for (double x : p) EXPECT_NEAR(x, 1.0 / static_cast<double>(n), 1e-6) << n;
  }
}

// Which shifts the field and the price use for each kind of offset. A list of
// (shift, weight) pairs: one pair is that shift alone; two are the blend
// w0 * first + w1 * second (of tables in the field, of prices in the price).
struct routing_case {
  double x;
  std::vector<std::pair<std::int64_t, double>> field, price;
};

TEST(ClassicPrices, OffsetsRouteToTheirShifts) {
  const std::vector<double> density = random_density(15, 0, 11);  // h = 7, window (-5, 5)
  const std::vector<double> f = base_cdf(density);
  const double x_nan = nan_value;
  const routing_case cases[] = {
      {2.0, {{2, 1}}, {{2, 1}}},
      {12.0, {{5, 1}}, {{12, 1}}},                      // whole beyond the window: priced at its own shift
      {inf, {{5, 1}}, {{14, 1}}},                       // +inf is whole: clamped to L - 1 in the price
      {-inf, {{-5, 1}}, {{-14, 1}}},
      {x_nan, {{-5, 1}}, {{-5, 1.0}, {-6, 0.0}}},       // NaN lies below the window
      {1.25, {{2, 0.25}, {1, 0.75}}, {{2, 0.25}, {1, 0.75}}},
      {-4.75, {{-4, 0.25}, {-5, 0.75}}, {{-4, 0.25}, {-5, 0.75}}},
      {6.5, {{5, 1}}, {{6, 0.0}, {5, 1.0}}},
      {-7.5, {{-5, 1}}, {{-5, 1.0}, {-6, 0.0}}},
      {5.0, {{5, 1}}, {{5, 1}}}};
  const routing_case others[] = {{0.0, {{0, 1}}, {}}, {-1.0, {{-1, 1}}, {}}};
  auto table_of = [&](const std::vector<std::pair<std::int64_t, double>>& rule) {
    std::vector<double> t = shifted(f, rule[0].first);
    if (rule.size() == 2) {
      const std::vector<double> second = shifted(f, rule[1].first);
      for (std::size_t i = 0; i < t.size(); ++i) t[i] = rule[0].second * t[i] + rule[1].second * second[i];
    }
    return t;
  };
  for (const auto& c : cases) {
    // The entrant under test sits between two ordinary entrants.
    classic_field field = start_classic_field(table_of(others[0].field));
    std::vector<double> scratch(f.size());
    add_to_classic_field(field, table_of(c.field), scratch);
    add_to_classic_field(field, table_of(others[1].field), scratch);
    price_scratch s(f.size());
    double expected = 0;
    for (std::size_t r = 0; r < c.price.size(); ++r) {
      const double p = price_against_field(shifted(f, c.price[r].first), field, s);
      expected = r == 0 ? c.price[r].second * p : expected + c.price[r].second * p;
    }
    const auto prices = classic_state_prices_kernel(density, std::vector<double>{0.0, c.x, -1.0});
    EXPECT_DOUBLE_EQ(prices[1], expected) << c.x;
    EXPECT_EQ(price_at_offset(f, half_width(f.size()), c.x, field, s), prices[1]) << c.x;
  }
  // L <= 6: nothing is interpolated; only whole offsets keep their own shift.
  const std::vector<double> short_density{0.1, 0.2, 0.3, 0.2, 0.15, 0.05};
  const auto p = classic_state_prices_kernel(short_density, std::vector<double>{0.5, 0.0});
  EXPECT_DOUBLE_EQ(p[0], p[1]);  // 0.5 is held at shift h - 2 = 0 in the field and in its price
}

TEST(ClassicPrices, SameForAnyThreadCount) {
  const std::vector<double> density = random_density(301, 0, 5);
  std::vector<double> offsets;
  for (int j = 0; j < 13; ++j) offsets.push_back(0.37 * j - 2.1);
  std::vector<std::vector<double>> results;
  for (std::size_t threads : {1u, 2u, 5u}) {
    auto pool = build_pool(threads);
    struct ctx_t {
      const std::vector<double>* density;
      const std::vector<double>* offsets;
      std::vector<double> out;
    } ctx{&density, &offsets, {}};
    run_in_pool(*pool, [](void* c) {
      auto* x = static_cast<ctx_t*>(c);
      x->out = classic_state_prices_kernel(*x->density, *x->offsets);
    }, &ctx);
    results.push_back(ctx.out);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(ClassicPrices, FailuresBeforeAnyRead) {
  const std::vector<double> none, one{1.0}, d{0.5, 0.5};
  EXPECT_THROW(classic_state_prices_kernel(d, none), internal_failure);
  EXPECT_THROW(classic_state_prices_kernel(none, one), internal_failure);
  EXPECT_THROW(classic_state_prices_kernel(none, none), internal_failure);
}

struct lookup_case {
  double p, expected;
};

TEST(ClassicCalibration, OffsetLookup) {
  const std::vector<double> samples{5, 4, 3, 2, 1, 0};
  const std::vector<double> table{0.1, 0.2, 0.2, 0.4, 0.5, 0.6};
  const lookup_case cases[] = {
      {0.05, 5}, {0.1, 5}, {-inf, 5}, {0.6, 0}, {0.7, 0}, {inf, 0},
      {nan_value, 0},      // a NaN target takes the last sample
      {0.15, 4.5},         // one entry at or below: between samples 0 and 1
      {0.2, 3},            // past the tie: the left end of the next segment
      {0.3, 2.5}, {0.45, 1.5}, {0.55, 0.5}};
  for (const auto& c : cases) EXPECT_NEAR(implied_offset_lookup(c.p, table, samples), c.expected, 1e-14) << c.p;
  // Every entry consulted is inside the table, even with NaN prices in it.
  const std::vector<double> nan_first{nan_value, 0.2, 0.4};
  const std::vector<double> s3{2, 1, 0};
  EXPECT_EQ(implied_offset_lookup(0.1, nan_first, s3), 2);
  EXPECT_DOUBLE_EQ(implied_offset_lookup(0.3, nan_first, s3), 0.5);
  EXPECT_EQ(implied_offset_lookup(nan_value, nan_first, s3), 0);
  const std::vector<double> nan_last{0.1, 0.3, nan_value};
  EXPECT_TRUE(std::isnan(implied_offset_lookup(0.5, nan_last, s3)));  // interpolates towards NaN
  EXPECT_DOUBLE_EQ(implied_offset_lookup(0.2, nan_last, s3), 1.5);
  // One sample: every target gives it.
  for (double p : {-1.0, 0.3, 2.0, nan_value})
    EXPECT_EQ(implied_offset_lookup(p, std::vector<double>{0.3}, std::vector<double>{7.0}), 7.0) << p;
  EXPECT_THROW(implied_offset_lookup(0.1, std::vector<double>{}, std::vector<double>{}), internal_failure);
  EXPECT_THROW(implied_offset_lookup(0.1, table, s3), internal_failure);
}

TEST(ClassicCalibration, RecoversOffsetsThatProducedThePrices) {
  // A discretised normal over 401 cells, sd 40 cells.
  std::vector<double> density(401);
  for (std::size_t i = 0; i < density.size(); ++i) {
    const double z = (static_cast<double>(i) - 200.0) / 40.0;
    density[i] = std::exp(-0.5 * z * z) / (40.0 * std::sqrt(2 * std::acos(-1.0)));
  }
  const std::vector<double> truth{-6.0, -2.0, 0.0, 3.0, 8.0};
  const std::vector<double> prices = classic_state_prices_kernel(density, truth);
  std::vector<double> samples;
  for (int k = 40; k >= -40; --k) samples.push_back(0.5 * k);  // largest offset first
  // Started from the truth, the table built against the true field holds
  // each target at its own sample: the truth is a fixed point.
  EXPECT_EQ(classic_calibrate_kernel(density, prices, samples, truth, 3), truth);
  // Moving every entrant by the same amount leaves the prices unchanged while
  // the mass stays on the table, so from another start the rounds find the
  // truth up to a common shift, to the accuracy of linear interpolation
  // between samples 0.5 apart.
  const std::vector<double> guess(truth.size(), 0.0);
  const auto got = classic_calibrate_kernel(density, prices, samples, guess, 8);
  for (std::size_t j = 1; j < truth.size(); ++j) EXPECT_NEAR(got[j] - got[0], truth[j] - truth[0], 0.01) << j;
  EXPECT_NEAR(got[0], truth[0], 1.0);
  EXPECT_EQ(classic_calibrate_kernel(density, prices, samples, guess, 0), prices);
}

TEST(ClassicCalibration, FailuresBeforeAnyRead) {
  const std::vector<double> none, d{0.2, 0.3, 0.5}, two{0.4, 0.6}, s{1, 0};
  EXPECT_THROW(classic_calibrate_kernel(d, two, s, none, 1), internal_failure);    // no first field
  EXPECT_THROW(classic_calibrate_kernel(d, none, s, two, 2), internal_failure);    // no later field
  EXPECT_THROW(classic_calibrate_kernel(d, two, none, two, 1), internal_failure);  // no table
  EXPECT_THROW(classic_calibrate_kernel(none, two, s, two, 0), internal_failure);  // nothing to shift over
  // What needs nothing missing still works.
  EXPECT_EQ(classic_calibrate_kernel(d, none, s, two, 1), none);
  EXPECT_EQ(classic_calibrate_kernel(d, none, none, two, 1), none);
  EXPECT_EQ(classic_calibrate_kernel(none, two, none, none, 0), two);
  EXPECT_EQ(classic_calibrate_kernel(d, two, none, none, 0), two);
}

}  // namespace
