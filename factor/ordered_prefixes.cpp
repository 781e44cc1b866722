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

#include "lattice/normal_base.hpp"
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

// The node's lattice tables, row per entrant, column per lattice point.
struct node_tables {
  std::size_t n = 0, points = 0;
  std::vector<double> LS, LD, CDF, S;
  const double* ls(std::size_t i) const { return LS.data() + i * points; }
  const double* ld(std::size_t i) const { return LD.data() + i * points; }
  const double* cdf(std::size_t i) const { return CDF.data() + i * points; }
};

void fill_node(node_tables& t, const double* loc, const entrant_scales& scales,
               const field_lattice& grid) {
  const std::size_t n = t.n, P = t.points;
  std::fill(t.S.begin(), t.S.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double* ls = t.LS.data() + i * P;
    double* ld = t.LD.data() + i * P;
    double* cdf = t.CDF.data() + i * P;
    const double li = loc[i], inv = scales.inv_sd[i], lnc = scales.log_norm_const[i];
    for (std::size_t s = 0; s < P; ++s) {
      const double z = (grid.x(s) - li) * inv;
      ls[s] = log_survival_of_z(z);
      ld[s] = log_density_of_z(z, lnc);
      cdf[s] = normal_cdf_of_z(z);
      t.S[s] = ls[s] + t.S[s];
    }
  }
}

// P(a first) at the node: a at x_t, everyone else above.
std::vector<double> win_block(const node_tables& t, std::size_t a, double dx) {
  const double *ls = t.ls(a), *ld = t.ld(a);
  double sum = 0.0;
  for (std::size_t s = 0; s < t.points; ++s) {
    const double e = (ld[s] + t.S[s]) - ls[s];
    if (e > exp_cutoff) sum = sum + std::exp(e);
  }
  return {sum * dx};
}

// P(a first, b second): b at x_t, a below (its CDF), the rest above.
std::vector<double> exacta_block(const node_tables& t, std::size_t a, double dx) {
  const std::size_t n = t.n;
  std::vector<double> item(n, 0.0);
  const double *lsa = t.ls(a), *cdfa = t.cdf(a);
  for (std::size_t b = 0; b < n; ++b) {
    if (b == a) continue;
    const double *lsb = t.ls(b), *ldb = t.ld(b);
    double sum = 0.0;
    for (std::size_t s = 0; s < t.points; ++s) {
      const double e = ((ldb[s] + t.S[s]) - lsa[s]) - lsb[s];
      if (e > exp_cutoff) sum = sum + std::exp(e) * cdfa[s];
    }
    item[b] = sum * dx;
  }
  return item;
}

// P(a, b, c in that order ahead of the rest): c at x_t, the rest above, and
// G[t] = P(a < b < x_t) as a running integral, the current point at half
// weight (trapezoid) so that the inner integral stops at x_t and not past it.
std::vector<double> trifecta_block(const node_tables& t, std::size_t a, double dx) {
  const std::size_t n = t.n, P = t.points;
  std::vector<double> item(n * n, 0.0), G(P);
  const double *lsa = t.ls(a), *cdfa = t.cdf(a);
  for (std::size_t b = 0; b < n; ++b) {
    if (b == a) continue;
    const double *lsb = t.ls(b), *ldb = t.ld(b);
    double run = 0.0;
    for (std::size_t s = 0; s < P; ++s) {
      const double mass = std::exp(ldb[s]) * cdfa[s];
      run = run + mass;
      G[s] = (mass * -0.5 + run) * dx;
    }
    for (std::size_t c = 0; c < n; ++c) {
      if (c == a || c == b) continue;
      const double *lsc = t.ls(c), *ldc = t.ld(c);
      double sum = 0.0;
      for (std::size_t s = 0; s < P; ++s) {
        const double e = (((ldc[s] + t.S[s]) - lsa[s]) - lsb[s]) - lsc[s];
        if (e > exp_cutoff) sum = sum + std::exp(e) * G[s];
      }
      item[b * n + c] = sum * dx;
    }
  }
  return item;
}

}  // namespace

prefix_result ordered_prefixes_kernel(const factor_field& field, std::uint64_t points, double lo,
                                      double hi, std::uint64_t k) {
  if (k < 1 || k > 3) fail("k must be 1, 2 or 3");
  check_factor_shapes(field);
  const std::size_t n = field.entrants(), m = field.nodes();
  const std::uint64_t entries = table_entries(n, k);
  if (n == 0 && m > 0) fail("ordered prefixes need at least one entrant when there are factor nodes");

  // Three n x points tables per node; refuse sizes that cannot be indexed.
  std::size_t lattice_points = 0;
  if (m > 0 && n > 0) {
    constexpr std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / (3 * sizeof(double));
    if (points > limit / n)
      fail("the per-node tables of " + std::to_string(n) + " entrants x " + std::to_string(points) +
           " lattice points are too large to allocate");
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
    }
  } catch (const std::bad_alloc&) {
    fail("not enough memory for an ordered-prefix table of " + std::to_string(entries) +
         " entries with its per-node tables");
  }

  const std::size_t block = m > 0 ? static_cast<std::size_t>(entries) / n : 0;
  for (std::size_t r = 0; r < m; ++r) {
    fill_node(t, table.row(r), scales, grid);
    const auto items = parallel_map(n, [&](std::size_t a) {
      if (k == 1) return win_block(t, a, dx);
      if (k == 2) return exacta_block(t, a, dx);
      return trifecta_block(t, a, dx);
    });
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
