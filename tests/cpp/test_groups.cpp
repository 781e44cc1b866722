// Block and tree races against direct lattice sums (products of probabilities,
// no logs or floors) and each other; shortfalls that stop a call before any read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "groups/block_race.hpp"
#include "groups/tree_race.hpp"
#include "pool/failure.hpp"

using namespace podium;

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

long double normal_cdf(long double z) { return 0.5L * std::erfc(-z / std::sqrt(2.0L)); }
long double normal_density(long double z) { return std::exp(-0.5L * z * z) / std::sqrt(2.0L * M_PIl); }

// Nine entrants in blocks of 3, 1, 4 and 1 with loadings of both signs, and a
// skewed three-point rule (mean 0) whose weights sum to 1.
struct block_field {
  std::vector<double> mu{0.1, -0.3, 0.25, 0.0, 0.4, -0.1, 0.05, -0.2, 0.3};
  std::vector<double> sd{1.0, 0.8, 1.2, 0.9, 1.1, 0.7, 1.0, 1.3, 0.95};
  std::vector<double> v{0.5, -0.4, 0.8, 0.3, -0.6, 0.9, 0.2, -0.3, 0.7};
  std::vector<std::int64_t> starts{0, 3, 4, 8};
  std::vector<double> a{-1.0, 0.5, 2.0};
  std::vector<double> w{0.3, 0.5, 0.2};
  std::size_t n() const { return mu.size(); }
};

// The lattice sum of the block race with shifts s[k][j], written directly:
// h sum_x sum_j w_j f_k(x | j) prod_{i in b, i != k} Phi_i(x | j)
//       * prod_{b' != b} sum_j' w_j' prod_{i in b'} Phi_i(x | j').
std::vector<double> direct_block_race(const std::vector<double>& mu, const std::vector<double>& sd,
                                      const std::vector<double>& s, const std::vector<std::int64_t>& starts,
                                      const std::vector<double>& w, double lo, double hi, std::size_t points) {
  const std::size_t n = mu.size(), F = w.size(), K = starts.size();
  const long double h = (static_cast<long double>(hi) - lo) / static_cast<long double>(points - 1);
  auto end_of = [&](std::size_t b) { return b + 1 < K ? std::size_t(starts[b + 1]) : n; };
  std::vector<long double> acc(n, 0.0L);
  for (std::size_t r = 0; r < points; ++r) {
    const long double x = lo + h * static_cast<long double>(r);
    auto cdf = [&](std::size_t i, std::size_t j) { return normal_cdf((x - mu[i] - s[i * F + j]) / sd[i]); };
    std::vector<long double> block_below(K, 0.0L);
    for (std::size_t b = 0; b < K; ++b)
      for (std::size_t j = 0; j < F; ++j) {
        long double all = w[j];
        for (std::size_t i = std::size_t(starts[b]); i < end_of(b); ++i) all *= cdf(i, j);
        block_below[b] += all;
      }
    for (std::size_t b = 0; b < K; ++b) {
      long double outside = 1.0L;
      for (std::size_t c = 0; c < K; ++c)
        if (c != b) outside *= block_below[c];
      for (std::size_t k = std::size_t(starts[b]); k < end_of(b); ++k)
        for (std::size_t j = 0; j < F; ++j) {
          long double term = w[j] * normal_density((x - mu[k] - s[k * F + j]) / sd[k]) / sd[k];
          for (std::size_t i = std::size_t(starts[b]); i < end_of(b); ++i)
            if (i != k) term *= cdf(i, j);
          acc[k] += term * outside;
        }
    }
  }
  std::vector<double> p(n);
  for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<double>(h * acc[k]);
  return p;
}

std::vector<double> scalar_shifts(const block_field& f) {
  std::vector<double> s;
  for (std::size_t k = 0; k < f.n(); ++k)
    for (double a : f.a) s.push_back(f.v[k] * a);
  return s;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel, double abs = 1e-15) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got[k], want[k], rel * std::fabs(want[k]) + abs) << "entrant " << k;
}

std::vector<double> run_block(const block_field& f, double lo, double hi, std::uint64_t points,
                              std::uint64_t fast_max = 10'000'000) {
  return block_race_kernel(f.mu, f.sd, f.v, f.starts, f.a, f.w, points, lo, hi, fast_max);
}

}  // namespace

