// Per node, every entrant's log survival, log density and distribution value
// is tabulated once over the whole lattice. A prefix probability is then a
// sum over the lattice of exponentials of sums and differences of table
// entries: the last entrant of the prefix sits at x_t, the earlier ones below
// it, everyone else above it.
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

// The node's lattice tables, row per entrant, column per lattice point. TOP
// holds LD + S, the log of an entrant's density times everyone's survival,
// where every prefix sum starts; it takes LD's place unless the trifecta
// still needs LD for its inner integral.
struct node_tables {
  std::size_t n = 0, points = 0;
  bool keep_ld = false;
  std::vector<double> LS, LD, CDF, S, TOP;
  const double* ls(std::size_t i) const { return LS.data() + i * points; }
  const double* ld(std::size_t i) const { return LD.data() + i * points; }
  const double* cdf(std::size_t i) const { return CDF.data() + i * points; }
  const double* top(std::size_t i) const { return (keep_ld ? TOP : LD).data() + i * points; }
};

// Rows are independent and filled in parallel; S then sums them in entrant
// order, so the tables are the same for any number of workers.
void fill_node(node_tables& t, const double* loc, const entrant_scales& scales, const std::vector<double>& x) {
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
  parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* top = (t.keep_ld ? t.TOP : t.LD).data() + i * P;
      if (t.keep_ld) std::copy(t.ld(i), t.ld(i) + P, top);
      vec::scaled_add(1.0, t.S.data(), top, P);  // LD_i + S, exactly
    }
  });
}

// One task's scratch: rows of terms for up to `group` later entrants, the
// running inner integral G and the density row behind it.
constexpr std::size_t group = 8;
struct block_scratch {
  std::vector<double> terms, G, density, sums;
  explicit block_scratch(std::size_t P) : terms(group * P), G(P), density(P), sums(group) {}
};

// Sums over the lattice, each in increasing order, of the exp-difference
// terms of the listed last entrants; item[slot(last)] = sum * dx.
template <class Slot>
void prefix_sums(const node_tables& t, block_scratch& w, const std::vector<std::size_t>& lasts,
                 const double* const* earlier, std::size_t count_earlier, const double* factor, double dx,
                 std::vector<double>& item, Slot slot) {
  const std::size_t P = t.points;
  for (std::size_t g = 0; g < lasts.size(); g += group) {
    const std::size_t rows = std::min(group, lasts.size() - g);
    for (std::size_t q = 0; q < rows; ++q) {
      const std::size_t c = lasts[g + q];
      // e = (((LD_c + S) - LS_a) - LS_b) - LS_c: the earlier entrants first.
      const double* diffs[3];
      for (std::size_t e = 0; e < count_earlier; ++e) diffs[e] = earlier[e];
      diffs[count_earlier] = t.ls(c);
      vec::exp_difference_terms(t.top(c), nullptr, diffs, count_earlier + 1, factor, P,
                                w.terms.data() + q * P);
    }
    vec::row_sums(w.terms.data(), P, rows, P, w.sums.data());
    for (std::size_t q = 0; q < rows; ++q) item[slot(lasts[g + q])] = w.sums[q] * dx;
  }
}

// P(a first) at the node: a at x_t, everyone else above.
std::vector<double> win_block(const node_tables& t, block_scratch& w, std::size_t a, double dx) {
  std::vector<double> item(1);
  prefix_sums(t, w, {a}, nullptr, 0, nullptr, dx, item, [](std::size_t) { return 0; });
  return item;
}

// P(a first, b second): b at x_t, a below (its CDF), the rest above.
std::vector<double> exacta_block(const node_tables& t, block_scratch& w, std::size_t a, double dx) {
  const std::size_t n = t.n;
  std::vector<double> item(n, 0.0);
  std::vector<std::size_t> lasts;
  for (std::size_t b = 0; b < n; ++b)
    if (b != a) lasts.push_back(b);
  const double* earlier[1] = {t.ls(a)};
  prefix_sums(t, w, lasts, earlier, 1, t.cdf(a), dx, item, [](std::size_t b) { return b; });
  return item;
}

