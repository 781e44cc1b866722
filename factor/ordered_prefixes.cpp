// Per node, every entrant's log survival, log density and distribution value
// is tabulated once over the whole lattice. A prefix probability is a sum over
// the lattice: the last entrant of the prefix sits at x_t, the earlier ones
// below it, everyone else above it. The win sums exponentiate table sums and
// differences at every point; the exacta and trifecta split their integrand
// into per-entrant and per-pair factors,
//   exp(((LD_c + S) - LS_a) - LS_b) - LS_c) = exp((S - LS_a) - LS_b) exp(LD_c - LS_c),
// so that a table of n^3 sums takes n^2 + n exponentials per lattice point and
// the sums themselves are products of two tables (pairs by points, points by
// third entrants).
#include "factor/ordered_prefixes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "vecmath/normal_base.hpp"
#include "vecmath/vector_math.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

namespace {

// n^k, refused when the table would need more bytes than a signed 64-bit
// size can express; checked factor by factor so nothing overflows.
std::uint64_t table_entries(std::size_t n, std::uint64_t k) {
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(double);
  std::uint64_t entries = 1;
  for (std::uint64_t i = 0; i < k; ++i) {
    if (n != 0 && entries > limit / n)
      fail("an ordered-prefix table of " + std::to_string(n) + "^" + std::to_string(k) +
           " entries is too large to allocate");
    entries *= n;
  }
  return entries;
}

// The node's lattice tables. Rows per entrant (column per lattice point): LS,
// LD, CDF, and TOP = LD + S where the win sums start (k = 1). Columns of
// entrants per lattice point, `stride` apart (entrants padded to a multiple of
// 8 with zeros), for the exacta and trifecta: LS, the hazard H = exp(LD - LS)
// (cut off as a win term is), the density exp(LD) (no cut-off: the inner
// integral has none), the CDF and, for the trifecta, exp(-LS) = 1 / survival
// (cut off too).
struct node_tables {
  std::size_t n = 0, points = 0, stride = 0;
  std::vector<double> LS, LD, CDF, S, TOP;
  std::vector<double> hazard_rows, density_rows, survival_inverse_rows;
  std::vector<double> ls_columns, hazard_columns, density_columns, cdf_columns, survival_inverse_columns;
  const double* ls(std::size_t i) const { return LS.data() + i * points; }
  const double* cdf(std::size_t i) const { return CDF.data() + i * points; }
  const double* top(std::size_t i) const { return TOP.data() + i * points; }
};

// Rows are independent and filled in parallel; S then sums them in entrant
// order, so the tables are the same for any number of workers.
void fill_node(node_tables& t, const double* loc, const entrant_scales& scales, const std::vector<double>& x,
               std::uint64_t k) {
  const std::size_t n = t.n, P = t.points;
  parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* ls = t.LS.data() + i * P;
      double* ld = t.LD.data() + i * P;
      double* cdf = t.CDF.data() + i * P;
      const double li = loc[i], inv = scales.inv_sd[i];
      vec::normal_terms(x.data(), P, li, inv, scales.log_norm_const[i], ls, ld, nullptr);
      // P(X_i <= x) = erfc(z * -1/sqrt2) * 0.5, the argument built in place.
      for (std::size_t s = 0; s < P; ++s) cdf[s] = ((x[s] - li) * inv) * -inv_sqrt_two;
      vec::erfc(cdf, cdf, P);
      for (std::size_t s = 0; s < P; ++s) cdf[s] = cdf[s] * 0.5;
    }
  });
  std::fill(t.S.begin(), t.S.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) vec::scaled_add(1.0, t.ls(i), t.S.data(), P);  // S = LS_i + S, exactly
  if (k == 1) {
    parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double* top = t.TOP.data() + i * P;
        std::copy(t.LD.data() + i * P, t.LD.data() + (i + 1) * P, top);
        vec::scaled_add(1.0, t.S.data(), top, P);  // LD_i + S, exactly
      }
    });
    return;
  }
  // The hazard, density and 1 / survival rows by entrant, then every column
  // table by points: a worker writes whole columns of its own points, never
  // a cache line that another worker writes (entrants of one point share one).
  parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* ld = t.LD.data() + i * P;
      const double* own[1] = {t.ls(i)};
      vec::exp_difference_terms(ld, nullptr, own, 1, nullptr, P, t.hazard_rows.data() + i * P);  // cut off, NaN skipped
      vec::exp(ld, t.density_rows.data() + i * P, P);
      if (k == 3) {
        double* row = t.survival_inverse_rows.data() + i * P;
        for (std::size_t s = 0; s < P; ++s) row[s] = -t.ls(i)[s];
        vec::exp_above_cutoff(row, row, P);
      }
    }
  });
  const std::size_t W = t.stride;
  parallel_pieces(P, [&](std::size_t begin, std::size_t end) {
    const auto transpose = [&](const double* rows, double* columns) {
      for (std::size_t s = begin; s < end; ++s)
        for (std::size_t i = 0; i < n; ++i) columns[s * W + i] = rows[i * P + s];
    };
    transpose(t.hazard_rows.data(), t.hazard_columns.data());
    transpose(t.density_rows.data(), t.density_columns.data());
    transpose(t.LS.data(), t.ls_columns.data());
    transpose(t.CDF.data(), t.cdf_columns.data());
    if (k == 3) transpose(t.survival_inverse_rows.data(), t.survival_inverse_columns.data());
  });
}