TEST(BlockRace, BothPathsMatchTheDirectLatticeSum) {
  const block_field f;
  const auto want = direct_block_race(f.mu, f.sd, scalar_shifts(f), f.starts, f.w, -7.0, 8.0, 241);
  double total = 0.0;
  for (double p : want) total += p;
  EXPECT_NEAR(total, 1.0, 1e-6);  // a wide window: the sum is 1 up to truncation
  expect_close(run_block(f, -7.0, 8.0, 241), want, 1e-12);
  expect_close(run_block(f, -7.0, 8.0, 241, 0), want, 1e-12);
}

TEST(BlockRace, DefaultWindowCoversEveryEntrantsShiftedRange) {
  block_field f;
  f.starts = {2, 5};  // entrants 0 and 1 belong to no block, but still widen the window
  f.mu[0] = -6.0;
  double lo = 1e300, hi = -1e300;
  for (std::size_t k = 0; k < f.n(); ++k) {
    const double m = std::fabs(f.v[k]) * 2.0 + 8.0 * f.sd[k];
    lo = std::min(lo, f.mu[k] - m);
    hi = std::max(hi, f.mu[k] + m);
  }
  const auto p = run_block(f, nan_value, 3.0, 129);  // one bound missing: both replaced
  EXPECT_EQ(p, run_block(f, lo, hi, 129));
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 0.0);
  // The entrants outside every block do not change anyone else's result.
  block_field g = f;
  g.mu[0] = 3.0;
  g.mu[1] = 5.0;
  const auto q = run_block(g, lo, hi, 129);
  for (std::size_t k = 2; k < f.n(); ++k) EXPECT_EQ(p[k], q[k]);
}

TEST(BlockRace, DecreasingStartsGiveEmptyBlocksOnBothPaths) {
  block_field f;
  f.starts = {0, 6, 3, 3};  // [0, 6), an inverted range, [3, 3) and [3, 9): both paths agree
  const auto table = run_block(f, -7.0, 8.0, 101);
  const auto streaming = run_block(f, -7.0, 8.0, 101, 0);
  expect_close(streaming, table, 1e-13);
  // Streaming buffers are sized by the widest non-empty block (6), never by
  // a wrapped negative difference.
  f.starts = {0, 8, 2};
  expect_close(run_block(f, -7.0, 8.0, 101, 0), run_block(f, -7.0, 8.0, 101), 1e-13);
}

TEST(BlockRace, EmptyAndDegenerateInputs) {
  block_field f;
  f.starts.clear();
  EXPECT_EQ(run_block(f, nan_value, nan_value, 257), std::vector<double>(f.n(), 0.0));
  f = block_field{};
  EXPECT_EQ(run_block(f, nan_value, nan_value, 0), std::vector<double>(f.n(), 0.0));
  EXPECT_EQ(run_block(f, 3.0, -3.0, 101), std::vector<double>(f.n(), 0.0));  // negative step
  EXPECT_EQ(run_block(f, nan_value, nan_value, 1), std::vector<double>(f.n(), 0.0));
  EXPECT_TRUE(block_race_kernel({}, {}, {}, std::vector<std::int64_t>{0}, f.a, f.w, 257, nan_value,
                                nan_value, 10)
                  .empty());
  // Weights summing to s scale each of the K = 4 block curves by s.
  const auto p = run_block(f, -7.0, 8.0, 241);
  for (double& w : f.w) w *= 0.5;
  const auto q = run_block(f, -7.0, 8.0, 241);
  for (std::size_t k = 0; k < f.n(); ++k) EXPECT_NEAR(q[k], p[k] / 16.0, 1e-14);
}

TEST(BlockRace, SkipsOnlyWhatAddsNothing) {
  // Fifty blocks of four: over the lower half of the window the field is
  // almost surely above x and whole points are skipped early. The result must
  // still be the direct sum.
  std::vector<double> mu, sd, v;
  std::vector<std::int64_t> starts;
  for (int k = 0; k < 200; ++k) {
    if (k % 4 == 0) starts.push_back(k);
    mu.push_back(0.01 * (k % 13) - 0.05);
    sd.push_back(0.8 + 0.002 * k);
    v.push_back(k % 2 ? 0.4 : -0.3);
  }
  const std::vector<double> a{-1.0, 0.5, 2.0}, w{0.3, 0.5, 0.2};
  std::vector<double> s;
  for (double vk : v)
    for (double aj : a) s.push_back(vk * aj);
  const auto want = direct_block_race(mu, sd, s, starts, w, -6.0, 7.0, 97);
  expect_close(block_race_kernel(mu, sd, v, starts, a, w, 97, -6.0, 7.0, 1 << 20), want, 1e-11, 1e-17);
  expect_close(block_race_kernel(mu, sd, v, starts, a, w, 97, -6.0, 7.0, 0), want, 1e-11, 1e-17);
}