// P(a, b, c in that order ahead of the rest), for one pair (a, b) and every
// c, into the n x n block of a (entries with c = a or c = b are left alone):
// c at x_t, the rest above, and G[t] = P(a < b < x_t) as a running integral,
// the current point at half weight (trapezoid) so that the inner integral
// stops at x_t and not past it.
void trifecta_pair(const node_tables& t, block_scratch& w, std::size_t a, std::size_t b, double dx,
                   std::vector<double>& item) {
  const std::size_t n = t.n, P = t.points;
  const double* cdfa = t.cdf(a);
  vec::exp(t.ld(b), w.density.data(), P);  // no cut-off in the inner integral
  double run = 0.0;
  for (std::size_t s = 0; s < P; ++s) {
    const double mass = w.density[s] * cdfa[s];
    run = run + mass;
    w.G[s] = (mass * -0.5 + run) * dx;
  }
  std::vector<std::size_t> lasts;
  for (std::size_t c = 0; c < n; ++c)
    if (c != a && c != b) lasts.push_back(c);
  const double* earlier[2] = {t.ls(a), t.ls(b)};
  prefix_sums(t, w, lasts, earlier, 2, w.G.data(), dx, item, [&](std::size_t c) { return b * n + c; });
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
  // size that are added into it; three n x points tables per node (four for
  // the trifecta). All refused by size before any is allocated.
  checked_product(entries, k == 3 ? 2 : 1,
                  k == 3 ? "ordered-prefix table and its per-entrant blocks" : "ordered-prefix table");
  std::size_t lattice_points = 0;
  if (m > 0 && n > 0) {
    const std::size_t cells = checked_product(n, points, "per-node lattice table (entrants x points)");
    checked_product(cells, k == 3 ? 4 : 3, "per-node lattice tables");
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
      t.LS.resize(n * lattice_points);
      t.LD.resize(n * lattice_points);
      t.CDF.resize(n * lattice_points);
      t.S.resize(lattice_points);
      t.keep_ld = k == 3;
      if (t.keep_ld) t.TOP.resize(n * lattice_points);
    }
  } catch (const std::bad_alloc&) {
    fail("not enough memory for an ordered-prefix table of " + std::to_string(entries) +
         " entries with its per-node tables");
  }

  std::vector<double> x(lattice_points);
  for (std::size_t s = 0; s < lattice_points; ++s) x[s] = grid.x(s);
  const std::size_t block = m > 0 ? static_cast<std::size_t>(entries) / n : 0;
  // The block vector of each first entrant a; every entry is written by one
  // task. The trifecta's tasks are the pairs (a, b), each filling its own
  // n entries of a's block, for an even spread over the workers.
  std::vector<std::vector<double>> items(n, std::vector<double>(k == 3 ? n * n : 0, 0.0));
  for (std::size_t r = 0; r < m; ++r) {
    fill_node(t, table.row(r), scales, x);
    if (k == 3) {
      parallel_pieces(n * n, [&](std::size_t begin, std::size_t end) {
        block_scratch w(lattice_points);
        for (std::size_t u = begin; u < end; ++u)
          if (u / n != u % n) trifecta_pair(t, w, u / n, u % n, dx, items[u / n]);
      });
    } else {
      parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
        block_scratch w(lattice_points);
        for (std::size_t a = begin; a < end; ++a)
          items[a] = k == 1 ? win_block(t, w, a, dx) : exacta_block(t, w, a, dx);
      });
    }
    // Added on this thread in order of a: the result is the same for any
    // number of workers.
    const double wr = field.w[r];
    for (std::size_t a = 0; a < n; ++a) {
      double* dst = out.table.data() + a * block;
      const std::size_t len = std::min(items[a].size(), block);
      for (std::size_t l = 0; l < len; ++l) dst[l] = items[a][l] * wr + dst[l];
    }
  }

  double total = -0.0;
  for (const double x : out.table) total = total + x;
  out.total = total;
  return out;
}

}  // namespace podium
