// The normal forward pass leaves out the dead right-hand part of each node's lattice: the
// same pass over every point gives the same bits, on every instruction-set path, while the
// points left out are a large part of the lattice for a large field.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "factor/dead_tail.hpp"
#include "factor/forward.hpp"
#include "vector_paths.hpp"

using namespace podium;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

struct field_data {
  std::vector<double> mu, v, d, f, w;
  factor_field view() const { return {mu, {v.data(), mu.size(), 1}, d, {f.data(), w.size(), 1}, w}; }
};

// n entrants spread over `spread`, sds from 0.3 to 2, one factor on seven nodes.
field_data random_field(std::size_t n, double spread, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> sd(0.3, 2.0);
  field_data fd;
  for (std::size_t i = 0; i < n; ++i) {
    fd.mu.push_back(spread * normal(gen));
    fd.v.push_back(0.4 * normal(gen));
    const double s = sd(gen);
    fd.d.push_back(s * s);
  }
  for (int r = 0; r < 7; ++r) {
    fd.f.push_back(normal(gen));
    fd.w.push_back(1.0 / 7);
  }
  return fd;
}

// The pass of forward_kernel, computed over every point, with the points the dead tail
// lets through counted when `prune`.
forward_result pass(const factor_field& field, std::uint64_t points, double lo, double hi, bool prune,
                    std::uint64_t* computed) {
  const entrant_scales scales = make_entrant_scales(field.d);
  const location_table table = make_location_table(field);
  const field_lattice grid = make_lattice(default_window(lo, hi, table, scales.largest_sd, 8.0), points);
  const auto normal = [&](forward_scratch& t, std::size_t i, double loc, std::size_t len) {
    const std::size_t c = t.S.size();
    vec::normal_terms(t.x.data(), len, loc, scales.inv_sd[i], scales.log_norm_const[i], &t.LS[i * c], nullptr,
                      t.S.data());
  };
  if (!prune) return forward_pass(field, scales, table, grid, false, normal);
  const normal_dead_tail tail(scales, table, grid);
  const auto counted = [&](forward_scratch& t, std::size_t r, std::uint64_t start, std::size_t len) {
    const std::size_t live = tail(t, r, start, len);
    __atomic_fetch_add(computed, live, __ATOMIC_RELAXED);
    return live;
  };
  return forward_pass(field, scales, table, grid, false, normal, counted);
}

// A point where the summed log survival of the field at its first node is about `level`,
// by bisection with the C library's erfc (ln Q(z) = ln(erfc(z / sqrt 2) / 2)).
double where_log_survivals_sum_to(const field_data& fd, double level) {
  const auto S = [&](double x) {
    double sum = 0;
    for (std::size_t i = 0; i < fd.mu.size(); ++i) {
      const double z = (x - (fd.mu[i] + fd.v[i] * fd.f[0])) / std::sqrt(fd.d[i]);
      sum += std::log(std::erfc(z / std::sqrt(2.0)) / 2);
    }
    return sum;
  };
  double a = -50, b = 50;
  for (int i = 0; i < 200; ++i) (S((a + b) / 2) > level ? a : b) = (a + b) / 2;
  return a;
}

void expect_same_bits(const forward_result& a, const forward_result& b) {
  ASSERT_EQ(a.p.size(), b.p.size());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.total), std::bit_cast<std::uint64_t>(b.total));
  for (std::size_t j = 0; j < a.p.size(); ++j) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.p[j]), std::bit_cast<std::uint64_t>(b.p[j])) << j;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.slopes[j]), std::bit_cast<std::uint64_t>(b.slopes[j])) << j;
  }
}

}  // namespace

TEST(Forward, TheDeadTailIsLeftOutWithoutChangingABit) {
  struct setting {
    std::size_t n;
    double spread, lo, hi;
    std::uint64_t points;
    double most_computed;  // of every (node, point), at most
  } settings[] = {
      {12, 1.0, nan_, nan_, 501, 1.0},   // a race: little or nothing is dead
      {60, 0.5, nan_, nan_, 301, 0.9},
      {300, 0.5, nan_, nan_, 501, 0.65},
      {300, 3.0, -20.0, 60.0, 1001, 0.35},  // a window reaching far right
      {1000, 0.2, nan_, nan_, 257, 0.6},
      {},
  };
  std::vector<vec::isa> levels = test_paths::vector_isas();
  levels.push_back(vec::isa::scalar);
  // A window across the cut-off, where every term is near it, on nodes that all place the
  // field alike (so no other node's terms drown these): one left out too many changes the sums.
  field_data edge = random_field(300, 0.5, 300);
  std::fill(edge.f.begin(), edge.f.end(), 0.0);
  const double cut = where_log_survivals_sum_to(edge, -745.0);
  settings[5] = {300, 0.5, cut - 0.02, cut + 0.08, 501, 0.9};
  for (vec::isa level : levels) {
    for (const setting& s : settings) {
      const field_data fd = &s == &settings[5] ? edge : random_field(s.n, s.spread, static_cast<unsigned>(s.n));
      test_paths::on(level, [&] {
        std::uint64_t computed = 0;
        const forward_result pruned = pass(fd.view(), s.points, s.lo, s.hi, true, &computed);
        expect_same_bits(pruned, pass(fd.view(), s.points, s.lo, s.hi, false, nullptr));
        expect_same_bits(pruned, forward_kernel(fd.view(), s.points, s.lo, s.hi));
        EXPECT_LE(static_cast<double>(computed), s.most_computed * 7.0 * static_cast<double>(s.points))
            << vec::isa_name(level) << " n = " << s.n;
        return 0;
      });
    }
  }
}

TEST(Forward, FieldsOutsideTheBoundAreComputedThrough) {
  // A zero variance, a NaN location and an infinite one: nothing is left out, and the
  // values are what the whole pass computes.
  field_data fd = random_field(200, 0.5, 1);
  std::vector<field_data> cases(3, fd);
  cases[0].d[5] = 0.0;
  cases[1].mu[7] = nan_;
  cases[2].mu[9] = -std::numeric_limits<double>::infinity();
  for (const field_data& c : cases) {
    std::uint64_t computed = 0;
    const forward_result pruned = pass(c.view(), 301, nan_, nan_, true, &computed);
    const forward_result whole = pass(c.view(), 301, nan_, nan_, false, nullptr);
    EXPECT_EQ(computed, 7u * 301u);
    for (std::size_t j = 0; j < whole.p.size(); ++j) {
      EXPECT_EQ(std::isnan(pruned.p[j]), std::isnan(whole.p[j]));
      if (!std::isnan(whole.p[j])) {
        EXPECT_EQ(pruned.p[j], whole.p[j]);
      }
    }
  }
}