TEST(BlockRaceR, VectorComponentMatchesDirectSumAndScalarRace) {
  const block_field f;
  // R = 1: the scalar race, default window included (equal up to rounding).
  const std::vector<double> nodes1(f.a);
  const auto scalar = run_block(f, nan_value, nan_value, 201);
  const auto r1 = block_race_r_kernel(f.mu, f.sd, {f.v.data(), f.n(), 1}, f.starts,
                                      {nodes1.data(), nodes1.size(), 1}, f.w, 201, nan_value, nan_value);
  expect_close(r1, scalar, 1e-12);
  // R = 2 with a four-point product rule; v has a surplus third column.
  const std::vector<double> nodes{-1.0, -0.5, -1.0, 1.5, 1.0, -0.5, 1.0, 1.5};
  const std::vector<double> w{0.3, 0.2, 0.3, 0.2};
  std::vector<double> v3, s;
  for (std::size_t k = 0; k < f.n(); ++k) {
    const double row[3] = {f.v[k], 0.3 - 0.1 * static_cast<double>(k), 99.0};
    v3.insert(v3.end(), row, row + 3);
    for (std::size_t j = 0; j < 4; ++j) s.push_back(row[0] * nodes[2 * j] + row[1] * nodes[2 * j + 1]);
  }
  const auto want = direct_block_race(f.mu, f.sd, s, f.starts, w, -7.0, 8.0, 241);
  expect_close(block_race_r_kernel(f.mu, f.sd, {v3.data(), f.n(), 3}, f.starts, {nodes.data(), 4, 2}, w,
                                   241, -7.0, 8.0),
               want, 1e-12);
  // R = 0: no block component; v is not read.
  const auto none = block_race_r_kernel(f.mu, f.sd, {nullptr, 0, 0}, f.starts, {nullptr, 1, 0},
                                        std::vector<double>{1.0}, 241, -7.0, 8.0);
  expect_close(none, direct_block_race(f.mu, f.sd, std::vector<double>(f.n(), 0.0), f.starts, {1.0}, -7.0,
                                       8.0, 241),
               1e-12);
}

namespace {

// Four blocks of the block field's entrants under two internal nodes (4, 5)
// below a root (6).
struct tree_field : block_field {
  std::vector<std::int64_t> parent{4, 4, 5, 5, 6, 6, -1};
  std::vector<double> lam{0.0, 0.0, 0.0, 0.0, 0.7, -0.45, 1.3};
};

std::vector<double> run_tree(const tree_field& t, double lo, double hi, std::uint64_t points) {
  return tree_race_kernel(t.mu, t.sd, t.v, t.starts, t.parent, t.lam, t.a, t.w, points, lo, hi);
}

}  // namespace

namespace {

// The average, over every draw of the internal components (nodes 4, 5 and the
// root 6), of the block race with each entrant moved by -sum of its ancestors'
// lam B: the tree race's model, with no curve interpolated.
std::vector<double> race_of_every_component_draw(const tree_field& t, double lo, double hi,
                                                 std::uint64_t points) {
  std::vector<double> want(t.n(), 0.0);
  for (std::size_t j4 = 0; j4 < 3; ++j4)
    for (std::size_t j5 = 0; j5 < 3; ++j5)
      for (std::size_t j6 = 0; j6 < 3; ++j6) {
        block_field moved = t;
        for (std::size_t e = 0; e < t.n(); ++e) {
          const std::size_t b = e < 3 ? 0 : e < 4 ? 1 : e < 8 ? 2 : 3;
          const std::size_t up = std::size_t(t.parent[b]);
          moved.mu[e] -= t.lam[up] * t.a[up == 4 ? j4 : j5] + t.lam[6] * t.a[j6];
        }
        const auto p = run_block(moved, lo, hi, points);
        for (std::size_t e = 0; e < t.n(); ++e) want[e] += t.w[j4] * t.w[j5] * t.w[j6] * p[e];
      }
  return want;
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double largest = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) largest = std::max(largest, std::fabs(a[k] - b[k]));
  return largest;
}

}  // namespace

