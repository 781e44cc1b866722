// The tree race: block table, inside and outside curves, entrant integration,
// and the checks that keep every index of the tree inside its tables.
#include "groups/tree_race.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "groups/blocks.hpp"
#include "lattice/factor_model.hpp"
#include "vecmath/normal_base.hpp"
#include "vecmath/vector_math.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

namespace {

// ln(1e-300): every entrant's log-CDF is floored here before it enters a block
// sum, so that removing it again by subtraction stays finite.
constexpr double tree_log_floor = -690.7755278982137;
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// Rows of lattice points in scratch that starts on a 64-byte boundary, so a
// row and a sub-row starting at a multiple of 8 points present the array
// functions with the same layout wherever they are computed.
class lattice_rows {
 public:
  lattice_rows(std::size_t rows, std::size_t points)
      : points_(points), buffer_(checked_product(rows, points, "scratch rows") + 8) {}
  double* row(std::size_t r) {
    auto address = reinterpret_cast<std::uintptr_t>(buffer_.data());
    const std::size_t skip = ((64 - address % 64) % 64) / sizeof(double);
    return buffer_.data() + skip + r * points_;
  }

 private:
  std::size_t points_;
  std::vector<double> buffer_;
};

// Floored ln Phi(z) at lattice points k0 .. P-1 (x, the points) with
// z = (x_k - shift) (1 / sd): the one formula used for the block table and for
// removing an entrant from it, so that the subtraction removes exactly the
// term that was added.
void floored_log_cdf(const std::vector<double>& x, double shift, double inv_sd, std::size_t k0, double* z,
                     double* l) {
  vec::log_cdf_terms(x.data() + k0, x.size() - k0, shift, inv_sd, tree_log_floor, z + k0, l + k0);
}

// Curve C of R values at fractional position s, held at its end values beyond
// the ends; a NaN position gives NaN.
double interpolate(const double* C, std::size_t R, double s) {
  const double last = static_cast<double>(R - 1);
  if (s <= 0.0) return C[0];
  if (s >= last) return C[R - 1];
  if (!(s < last)) return quiet_nan;
  const double i = std::floor(s);
  const double f = s - i;
  const std::size_t at = static_cast<std::size_t>(i);
  return (1.0 - f) * C[at] + f * C[at + 1];
}

// Children of every node in increasing index order (offsets into one list).
struct child_lists {
  std::vector<std::size_t> offset, child;
  std::span<const std::size_t> of(std::size_t m) const {
    return {child.data() + offset[m], offset[m + 1] - offset[m]};
  }
};

child_lists collect_children(std::span<const std::int64_t> parent) {
  const std::size_t M = parent.size();
  child_lists c;
  c.offset.assign(M + 1, 0);
  for (std::size_t m = 0; m < M; ++m)
    if (parent[m] >= 0) ++c.offset[static_cast<std::size_t>(parent[m]) + 1];
  for (std::size_t m = 0; m < M; ++m) c.offset[m + 1] += c.offset[m];
  c.child.resize(c.offset[M]);
  std::vector<std::size_t> next(c.offset.begin(), c.offset.end() - 1);
  for (std::size_t m = 0; m < M; ++m)
    if (parent[m] >= 0) c.child[next[static_cast<std::size_t>(parent[m])]++] = m;
  return c;
}

// Steps to the root for every node, each link followed once (no cycles here).
std::vector<std::size_t> node_depths(std::span<const std::int64_t> parent) {
  const std::size_t M = parent.size(), unknown = M;
  std::vector<std::size_t> depth(M, unknown), path;
  for (std::size_t m = 0; m < M; ++m) {
    if (depth[m] != unknown) continue;
    path.clear();
    std::size_t c = m, d = 0;
    for (;;) {
      path.push_back(c);
      const std::int64_t p = parent[c];
      if (p < 0) break;
      if (depth[static_cast<std::size_t>(p)] != unknown) {
        d = depth[static_cast<std::size_t>(p)] + 1;
        break;
      }
      c = static_cast<std::size_t>(p);
    }
    for (std::size_t i = path.size(); i-- > 0; ++d) depth[path[i]] = d;
  }
  return depth;
}

void check_tree(std::span<const std::int64_t> starts, std::span<const std::int64_t> parent, std::size_t n,
                std::span<const double> lam) {
  const std::size_t M = parent.size(), K = starts.size();
  if (K > M)
    fail("input 'parent' has " + std::to_string(M) + " entries but 'starts' names " + std::to_string(K) +
         " blocks: the tree needs at least " + std::to_string(K) + " nodes, its leaves first");
  for (std::size_t m = 0; m < M; ++m) {
    const std::int64_t p = parent[m];
    if (p >= 0 && static_cast<std::uint64_t>(p) >= M)
      fail("input 'parent': node " + std::to_string(m) + " has parent " + std::to_string(p) +
           ", beyond the " + std::to_string(M) + " nodes of the tree (parents are below " + std::to_string(M) +
           ", or negative for the root)");
  }
  if (const auto fault = tree_model_fault(starts, parent, n)) fail(*fault);
  for (std::size_t m = 0; m < M; ++m) {
    const std::int64_t p = parent[m];
    if (p >= 0 && static_cast<std::uint64_t>(p) >= lam.size())
      fail("input 'lam' has " + std::to_string(lam.size()) + " entries but parent node " +
           std::to_string(p) + " needs one: 'lam' needs at least " + std::to_string(p + 1));
  }
}

}  // namespace