// One task's scratch: rows of terms for up to `group` later entrants and their
// sums (win sums); the trifecta's base row, its exponential and two column
// tables.
constexpr std::size_t group = 8;
struct block_scratch {
  std::vector<double> terms, sums, base, base_exp, G, V;
  block_scratch(std::size_t P, std::size_t stride, std::uint64_t k)
      : terms(k == 1 ? group * P : 0), sums(group), base(k == 3 ? P : 0), base_exp(k == 3 ? P : 0),
        G(k == 3 ? P * stride : 0), V(k == 3 ? P * stride : 0) {}
};

// P(a first) at the node: a at x_t, everyone else above; the sum over the
// lattice in increasing order of exp((LD_a + S) - LS_a), terms cut off.
double win_block(const node_tables& t, block_scratch& w, std::size_t a, double dx) {
  const double* diffs[1] = {t.ls(a)};
  vec::exp_difference_terms(t.top(a), nullptr, diffs, 1, nullptr, t.points, w.terms.data());
  vec::row_sums(w.terms.data(), t.points, 1, t.points, w.sums.data());
  return w.sums[0] * dx;
}

// Every P(a first, b second) at the node into the n x n block, row a: b at
// x_t, a below it (its CDF), the rest above: the sum over the lattice of
// U_a(t) H_b(t) with U_a = exp(S - LS_a) CDF_a.
void exacta_table(const node_tables& t, double dx, std::vector<double>& block) {
  const std::size_t n = t.n, P = t.points, W = t.stride;
  std::vector<double> U(P * W);
  vec::exp_difference_columns(t.S.data(), t.ls_columns.data(), t.cdf_columns.data(), W, P, n, U.data());
  vec::column_products(U.data(), t.hazard_columns.data(), W, P, n, n, dx, block.data(), n);
  for (std::size_t a = 0; a < n; ++a) block[a * n + a] = 0.0;
}

// P(a, b, c in that order ahead of the rest), for one a and every b and c,
// into the n x n block of a (entries with b = a, c = a or c = b are 0): c at
// x_t, the rest above, and G_ab(t) = P(a < b < x_t) as a running integral,
// the current point at half weight (trapezoid) so that the inner integral
// stops at x_t and not past it. The sum over the lattice of V_ab(t) H_c(t)
// with V_ab = exp((S - LS_a) - LS_b) G_ab.
void trifecta_block(const node_tables& t, block_scratch& w, std::size_t a, double dx, std::vector<double>& item) {
  const std::size_t n = t.n, P = t.points, W = t.stride;
  vec::running_integral_columns(t.density_columns.data(), t.cdf(a), W, P, n, dx, w.G.data());
  for (std::size_t s = 0; s < P; ++s) w.base[s] = t.S[s] - t.ls(a)[s];
  vec::exp_above_cutoff(w.base.data(), w.base_exp.data(), P);
  vec::exp_difference_columns(w.base.data(), t.ls_columns.data(), w.G.data(), W, P, n, w.V.data(),
                              w.base_exp.data(), t.survival_inverse_columns.data());
  vec::column_products(w.V.data(), t.hazard_columns.data(), W, P, n, n, dx, item.data(), n);
  for (std::size_t b = 0; b < n; ++b) {
    item[b * n + b] = 0.0;
    item[b * n + a] = 0.0;
    item[a * n + b] = 0.0;
  }
}

}  // namespace

