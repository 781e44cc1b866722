// The per-point work of the block races (block sums, block logs, contributions)
// in its table and streaming forms, the two default windows, and the kernels.
#include "groups/block_race.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "groups/blocks.hpp"
#include "vecmath/normal_base.hpp"
#include "vecmath/vector_math.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

namespace {

// Logs of block probabilities at or below 1e-300 are floored at -690, so that
// T - G_b stays finite; a block whose outside log R_b falls below the floor
// adds nothing at that point, and neither does a rule point whose rest-of-block
// log S_bj - l_kj is at or below it.
constexpr double log_floor = -690.0;
constexpr double probability_cut = 1e-300;
constexpr double max_double = std::numeric_limits<double>::max();
constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

// What the per-point work reads: field, blocks and rule, all read-only.
struct race_setup {
  std::span<const double> mu, sd;
  std::span<const double> weights;  // exactly F
  const block_ranges& blocks;
  std::vector<double> log_norm_const;  // ln sd_k + ln sqrt(2 pi), entrants below blocks.reach
  double log_bound;                    // no block log G_b exceeds this
};

// G_b = ln sum_j w_j exp(S_bj) with exp(S_bj) <= 1, so G_b <= ln sum_j max(w_j, 0),
// or the floor when that is smaller.
double block_log_bound(std::span<const double> weights) {
  double positive = 0.0;
  for (double w : weights)
    if (w > 0.0) positive = positive + w;
  return positive > probability_cut ? std::max(std::log(positive), log_floor) : log_floor;
}

race_setup make_setup(std::span<const double> mu, std::span<const double> sd,
                      std::span<const double> weights, const block_ranges& blocks) {
  race_setup r{mu, sd, weights, blocks, std::vector<double>(blocks.reach), block_log_bound(weights)};
  for (std::size_t k = 0; k < blocks.reach; ++k) r.log_norm_const[k] = std::log(sd[k]) + ln_sqrt_two_pi;
  return r;
}

// z_kj = ((x - mu_k) - v_k a_j) / sd_k for the rule points a_j of a scalar component.
struct scalar_shift {
  std::span<const double> v, a;
  void standardise(std::size_t k, double x, double mu, double sd, double* z) const {
    const double dx = x - mu, vk = v[k];
    for (std::size_t j = 0; j < a.size(); ++j) z[j] = (dx - vk * a[j]) / sd;
  }
};

// The same with the shifts s[k][j] of a vector component, tabulated once per call.
struct tabulated_shift {
  const double* s;
  std::size_t F;
  void standardise(std::size_t k, double x, double mu, double sd, double* z) const {
    const double dx = x - mu;
    const double* row = s + k * F;
    for (std::size_t j = 0; j < F; ++j) z[j] = (dx - row[j]) / sd;
  }
};

// One worker's scratch, allocated once per piece of lattice points. The table
// form keeps every entrant's rows of a point (index k F + j), the streaming
// form one block's rows (index local position F + j).
struct point_scratch {
  std::vector<double> z, ell;  // standardised points, then log-CDFs
  std::vector<double> terms;   // one block's contribution terms (table form; streaming reuses z)
  std::vector<double> sums;    // S_b.: K x F (table) or F (streaming)
  std::vector<double> logs;    // G_b
  std::vector<double> e;       // exp(S_b.)
};

template <bool Table>
point_scratch make_scratch(const race_setup& r) {
  const std::size_t F = r.weights.size(), K = r.blocks.count();
  const std::size_t rows = Table ? r.mu.size() : r.blocks.widest;
  const std::size_t cells = checked_product(rows, F, "table of log-CDF values");
  point_scratch s;
  s.z.resize(cells);
  s.ell.resize(cells);
  if (Table) s.terms.resize(checked_product(r.blocks.widest, F, "table of contribution terms"));
  s.sums.resize(Table ? checked_product(K, F, "table of block sums") : F);
  s.logs.resize(K);
  s.e.resize(F);
  return s;
}

struct block_rows {
  double *z, *ell, *sums, *terms;
};

template <bool Table>
block_rows rows_of(std::size_t b, const race_setup& r, point_scratch& s) {
  const std::size_t F = r.weights.size();
  if (Table) {
    const std::size_t at = r.blocks.begin[b] * F;
    return {s.z.data() + at, s.ell.data() + at, s.sums.data() + b * F, s.terms.data()};
  }
  // The contribution terms overwrite z in place: each term reads only its own z.
  return {s.z.data(), s.ell.data(), s.sums.data(), s.z.data()};
}

// z and l = ln Phi(z) of block b's entrants at x, and S_bj summed over the block
// in increasing k from 0.
template <class Shift>
void fill_block(std::size_t b, double x, const race_setup& r, const Shift& shift, const block_rows& rows) {
  const std::size_t first = r.blocks.begin[b], len = r.blocks.size(b), F = r.weights.size();
  for (std::size_t i = 0; i < len; ++i)
    shift.standardise(first + i, x, r.mu[first + i], r.sd[first + i], rows.z + i * F);
  vec::log_normal_cdf(rows.z, rows.ell, len * F);
  std::fill(rows.sums, rows.sums + F, 0.0);
  for (std::size_t i = 0; i < len; ++i) {
    const double* l = rows.ell + i * F;
    for (std::size_t j = 0; j < F; ++j) rows.sums[j] = rows.sums[j] + l[j];
  }
}

double block_log(const double* sums, const race_setup& r, double* e) {
  const std::size_t F = r.weights.size();
  vec::exp(sums, e, F);
  double total = 0.0;
  for (std::size_t j = 0; j < F; ++j) total = total + r.weights[j] * e[j];
  return total > probability_cut ? std::log(total) : log_floor;
}

// acc_k += exp(R_b) sum_j w_j exp(S_bj - l_kj) phi(z_kj) / sd_k over the rule
// points with S_bj - l_kj > -690. The rest-of-block factor and the density are
// taken as one exponential, exp(S_bj - l_kj - z^2/2 - ln sd_k - ln sqrt(2 pi)).
void contribute(std::size_t b, double R, const race_setup& r, const block_rows& rows, double* acc) {
  const std::size_t first = r.blocks.begin[b], len = r.blocks.size(b), F = r.weights.size();
  for (std::size_t i = 0; i < len; ++i) {
    const double lnc = r.log_norm_const[first + i];
    const double* z = rows.z + i * F;
    const double* l = rows.ell + i * F;
    double* t = rows.terms + i * F;
    for (std::size_t j = 0; j < F; ++j) {
      const double rest = rows.sums[j] - l[j];
      const double zj = z[j];
      t[j] = rest > log_floor ? rest + ((zj * -0.5) * zj - lnc) : minus_infinity;
    }
  }
  vec::exp_above_cutoff(rows.terms, rows.terms, len * F);
  const double outside = std::exp(R);
  for (std::size_t i = 0; i < len; ++i) {
    const double* t = rows.terms + i * F;
    double c = 0.0;
    for (std::size_t j = 0; j < F; ++j) c = c + r.weights[j] * t[j];
    acc[first + i] = acc[first + i] + c * outside;
  }
}

// After the first blocks of pass one (partial sum `partial`, smallest log
// `least`), true when every block is sure to have R_b < -690 whatever the
// `rest` blocks still to come hold: each adds at most `bound` to T. This is the
// lower part of the window, where the field is almost surely above x; the
// remaining log-CDFs are then not evaluated. The margin of 1 is far above the
// rounding of these sums, so no block that would contribute is dropped.
bool all_blocks_skipped(double partial, double least, std::size_t rest, double bound) {
  if (rest == 0) return false;  // pass two decides block by block
  const double others = static_cast<double>(rest) * bound;
  const double summed_block = (partial - least) + others;  // R_b of a block already summed
  const double later_block = partial + (others - bound);   // R_b of a block to come
  return summed_block < log_floor - 1.0 && later_block < log_floor - 1.0;
}

// One lattice point: pass one forms every block's G_b and T in block order;
// pass two adds the contributions of the blocks with R_b >= -690 (the
// streaming form first recomputes the block's rows and sums, in the same order).
template <bool Table, class Shift>
void add_point(double x, const race_setup& r, const Shift& shift, point_scratch& s, double* acc) {
  const std::size_t K = r.blocks.count();
  double T = 0.0, least = max_double;
  for (std::size_t b = 0; b < K; ++b) {
    const block_rows rows = rows_of<Table>(b, r, s);
    fill_block(b, x, r, shift, rows);
    const double G = block_log(rows.sums, r, s.e.data());
    s.logs[b] = G;
    T = T + G;
    least = std::min(least, G);
    if (all_blocks_skipped(T, least, K - b - 1, r.log_bound)) return;
  }
  for (std::size_t b = 0; b < K; ++b) {
    const double R = T - s.logs[b];
    if (R < log_floor || r.blocks.size(b) == 0) continue;
    const block_rows rows = rows_of<Table>(b, r, s);
    if (!Table) fill_block(b, x, r, shift, rows);
    contribute(b, R, r, rows, acc);
  }
}

// The lattice is visited by residue modulo 16 (points 0, 16, 32, ..., then 1,
// 17, ...), so every contiguous piece of the work spans the whole window.
// Points in the lower part of the window are nearly free (every block is
// skipped) and those above cost the full pass: in lattice order the first
// pieces would finish at once and leave the rest to fewer workers.
constexpr std::size_t stripes = 16;
std::size_t spread_point(std::size_t i, std::size_t points) {
  const std::size_t q = points / stripes, longer = points % stripes;  // `longer` classes hold q + 1
  const std::size_t in_longer = longer * (q + 1);
  if (i < in_longer) return i / (q + 1) + (i % (q + 1)) * stripes;
  const std::size_t rest = i - in_longer;
  return longer + rest / q + (rest % q) * stripes;
}

template <bool Table, class Shift>
std::vector<double> sum_points(const race_setup& r, const Shift& shift, const field_lattice& grid) {
  const std::size_t n = r.mu.size(), points = static_cast<std::size_t>(grid.points);
  // Every piece of points holds its own scratch at once: the pieces' log-CDF
  // rows together must fit before the first is filled.
  const std::size_t F = r.weights.size();
  const std::size_t rows = Table ? n : r.blocks.widest;
  checked_product(checked_product(rows, F, "table of log-CDF values"), 2 * detail::piece_count(points),
                  "log-CDF tables of all pieces of lattice points");
  return parallel_reduce(
      points, [n] { return std::vector<double>(n, 0.0); },
      [&](std::size_t begin, std::size_t end, std::vector<double>& acc) {
        point_scratch s = make_scratch<Table>(r);
        for (std::size_t i = begin; i < end; ++i)
          add_point<Table>(grid.x(spread_point(i, points)), r, shift, s, acc.data());
      },
      [](std::vector<double>& left, std::vector<double>& right) {
        for (std::size_t k = 0; k < left.size(); ++k) left[k] = left[k] + right[k];
      });
}

// p_k = h acc_k, with anything not above 0 (NaN included) set to 0.
std::vector<double> scale_results(std::vector<double> acc, double dx) {
  for (double& a : acc) {
    const double p = dx * a;
    a = p > 0.0 ? p : 0.0;
  }
  return acc;
}

bool window_given(double lo, double hi) { return std::isfinite(lo) && std::isfinite(hi); }

// sd and v must reach every entrant the window scans (all n) or, with a given
// window, every entrant a block covers.
std::size_t entrants_read(bool default_window, std::size_t n, const block_ranges& blocks) {
  return default_window ? n : blocks.reach;
}

const char* reader(bool default_window) {
  return default_window ? "the default window over all entrants" : "the entrants of the blocks";
}

}  // namespace