std::optional<std::size_t> find_parent_cycle(std::span<const std::int64_t> parent) {
  const std::size_t M = parent.size();
  auto next = [&](std::size_t m) -> std::size_t {  // M ends the chain
    const std::int64_t p = parent[m];
    return p < 0 || static_cast<std::uint64_t>(p) >= M ? M : static_cast<std::size_t>(p);
  };
  enum : unsigned char { unseen, on_path, finished };
  std::vector<unsigned char> state(M, unseen);
  for (std::size_t start = 0; start < M; ++start) {
    std::size_t m = start;
    while (m < M && state[m] == unseen) {
      state[m] = on_path;
      m = next(m);
    }
    if (m < M && state[m] == on_path) {  // the walk came back to itself
      std::size_t least = m;
      for (std::size_t c = next(m); c != m; c = next(c)) least = std::min(least, c);
      return least;
    }
    for (std::size_t c = start; c < M && state[c] == on_path; c = next(c)) state[c] = finished;
  }
  return std::nullopt;
}

std::optional<std::string> tree_model_fault(std::span<const std::int64_t> starts,
                                            std::span<const std::int64_t> parent, std::size_t n) {
  const std::size_t M = parent.size(), K = starts.size();
  if (const auto node = find_parent_cycle(parent))
    return "the links in 'parent' form a cycle through node " + std::to_string(*node);
  if (K <= M) {
    std::size_t roots = 0, first_root = 0;
    for (std::size_t m = 0; m < M; ++m) {
      const std::int64_t p = parent[m];
      if (p >= 0 && static_cast<std::uint64_t>(p) < K)
        return "node " + std::to_string(m) + " has parent " + std::to_string(p) +
               ", a block: blocks are the nodes below " + std::to_string(K) +
               " and are leaves, so a parent must be an internal node (" + std::to_string(K) + " or above)";
      if (p >= 0) continue;
      if (roots++ == 0) {
        first_root = m;
      } else {
        return "nodes " + std::to_string(first_root) + " and " + std::to_string(m) +
               " are both roots (negative parent): the tree must have exactly one root";
      }
    }
  }
  if (K > 0) {
    const std::int64_t first = *std::min_element(starts.begin(), starts.end());
    if (first > 0 && static_cast<std::uint64_t>(first) <= n)
      return (first == 1   ? std::string("entrant 0 is")
              : first == 2 ? std::string("entrants 0 and 1 are")
                           : "entrants 0 to " + std::to_string(first - 1) + " are") +
             " in no block: the blocks must cover the field from entrant 0, but the smallest start is " +
             std::to_string(first);
  }
  return std::nullopt;
}