prefix_result ordered_prefixes_kernel(const factor_field& field, std::uint64_t points, double lo,
                                      double hi, std::uint64_t k) {
  if (k < 1 || k > 3) fail("k must be 1, 2 or 3");
  check_factor_shapes(field);
  const std::size_t n = field.entrants(), m = field.nodes();
  const std::uint64_t entries = table_entries(n, k);
  if (n == 0 && m > 0) fail("ordered prefixes need at least one entrant when there are factor nodes");

  // The table, and for the trifecta the per-first-entrant blocks of the same
  // size that are added into it; the per-node tables and the tasks' columns.
  // All refused by size before any is allocated.
  checked_product(entries, k == 3 ? 2 : 1,
                  k == 3 ? "ordered-prefix table and its per-entrant blocks" : "ordered-prefix table");
  std::size_t lattice_points = 0;
  const std::size_t stride = (n + 7) / 8 * 8;
  if (m > 0 && n > 0) {
    const std::size_t cells = checked_product(stride, points, "per-node lattice table (entrants x points)");
    // Three row tables and S (four for k = 1); for k >= 2 three more row tables, five column
    // tables and two per task.
    checked_product(cells, k == 1 ? 4 : 12 + 2 * current_thread_count(), "per-node lattice tables");
    lattice_points = static_cast<std::size_t>(points);
  }
  const entrant_scales scales = make_entrant_scales(field.d);
  const location_table table = make_location_table(field);
  const field_lattice grid =
      make_lattice(default_window(lo, hi, table, scales.largest_sd, 8.0), points);
  const double dx = grid.dx;

  prefix_result out;
  node_tables t;
  try {
    out.table.assign(static_cast<std::size_t>(entries), 0.0);
    if (m > 0) {
      t.n = n;
      t.points = lattice_points;
      t.stride = stride;
      const std::size_t cells = n * lattice_points, columns = stride * lattice_points;
      t.LS.resize(cells);
      t.LD.resize(cells);
      t.CDF.resize(cells);
      t.S.resize(lattice_points);
      if (k == 1) {
        t.TOP.resize(cells);
      } else {
        t.hazard_rows.resize(cells);
        t.density_rows.resize(cells);
        if (k == 3) t.survival_inverse_rows.resize(cells);
        t.ls_columns.assign(columns, 0.0);  // the padding stays zero
        t.hazard_columns.assign(columns, 0.0);
        t.density_columns.assign(columns, 0.0);
        t.cdf_columns.assign(columns, 0.0);
        if (k == 3) t.survival_inverse_columns.assign(columns, 0.0);
      }
    }
  } catch (const std::bad_alloc&) {
    fail("not enough memory for an ordered-prefix table of " + std::to_string(entries) +
         " entries with its per-node tables");
  }

  std::vector<double> x(lattice_points);
  for (std::size_t s = 0; s < lattice_points; ++s) x[s] = grid.x(s);
  const std::size_t block = m > 0 ? static_cast<std::size_t>(entries) / n : 0;
  // The block of each first entrant a (its row of the exacta table); every
  // entry is written by one task (the trifecta's tasks are the first entrants).
  std::vector<std::vector<double>> items(n, std::vector<double>(k == 3 ? n * n : 0, 0.0));
  std::vector<double> exacta(k == 2 ? n * n : 0);
  for (std::size_t r = 0; r < m; ++r) {
    fill_node(t, table.row(r), scales, x, k);
    if (k == 3) {
      parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
        block_scratch w(lattice_points, stride, k);
        for (std::size_t a = begin; a < end; ++a) trifecta_block(t, w, a, dx, items[a]);
      });
    } else if (k == 2) {
      exacta_table(t, dx, exacta);
    } else {
      parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
        block_scratch w(lattice_points, stride, k);
        for (std::size_t a = begin; a < end; ++a) items[a].assign(1, win_block(t, w, a, dx));
      });
    }
    // Added on this thread in order of a: the result is the same for any
    // number of workers.
    const double wr = field.w[r];
    for (std::size_t a = 0; a < n; ++a) {
      double* dst = out.table.data() + a * block;
      const double* src = k == 2 ? exacta.data() + a * block : items[a].data();
      for (std::size_t l = 0; l < block; ++l) dst[l] = src[l] * wr + dst[l];
    }
  }

  double total = -0.0;
  for (const double x : out.table) total = total + x;
  out.total = total;
  return out;
}

}  // namespace podium