TEST(TreeRace, ShiftsOnWholeLatticeStepsMatchTheRaceOfEveryComponentDraw) {
  // With lam a_j / h a whole number of steps, the interpolated curves are the
  // shifted curves exactly (up to the held ends of a wide window).
  tree_field t;
  const double lo = -14.0, hi = 15.0;  // h = 0.05
  const std::size_t points = 581;  // (hi - lo) / h + 1
  t.lam = {0.0, 0.0, 0.0, 0.0, 0.2, -0.3, 0.9};  // times a_j = -1, 0.5, 2: whole multiples of h
  expect_close(run_tree(t, lo, hi, points), race_of_every_component_draw(t, lo, hi, points), 1e-9, 1e-13);
}

TEST(TreeRace, ShiftsBetweenLatticePointsConvergeAtSecondOrder) {
  // Off the lattice the curves are interpolated linearly: the error at a
  // fraction f of a step is f (1 - f) h^2 / 2 times the curve's second
  // derivative. With the rule -1, 1, 2 and lam_4 / h = 10/3, lam_5 / h = -14/3
  // at the coarsest h, every shift lam a_j / h lies a third or two thirds of a
  // step past a lattice point, and so at every halving of h: f (1 - f) = 2/9
  // throughout, and the error falls by 4 as h halves. Both fractions occur at
  // each node, so rounding to the nearest point would not move a node's curve
  // by one common offset (which the race would not notice) but would leave a
  // first-order error. The block races of the reference are rectangle sums of
  // smooth integrands, exact far beyond these errors.
  tree_field t;
  const double lo = -14.0, hi = 15.0;
  t.a = {-1.0, 1.0, 2.0};
  t.lam = {0.0, 0.0, 0.0, 0.0, 1.0 / 3.0, -14.0 / 30.0, 0.9};
  std::vector<double> error;
  std::vector<std::vector<double>> tree, want;
  for (std::uint64_t points : {291u, 581u, 1161u}) {  // h = 0.1, 0.05, 0.025
    tree.push_back(run_tree(t, lo, hi, points));
    want.push_back(race_of_every_component_draw(t, lo, hi, points));
    error.push_back(largest_difference(tree.back(), want.back()));
  }
  EXPECT_GT(error[0], 1e-6);  // the shifts are off the lattice: there is an error to measure
  for (std::size_t i = 0; i + 1 < error.size(); ++i) {
    EXPECT_GT(error[i] / error[i + 1], 3.6) << "h halved at step " << i;
    EXPECT_LT(error[i] / error[i + 1], 4.4) << "h halved at step " << i;
  }
  // Richardson's extrapolation removes the h^2 term: what is left is far smaller.
  std::vector<double> extrapolated(t.n());
  for (std::size_t e = 0; e < t.n(); ++e) extrapolated[e] = (4.0 * tree[2][e] - tree[1][e]) / 3.0;
  EXPECT_LT(largest_difference(extrapolated, want[2]), error[2] / 20.0);
}

TEST(TreeRace, WithoutInternalShiftsEveryShapeIsTheBlockRace) {
  tree_field t;
  t.lam = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 2.5};  // the root's lam never matters
  const auto block = run_block(t, -7.0, 8.0, 201);
  expect_close(run_tree(t, -7.0, 8.0, 201), block, 1e-12);
  // Two blocks under one root, and a deeper chain with a childless internal node.
  block_field two;
  two.starts = {0, 5};
  tree_field flat;
  static_cast<block_field&>(flat) = two;
  flat.parent = {2, 2, -1};
  flat.lam = {0.0, 0.0, 0.8};
  expect_close(run_tree(flat, -7.0, 8.0, 201), run_block(two, -7.0, 8.0, 201), 1e-12);
  tree_field deep = t;
  deep.parent = {4, 5, 5, 6, 7, 7, 8, 8, -1, 8};  // node 9 has no children
  deep.lam.assign(10, 0.0);
  expect_close(run_tree(deep, -7.0, 8.0, 201), block, 1e-12);
}