std::vector<double> block_race_kernel(std::span<const double> mu, std::span<const double> sd,
                                      std::span<const double> v, std::span<const std::int64_t> starts,
                                      std::span<const double> a_nodes, std::span<const double> a_weights,
                                      std::uint64_t points, double lo, double hi,
                                      std::uint64_t fast_max_entries) {
  const std::size_t n = mu.size(), F = a_nodes.size();
  check_length(a_weights, F, "a_weights", "the rule of 'a_nodes'");
  const block_ranges blocks = make_block_ranges(starts, n);
  const bool default_window = !window_given(lo, hi);
  const std::size_t needed = entrants_read(default_window, n, blocks);
  check_length(sd, needed, "sd", reader(default_window));
  check_length(v, needed, "v", reader(default_window));

  if (default_window) {
    double A = 0.0;
    for (double a : a_nodes)
      if (std::fabs(a) > A) A = std::fabs(a);  // NaN skipped
    lo = max_double;
    hi = -max_double;
    for (std::size_t k = 0; k < n; ++k) {
      const double half_width = std::fabs(v[k]) * A + 8.0 * sd[k];
      const double low = mu[k] - half_width, high = mu[k] + half_width;
      if (low < lo) lo = low;
      if (high > hi) hi = high;
    }
  }
  const field_lattice grid = make_lattice({lo, hi}, points);
  const race_setup r = make_setup(mu, sd.first(needed), a_weights.first(F), blocks);
  const scalar_shift shift{v, a_nodes};
  // n F <= fast_max_entries, without forming a product that could wrap.
  const bool table = F == 0 || n <= fast_max_entries / F;
  auto acc = table ? sum_points<true>(r, shift, grid) : sum_points<false>(r, shift, grid);
  return scale_results(std::move(acc), grid.dx);
}

