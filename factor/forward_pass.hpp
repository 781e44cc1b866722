// The chunked two-pass forward pass of the min-wins factor race, generic in
// the base family of the idiosyncratic noise. Per node and block of lattice
// points, pass one tabulates every entrant's log survival, log density and
// slope factor once and sums the log survivals; pass two reads each entrant's
// win integrand f_j * prod_{i != j} S_i as exp(LD_j + sum LS - LS_j), so a
// node costs O(n * points) evaluations instead of O(n^2 * points). Both passes
// run on rows of lattice points (vecmath/vector_math.hpp); each entrant's
// block sums still take the points in increasing order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "factor/node_blocks.hpp"
#include "lattice/factor_model.hpp"
#include "vecmath/normal_base.hpp"
#include "vecmath/vector_math.hpp"

namespace podium {

struct forward_result {
  std::vector<double> p;       // normalised win probabilities
  std::vector<double> slopes;  // d p_raw_j / d mu_j, unnormalised
  double total;                // pre-normalization total
};

// Lattice points per block: keeps the scratch tables near 2 n c doubles and
// never above 256 points.
inline std::size_t chunk_length(std::size_t n) {
  const std::size_t per = 25'000'000 / std::max<std::size_t>(n, 1);
  return std::min<std::size_t>(std::max<std::size_t>(per, 4), 256);
}

// Sum of raw values in index order from -0.0, and each divided by it.
inline double normalise(const std::vector<double>& raw, std::size_t n, std::vector<double>& p) {
  double total = -0.0;
  for (std::size_t j = 0; j < n; ++j) total = total + raw[j];
  p.resize(n);
  for (std::size_t j = 0; j < n; ++j) p[j] = raw[j] / total;
  return total;
}

// One piece's scratch, sized once: the block's lattice points, per-entrant
// rows of log survival (and of log density and score when a base family
// tabulates them; the normal base recomputes its log density in pass two)
// and the block's summed log survival.
struct forward_scratch {
  std::vector<double> x, LS, LD, SC, S;
  std::vector<double> z, ls;  // one lattice point across the entrants, where a kernel prunes
};

// Every block computed whole: for base families, which prune nothing.
struct whole_blocks {
  std::size_t operator()(forward_scratch&, std::size_t, std::uint64_t, std::size_t len) const { return len; }
};

// `tabulate(scratch, i, loc_i, len)` fills entrant i's log survival row (and
// LD, SC when `tabulated`) at the block's points scratch.x and adds it into
// scratch.S. Pass two reads the win integrand exp((LD_j + S) - LS_j) and the
// slope term: ((x - loc_j) / sd_j) / sd_j times it for the normal base,
// -(SC_j / sd_j) times it from a tabulated score.
// `live(scratch, r, start, len)` is how many of the block's first points can
// hold a term above the exp cut-off at node r: the rest are neither tabulated
// nor summed (they would add nothing), and a block with none adds zeros.
template <class Tabulate, class Live = whole_blocks>
forward_result forward_pass(const factor_field& field, const entrant_scales& scales,
                            const location_table& table, const field_lattice& grid, bool tabulated,
                            const Tabulate& tabulate, const Live& live = {}) {
  const std::size_t n = field.entrants(), m = field.nodes();
  const std::size_t c = chunk_length(n);
  const double dx = grid.dx;

  const auto make_scratch = [&] {
    forward_scratch t;
    t.x.resize(c);
    t.LS.resize(n * c);
    if (tabulated) {
      t.LD.resize(n * c);
      t.SC.resize(n * c);
    }
    t.S.resize(c);
    return t;
  };
  // Block sums of one (node, block): n win sums, then n slope sums.
  const auto compute = [&](forward_scratch& t, std::size_t r, std::uint64_t start, std::size_t len,
                           double* sums) {
    len = live(t, r, start, len);
    if (len == 0) {
      std::fill(sums, sums + 2 * n, 0.0);
      return;
    }
    const double* loc = table.row(r);
    for (std::size_t k = 0; k < len; ++k) t.x[k] = grid.x(start + k);
    std::fill(t.S.begin(), t.S.begin() + static_cast<std::ptrdiff_t>(len), 0.0);
    for (std::size_t i = 0; i < n; ++i) tabulate(t, i, loc[i], len);
    vec::win_sums(t.x.data(), t.LS.data(), tabulated ? t.LD.data() : nullptr,
                  tabulated ? t.SC.data() : nullptr, c, t.S.data(), len, n, loc, scales.inv_sd.data(),
                  scales.log_norm_const.data(), sums, sums + n);
  };
  std::vector<double> acc(2 * n, 0.0), node(2 * n);
  const auto fold = [&](std::size_t r, bool first, bool last, const double* sums) {
    const double wr = field.w[r];
    if (first) std::fill(node.begin(), node.end(), 0.0);
    for (std::size_t t = 0; t < 2 * n; ++t) node[t] = (sums[t] * wr) * dx + node[t];
    if (last)
      for (std::size_t t = 0; t < 2 * n; ++t) acc[t] = node[t] + acc[t];
  };
  // Every piece of a wave (at most four per worker) holds its rows at once.
  checked_product(checked_product(n, c, "lattice rows of a block"), (tabulated ? 3 : 1) * 4 * current_thread_count(),
                  "lattice rows of every piece of a wave");
  for_node_blocks(m, grid.points, c, 2 * n, make_scratch, compute, fold);

  forward_result out;
  out.total = normalise(acc, n, out.p);
  out.slopes.assign(acc.begin() + static_cast<std::ptrdiff_t>(n), acc.end());
  return out;
}

}  // namespace podium