TEST(TreeRace, OneBlockThatIsTheRoot) {
  tree_field t;
  t.mu = {0.2, 0.2};
  t.sd = {1.0, 1.0};
  t.v = {0.0, 0.0};
  t.starts = {0};
  t.parent = {-1};
  t.a = {0.0};
  t.w = {1.0};
  const auto p = run_tree(t, -9.0, 9.0, 301);
  EXPECT_NEAR(p[0], 0.5, 1e-6);
  EXPECT_EQ(p[0], p[1]);
}

TEST(TreeRace, InputsOutsideTheModelFailNamingTheNodeOrEntrant) {
  // Each would be priced silently wrong: several trees each as the whole
  // field, uncovered entrants against block 0's curves, a block's children
  // ignored. The window 2^40 points wide would fail on its tables if any work
  // were done before the check.
  struct refused {
    std::vector<std::int64_t> starts, parent;
    const char* message;
  } const cases[] = {
      {{0, 3, 4, 6}, {4, 4, 5, 5, -1, -1, -1},
       "nodes 4 and 5 are both roots (negative parent): the tree must have exactly one root"},
      {{0, 3, 4, 6}, {-1, 4, 4, 4, -1},
       "nodes 0 and 4 are both roots (negative parent): the tree must have exactly one root"},
      {{2, 3, 4, 6}, {4, 4, 5, 5, 6, 6, -1},
       "entrants 0 and 1 are in no block: the blocks must cover the field from entrant 0, but the smallest start is 2"},
      {{1, 3, 4, 6}, {4, 4, 5, 5, 6, 6, -1},
       "entrant 0 is in no block: the blocks must cover the field from entrant 0, but the smallest start is 1"},
      {{4, 5, 6, 7}, {4, 4, 5, 5, 6, 6, -1},
       "entrants 0 to 3 are in no block: the blocks must cover the field from entrant 0, but the smallest start is 4"},
      {{0, 3, 4, 6}, {4, 0, 5, 5, 6, 6, -1},
       "node 1 has parent 0, a block: blocks are the nodes below 4 and are leaves, so a parent must be an internal "
       "node (4 or above)"},
      {{0, 3, 4, 6}, {4, 4, 5, 6, 6, 3, -1},
       "node 5 has parent 3, a block: blocks are the nodes below 4 and are leaves, so a parent must be an internal "
       "node (4 or above)"},
      {{0, 3, 4, 6}, {4, 4, 5, 5, 6, 6, 6}, "the links in 'parent' form a cycle through node 6"},
  };
  for (const auto& c : cases) {
    tree_field t;
    t.starts = c.starts;
    t.parent = c.parent;
    t.lam.assign(c.parent.size(), 0.5);
    try {
      run_tree(t, -7.0, 8.0, std::uint64_t{1} << 40);
      ADD_FAILURE() << c.message;
    } catch (const internal_failure& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(tree_model_fault(tree_field{}.starts, tree_field{}.parent, 8), std::nullopt);
  // One block that is the root, and a childless internal node: inside the model.
  EXPECT_EQ(tree_model_fault(std::vector<std::int64_t>{0}, std::vector<std::int64_t>{-1}, 3), std::nullopt);
  EXPECT_EQ(tree_model_fault(std::vector<std::int64_t>{0, 2}, std::vector<std::int64_t>{2, 2, -1, 2}, 3),
            std::nullopt);
}

TEST(TreeRace, NarrowAndEmptyWindows) {
  // A narrow window: the interpolation holds the curves at their ends, no
  // read outside any table.
  for (double p : run_tree(tree_field{}, -1.0, 1.0, 33)) EXPECT_TRUE(std::isfinite(p) && p >= 0.0);
  // lo == hi makes every shift infinite or NaN.
  for (double p : run_tree(tree_field{}, 0.5, 0.5, 17)) EXPECT_EQ(p, 0.0);
}

TEST(TreeRace, ParentCycles) {
  using links = std::vector<std::int64_t>;
  EXPECT_FALSE(find_parent_cycle(links{4, 4, 5, 5, 6, 6, -1}).has_value());
  EXPECT_FALSE(find_parent_cycle(links{}).has_value());
  EXPECT_FALSE(find_parent_cycle(links{9, -3}).has_value());  // out of range ends a chain
  EXPECT_EQ(find_parent_cycle(links{1, 1}), std::optional<std::size_t>(1));  // a node its own parent
  EXPECT_EQ(find_parent_cycle(links{3, 3, 6, 5, 6, 4, 3}), std::optional<std::size_t>(3));  // 3 5 4 6
  EXPECT_EQ(find_parent_cycle(links{2, 2, 4, 5, 3, 2, -1}), std::optional<std::size_t>(2));
}

TEST(GroupRaces, ShortInputsFailBeforeAnyRead) {
  const block_field f;
  const tree_field t;
  const std::vector<double> short3(3, 1.0);
  const std::vector<std::int64_t> beyond{0, 10}, negative{-1, 3};
  const auto fails = [](auto&& call) { EXPECT_THROW(call(), internal_failure); };
  // block_race
  const std::vector<double> two_weights{0.5, 0.5};
  fails([&] { return block_race_kernel(f.mu, f.sd, f.v, f.starts, f.a, two_weights, 9, 0.0, 1.0, 9); });
  fails([&] { return block_race_kernel(f.mu, f.sd, f.v, beyond, f.a, f.w, 9, 0.0, 1.0, 9); });
  fails([&] { return block_race_kernel(f.mu, f.sd, f.v, negative, f.a, f.w, 9, 0.0, 1.0, 9); });
  fails([&] { return block_race_kernel(f.mu, short3, f.v, f.starts, f.a, f.w, 9, 0.0, 1.0, 9); });
  fails([&] { return block_race_kernel(f.mu, f.sd, short3, f.starts, f.a, f.w, 9, 0.0, 1.0, 9); });
  // With a given window and no entrant in any block, sd and v are not read;
  // the default window reads them for every entrant.
  const std::vector<std::int64_t> at_end{9};
  EXPECT_EQ(block_race_kernel(f.mu, {}, {}, at_end, f.a, f.w, 9, -5.0, 5.0, 9), std::vector<double>(9, 0.0));
  fails([&] { return block_race_kernel(f.mu, {}, {}, at_end, f.a, f.w, 9, nan_value, 1.0, 9); });
  // block_race_r
  const std::vector<double> nodes{-1.0, 0.5, 2.0};
  const matrix_view v1{f.v.data(), f.n(), 1}, rule{nodes.data(), 3, 1};
  fails([&] { return block_race_r_kernel(f.mu, f.sd, {f.v.data(), 5, 1}, f.starts, rule, f.w, 9, 0.0, 1.0); });
  fails([&] { return block_race_r_kernel(f.mu, f.sd, {f.v.data(), 9, 0}, f.starts, rule, f.w, 9, 0.0, 1.0); });
  fails([&] { return block_race_r_kernel(f.mu, f.sd, v1, beyond, rule, f.w, 9, 0.0, 1.0); });
  fails([&] { return block_race_r_kernel(f.mu, f.sd, v1, f.starts, rule, std::vector<double>{1.0}, 9, 0.0, 1.0); });
  fails([&] { return block_race_r_kernel(f.mu, short3, v1, f.starts, rule, f.w, 9, nan_value, 1.0); });
  // tree_race
  const auto tree = [&](auto change) {
    tree_field u = t;
    change(u);
    return run_tree(u, -7.0, 8.0, 33);
  };
  fails([&] { return tree([](tree_field& u) { u.starts.clear(); }); });
  fails([&] { return tree([](tree_field& u) { u.a.clear(); }); });
  fails([&] { return tree([](tree_field& u) { u.parent = {-1, 0, 0}; }); });             // K > M
  fails([&] { return tree([](tree_field& u) { u.parent[1] = 7; }); });                    // parent >= M
  fails([&] { return tree([](tree_field& u) { u.parent[6] = 4; }); });                    // cycle 4 -> 6 -> 4
  fails([&] { return tree([](tree_field& u) { u.starts = {0, 3, 4, 10}; }); });           // beyond n
  fails([&] { return tree([](tree_field& u) { u.sd.pop_back(); }); });
  fails([&] { return tree([](tree_field& u) { u.v.pop_back(); }); });
  fails([&] { return tree([](tree_field& u) { u.lam.resize(6); }); });                    // parent 6 needs lam[6]
  fails([&] { return tree([](tree_field& u) { u.w.pop_back(); }); });
  try {
    run_tree(t, -7.0, 8.0, 0);
    ADD_FAILURE();
  } catch (const internal_failure& e) {
    EXPECT_STREQ(e.what(), "chunk_size must not be zero");
  }
  // lam shorter than M is fine while no parent needs the missing entries
  // (node 7 is an internal node without children).
  EXPECT_EQ(tree([](tree_field& u) { u.parent.push_back(6); }).size(), 9u);
}