std::vector<double> block_race_r_kernel(std::span<const double> mu, std::span<const double> sd,
                                        matrix_view v, std::span<const std::int64_t> starts,
                                        matrix_view nodes, std::span<const double> weights,
                                        std::uint64_t points, double lo, double hi) {
  const std::size_t n = mu.size(), F = nodes.rows, R = nodes.cols;
  check_length(weights, F, "weights", "the rule of 'nodes'");
  const block_ranges blocks = make_block_ranges(starts, n);
  if (R >= 1 && v.rows < n)
    fail("input 'v' has " + std::to_string(v.rows) + " rows but the field has " + std::to_string(n) +
         " entrants");
  if (R >= 1 && v.cols < R)
    fail("input 'v' has " + std::to_string(v.cols) + " columns but 'nodes' has " + std::to_string(R) +
         ": every entrant needs " + std::to_string(R) + " loadings");
  const bool default_window = !window_given(lo, hi);
  const std::size_t needed = entrants_read(default_window, n, blocks);
  check_length(sd, needed, "sd", reader(default_window));

  // s[k][j] = sum_t v[k][t] nodes[j][t], once per call.
  std::vector<double> s(checked_product(n, F, "shift table"), 0.0);
  if (R >= 1)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < F; ++j) {
        double dot = 0.0;
        for (std::size_t t = 0; t < R; ++t) dot = dot + v.row(k)[t] * nodes.row(j)[t];
        s[k * F + j] = dot;
      }

  if (default_window) {
    lo = max_double;
    hi = -max_double;
    for (std::size_t k = 0; k < n; ++k) {
      double largest = 0.0;
      for (std::size_t j = 0; j < F; ++j)
        if (std::fabs(s[k * F + j]) > largest) largest = std::fabs(s[k * F + j]);  // NaN skipped
      const double high = (8.0 * sd[k] + mu[k]) + largest;
      const double low = (mu[k] - 8.0 * sd[k]) - largest;
      if (low < lo) lo = low;
      if (high > hi) hi = high;
    }
  }
  const field_lattice grid = make_lattice({lo, hi}, points);
  const race_setup r = make_setup(mu, sd.first(needed), weights.first(F), blocks);
  const tabulated_shift shift{s.data(), F};
  return scale_results(sum_points<true>(r, shift, grid), grid.dx);
}

}  // namespace podium