std::vector<double> tree_race_kernel(std::span<const double> mu, std::span<const double> sd,
                                     std::span<const double> v, std::span<const std::int64_t> starts,
                                     std::span<const std::int64_t> parent, std::span<const double> lam,
                                     std::span<const double> a_nodes, std::span<const double> a_weights,
                                     std::uint64_t points, double lo, double hi) {
  const std::size_t n = mu.size(), K = starts.size(), M = parent.size(), F = a_nodes.size();
  if (K == 0) fail("the tree race needs at least one block, but 'starts' is empty");
  if (F == 0 || points == 0) fail("chunk_size must not be zero");
  check_tree(starts, parent, n, lam);
  const block_ranges blocks = make_block_ranges(starts, n);
  check_length(sd, n, "sd", "the field of 'mu'");
  check_length(v, n, "v", "the field of 'mu'");
  check_length(a_weights, F, "a_weights", "the rule of 'a_nodes'");
  const std::size_t P = static_cast<std::size_t>(points);
  const std::size_t curve_cells = checked_product(M, P, "table of node curves");
  std::vector<double> T(checked_product(checked_product(K, F, "block table"), P, "block table"), 0.0);

  const field_lattice grid = make_lattice({lo, hi}, points);
  const double h = grid.dx;
  std::vector<double> x(P);
  for (std::size_t k = 0; k < P; ++k) x[k] = grid.x(k);
  const std::span<const double> w = a_weights.first(F);

  // Block table, one block per task: T[b][j][k] = sum over the block of the
  // floored ln Phi(z), in increasing entrant order.
  parallel_chunks(std::span<double>(T), F * P, [&](std::size_t b, std::span<double> table) {
    lattice_rows rows(2, P);
    double *z = rows.row(0), *l = rows.row(1);
    for (std::size_t e = blocks.begin[b]; e < blocks.end[b]; ++e) {
      const double inv_sd = 1.0 / sd[e];
      for (std::size_t j = 0; j < F; ++j) {
        floored_log_cdf(x, v[e] * a_nodes[j] + mu[e], inv_sd, 0, z, l);
        double* t = table.data() + j * P;
        for (std::size_t k = 0; k < P; ++k) t[k] = t[k] + l[k];
      }
    }
  });

  // Leaf inside curves, a block per task: L[b][k] = sum_j exp(min(T[b][j][k], 0)) w_j.
  std::vector<double> L(curve_cells, 0.0), U(curve_cells, 1.0);
  parallel_pieces(K, [&](std::size_t begin, std::size_t end) {
    lattice_rows work(1, P);
    double* first = work.row(0);
    for (std::size_t b = begin; b < end; ++b) {
      double* Lb = L.data() + b * P;
      for (std::size_t j = 0; j < F; ++j) {
        const double* t = T.data() + (b * F + j) * P;
        for (std::size_t k = 0; k < P; ++k) first[k] = std::min(t[k], 0.0);
        vec::exp(first, first, P);
        for (std::size_t k = 0; k < P; ++k) Lb[k] = Lb[k] + first[k] * w[j];
      }
    }
  });

  const child_lists children = collect_children(parent);
  const std::vector<std::size_t> depth = node_depths(parent);
  std::vector<std::size_t> order(M);
  for (std::size_t m = 0; m < M; ++m) order[m] = m;
  // Runs node(m, scratch) for the nodes of `sequence` (sorted by depth) level
  // by level: the nodes of one depth depend only on other levels, so they run
  // in parallel, each curve computed by one task in its fixed order.
  const auto by_levels = [&](const std::vector<std::size_t>& sequence, auto node) {
    for (std::size_t from = 0; from < sequence.size();) {
      std::size_t to = from + 1;
      while (to < sequence.size() && depth[sequence[to]] == depth[sequence[from]]) ++to;
      parallel_pieces(to - from, [&](std::size_t begin, std::size_t end) {
        lattice_rows work(2, P);
        for (std::size_t i = from + begin; i < from + end; ++i) node(sequence[i], work.row(0), work.row(1));
      });
      from = to;
    }
  };

  // Upward pass: internal nodes deepest first (equal depths by index), so every
  // child's inside curve is complete before its parent's.
  // L[m](x) = sum_j w_j prod_c L[c](x + lam_m a_j), floored at 0.
  std::vector<std::size_t> internal(order.begin() + static_cast<std::ptrdiff_t>(K), order.end());
  std::stable_sort(internal.begin(), internal.end(),
                   [&](std::size_t a, std::size_t b) { return depth[a] > depth[b]; });
  by_levels(internal, [&](std::size_t m, double* first, double*) {
    double* Lm = L.data() + m * P;
    const auto kids = children.of(m);
    for (std::size_t j = 0; j < F; ++j) {
      std::fill(first, first + P, 1.0);
      if (!kids.empty()) {
        const double shift = (lam[m] * a_nodes[j]) / h;
        for (std::size_t c : kids) {
          const double* Lc = L.data() + c * P;
          for (std::size_t k = 0; k < P; ++k)
            first[k] = first[k] * interpolate(Lc, P, static_cast<double>(k) + shift);
        }
      }
      for (std::size_t k = 0; k < P; ++k) Lm[k] = Lm[k] + first[k] * w[j];
    }
    for (std::size_t k = 0; k < P; ++k) Lm[k] = Lm[k] > 0.0 ? Lm[k] : 0.0;
  });

  // Downward pass: all nodes shallowest first (equal depths by index), so a
  // parent's outside curve is complete before its children's; roots keep 1.
  // U[c](x) = prod_{siblings s} L[s](x) * sum_j w_j U[p](x - lam_p a_j), floored at 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
  by_levels(order, [&](std::size_t c, double* first, double* second) {
    if (parent[c] < 0) return;
    const std::size_t p = static_cast<std::size_t>(parent[c]);
    const double* Up = U.data() + p * P;
    std::fill(first, first + P, 0.0);
    for (std::size_t j = 0; j < F; ++j) {
      const double shift = (lam[p] * a_nodes[j]) / h;
      for (std::size_t k = 0; k < P; ++k)
        first[k] = first[k] + interpolate(Up, P, static_cast<double>(k) - shift) * w[j];
    }
    std::fill(second, second + P, 1.0);
    for (std::size_t s : children.of(p)) {
      if (s == c) continue;
      const double* Ls = L.data() + s * P;
      for (std::size_t k = 0; k < P; ++k) second[k] = second[k] * Ls[k];
    }
    double* Uc = U.data() + c * P;
    for (std::size_t k = 0; k < P; ++k) {
      const double u = second[k] * first[k];
      Uc[k] = u > 0.0 ? u : 0.0;
    }
  });

  // Block of every entrant; entrants no block covers keep block 0.
  std::vector<std::size_t> block_of(n, 0);
  for (std::size_t b = 0; b < K; ++b)
    for (std::size_t e = blocks.begin[b]; e < blocks.end[b]; ++e) block_of[e] = b;

  // Below the first point where a block's outside curve is non-zero, every
  // term of its entrants is exp(g) w_j * 0. When exp(g) w_j is surely finite
  // (g <= -ln sd - ln sqrt(2 pi), so |exp(g) w_j| <= max|w| / (sd sqrt(2 pi))),
  // those terms add exactly nothing and are not evaluated. The start is taken
  // down to a multiple of 8 points so the remaining row is laid out as in the
  // block table.
  std::vector<std::size_t> live_from(K);
  for (std::size_t b = 0; b < K; ++b) {
    const double* Ub = U.data() + b * P;
    std::size_t k = 0;
    while (k < P && Ub[k] == 0.0) ++k;
    live_from[b] = k == P ? P : k / 8 * 8;
  }
  double largest_weight = 0.0;
  for (double x : w) largest_weight = std::max(largest_weight, std::fabs(x));
  const bool weights_finite = std::isfinite(largest_weight) &&
                              std::all_of(w.begin(), w.end(), [](double x) { return !std::isnan(x); });
  const double log_largest_weight = std::log(largest_weight);

  // Entrant integration, entrants split over the pool; each result is one
  // task's sum in node, then point order, so it does not depend on the split.
  // A task takes its entrants a group at a time: the terms of one node for
  // the whole group first, then the group's sums advanced together, so that
  // their chains of additions overlap (each still strictly in order; a term
  // cut off, or not evaluated below the block's first live point, adds 0,
  // which leaves a sum as it is).
  std::vector<double> p(n, 0.0);
  constexpr std::size_t group = 8;
  parallel_pieces(n, [&](std::size_t begin, std::size_t end) {
    lattice_rows rows(4 + group, P);
    double *z = rows.row(0), *l = rows.row(1), *g = rows.row(2), *ex = rows.row(3);
    for (std::size_t e0 = begin; e0 < end; e0 += group) {
      const std::size_t members = std::min(group, end - e0);
      std::size_t k0[group];
      double sums[group], lnc[group];
      for (std::size_t q = 0; q < members; ++q) {
        const std::size_t e = e0 + q;
        lnc[q] = std::log(sd[e]) + ln_sqrt_two_pi;
        const bool zero_terms_vanish =
            weights_finite && std::isfinite(lnc[q]) && log_largest_weight - lnc[q] < 700.0;
        k0[q] = zero_terms_vanish ? live_from[block_of[e]] : 0;
        sums[q] = 0.0;
      }
      for (std::size_t j = 0; j < F; ++j) {
        for (std::size_t q = 0; q < members; ++q) {
          const std::size_t e = e0 + q, b = block_of[e], from = k0[q];
          double* term = rows.row(4 + q);
          std::fill(term, term + std::min(from, P), 0.0);
          if (from >= P) continue;
          const double inv_sd = 1.0 / sd[e];
          floored_log_cdf(x, v[e] * a_nodes[j] + mu[e], inv_sd, from, z, l);
          const double* t = T.data() + (b * F + j) * P;
          for (std::size_t k = from; k < P; ++k) {
            const double r = t[k] - l[k];  // the others of the block below x_k
            g[k] = ((z[k] * -0.5) * z[k] - lnc[q]) + std::min(r, 0.0);
          }
          vec::exp_above_cutoff(g + from, ex + from, P - from);
          const double wj = w[j];
          const double* Ub = U.data() + b * P;
          for (std::size_t k = from; k < P; ++k) term[k] = g[k] > exp_cutoff ? (ex[k] * wj) * Ub[k] : 0.0;
        }
        vec::add_row_sums(rows.row(4), rows.row(5) - rows.row(4), members, P, sums);
      }
      for (std::size_t q = 0; q < members; ++q) {
        const double pe = h * sums[q];
        p[e0 + q] = pe > 0.0 ? pe : 0.0;
      }
    }
  });
  return p;
}

}  // namespace podium
