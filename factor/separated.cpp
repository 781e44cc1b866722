// separated_kernel: Chebyshev-separated forward pass with the normal base.
#include "factor/separated.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "factor/forward_pass.hpp"
#include "factor/node_blocks.hpp"
#include "vecmath/normal_base.hpp"
#include "lattice/table_memory.hpp"
#include "vecmath/target_clones.hpp"
#include "vecmath/vector_math.hpp"
#include "pool/pool.hpp"

namespace podium {

namespace {

constexpr double pi = 3.141592653589793;
// Closer than this to a node, a point takes that node's value exactly: the
// barycentric quotient would divide by (nearly) zero.
constexpr double snap_distance = 1e-14;
// Below this spread of standard deviations one scale node represents them all.
constexpr double equal_scale_spread = 1e-12;

// A Chebyshev node set (first kind) on [lo, hi] with its barycentric weights.
struct chebyshev_nodes {
  std::vector<double> x, lambda;
};

// x_a = cos((2a+1) pi / 2K) on [lo, hi]. The barycentric weights
// 1 / prod_{b != a} (x_a - x_b) carry a factor (2 / (hi - lo))^(K-1), which
// overflows for narrow ranges long before the nodes stop being distinct; it is
// common to all nodes and cancels in the interpolation weights, so it is left
// out: lambda_a = (-1)^a sin((2a+1) pi / 2K) gives the same interpolant.
chebyshev_nodes make_chebyshev(std::size_t count, double lo, double hi) {
  chebyshev_nodes out;
  out.x.resize(count);
  out.lambda.resize(count);
  const double half = (hi - lo) / 2.0, mid = (hi + lo) / 2.0;
  for (std::size_t a = 0; a < count; ++a) {
    const double angle = (static_cast<double>(2 * a + 1) * pi) / static_cast<double>(2 * count);
    const double c = std::cos(angle) * half;
    out.x[a] = c + mid;
    const double s = std::sin(angle);
    out.lambda[a] = (a % 2 == 0) ? s : -s;
  }
  return out;
}

// Barycentric (second form) weights of the interpolant at y, written to out[0..K).
// A point within snap_distance of a node takes weight 1 at the first such node,
// which also covers a collapsed node set (all nodes equal).
// Weight a goes to out[a * stride].
void interpolation_weights(const chebyshev_nodes& nodes, double y, double* out, std::size_t stride = 1) {
  const std::size_t count = nodes.x.size();
  for (std::size_t a = 0; a < count; ++a) {
    if (std::fabs(y - nodes.x[a]) < snap_distance) {
      for (std::size_t b = 0; b < count; ++b) out[b * stride] = b == a ? 1.0 : 0.0;
      return;
    }
  }
  double sum = 0.0;
  for (std::size_t a = 0; a < count; ++a) {
    out[a * stride] = nodes.lambda[a] / (y - nodes.x[a]);
    sum = sum + out[a * stride];
  }
  for (std::size_t a = 0; a < count; ++a) out[a * stride] = out[a * stride] / sum;
}

// Weights of entrants eight at a time, in lanes: entrant j's weight a sits at
// lanes_index(j, a, K) of a table of K weights per entrant (entrants padded to
// a multiple of 8 with zero weights).
constexpr std::size_t lanes = 8;
// The compiler's vectors of 8 doubles, lowered to the registers of each copy below.
typedef double lane_block __attribute__((vector_size(8 * lanes)));
inline std::size_t lanes_index(std::size_t j, std::size_t a, std::size_t K) {
  return ((j / lanes) * K + a) * lanes + j % lanes;
}

// The pair masses of one node, C[a rb + b] = sum over entrants j in order of
// ell_j[a] mu_j[b], and each entrant's raw mass, the sum over pairs in order of
// (ell_j[a] mu_j[b]) B[a rb + b], from location weights in lanes (lanes_index)
// and scale weights both in lanes and in rows of rb per entrant: the
// eight chains of a block run side by side, and every value is formed by the
// same operations in the same order as one entrant at a time. On x86-64 a copy
// for wider vector sets is picked at load time (the same correctly rounded
// operations, never fused: the same bits), as for the count rows of the top-k
// tables; a thread-sanitizer build keeps the default copy alone.
// R rows of C by V vectors from column b0, in registers while every entrant passes.
template <std::size_t R, std::size_t V>
[[gnu::always_inline]] inline void pair_mass_tile(const double* ell, const double* mu_rows, std::size_t n, std::size_t ra,
                           std::size_t rbp, std::size_t a0, std::size_t b0, double* C) {
  lane_block c[R][V];
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t k = 0; k < V; ++k) std::memcpy(&c[i][k], C + (a0 + i) * rbp + b0 + k * lanes, sizeof c[i][k]);
  for (std::size_t j = 0; j < n; ++j) {
    lane_block m[V];
    for (std::size_t k = 0; k < V; ++k) std::memcpy(&m[k], mu_rows + j * rbp + b0 + k * lanes, sizeof m[k]);
    const double* lj = ell + lanes_index(j, a0, ra);
    for (std::size_t i = 0; i < R; ++i) {
      const double la = lj[i * lanes];
      for (std::size_t k = 0; k < V; ++k) c[i][k] = la * m[k] + c[i][k];
    }
  }
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t k = 0; k < V; ++k) std::memcpy(C + (a0 + i) * rbp + b0 + k * lanes, &c[i][k], sizeof c[i][k]);
}

PLACINGS_VECTOR_CLONES
void pair_masses(const double* ell, const double* mu_rows, std::size_t n, std::size_t ra, std::size_t rbp,
                 double* C) {
  // Rows of mu padded to rbp (a multiple of 8) with zeros, and C in rows of rbp; tiles of
  // four rows of C by two vectors, then single rows and vectors.
  std::size_t a0 = 0;
  for (; a0 + 4 <= ra; a0 += 4) {
    std::size_t b0 = 0;
    for (; b0 + 2 * lanes <= rbp; b0 += 2 * lanes) pair_mass_tile<4, 2>(ell, mu_rows, n, ra, rbp, a0, b0, C);
    for (; b0 < rbp; b0 += lanes) pair_mass_tile<4, 1>(ell, mu_rows, n, ra, rbp, a0, b0, C);
  }
  for (; a0 < ra; ++a0)
    for (std::size_t b0 = 0; b0 < rbp; b0 += lanes) pair_mass_tile<1, 1>(ell, mu_rows, n, ra, rbp, a0, b0, C);
}

// interpolation_weights of the entrants j0 .. j0 + 7 at once, into their lanes
// (padding entrants past n take the weights of j0): the same divisions and the
// same sums in the same order, eight chains side by side.
PLACINGS_VECTOR_CLONES
void interpolation_weights_lanes(const chebyshev_nodes& nodes, const double* y, std::size_t count, double* out) {
  const std::size_t K = nodes.x.size();
  lane_block yv;
  for (std::size_t e = 0; e < lanes; ++e) yv[e] = y[e < count ? e : 0];
  lane_block sum = {};
  // Each lane's smallest distance to a node, so that the search for a node next to a lane
  // below is made only when there is one (|gap| by clearing the sign bits).
  typedef long long lane_bits __attribute__((vector_size(8 * lanes)));
  lane_block nearest;
  for (std::size_t e = 0; e < lanes; ++e) nearest[e] = INFINITY;
  for (std::size_t a = 0; a < K; ++a) {
    const lane_block gap = yv - nodes.x[a];
    const lane_block w = nodes.lambda[a] / gap;
    std::memcpy(out + a * lanes, &w, sizeof w);
    sum = sum + w;
    lane_bits bits;
    std::memcpy(&bits, &gap, sizeof bits);
    bits &= 0x7fffffffffffffffLL;
    lane_block distance;
    std::memcpy(&distance, &bits, sizeof distance);
    nearest = distance < nearest ? distance : nearest;
  }
  for (std::size_t a = 0; a < K; ++a) {
    lane_block w;
    std::memcpy(&w, out + a * lanes, sizeof w);
    w = w / sum;
    std::memcpy(out + a * lanes, &w, sizeof w);
  }
  // A lane next to a node takes that node's weight alone (as one entrant at a time does).
  bool near_a_node = false;
  for (std::size_t e = 0; e < count; ++e) near_a_node |= !(nearest[e] >= snap_distance);  // NaN too
  if (!near_a_node) return;
  for (std::size_t e = 0; e < count; ++e)
    for (std::size_t a = 0; a < K; ++a)
      if (std::fabs(y[e] - nodes.x[a]) < snap_distance) {
        for (std::size_t b = 0; b < K; ++b) out[b * lanes + e] = b == a ? 1.0 : 0.0;
        break;
      }
}

PLACINGS_VECTOR_CLONES
void raw_masses(const double* ell, const double* mu_w, const double* B, std::size_t n, std::size_t ra,
                std::size_t rb, double* raw) {
  // Four blocks of eight at a time: 32 independent chains.
  constexpr std::size_t G = 4;
  const std::size_t blocks = (n + lanes - 1) / lanes;
  for (std::size_t g0 = 0; g0 < blocks; g0 += G) {
    const std::size_t count = blocks - g0 < G ? blocks - g0 : G;
    lane_block sum[G] = {};
    for (std::size_t a = 0; a < ra; ++a) {
      lane_block la[G];
      for (std::size_t g = 0; g < count; ++g) std::memcpy(&la[g], ell + ((g0 + g) * ra + a) * lanes, sizeof la[g]);
      for (std::size_t b = 0; b < rb; ++b) {
        const double Bp = B[a * rb + b];
        for (std::size_t g = 0; g < count; ++g) {
          lane_block mb;
          std::memcpy(&mb, mu_w + ((g0 + g) * rb + b) * lanes, sizeof mb);
          sum[g] = (la[g] * mb) * Bp + sum[g];
        }
      }
    }
    for (std::size_t g = 0; g < count; ++g)
      for (std::size_t e = 0; e < lanes && (g0 + g) * lanes + e < n; ++e) raw[(g0 + g) * lanes + e] = sum[g][e];
  }
}

// The two node-pair tables, each in the order its sums read it. LS(p, k): for each vector of
// eight points, every pair's eight values in turn. HT(k, p): for each vector of eight pairs,
// every point's eight values in turn (lenp points, a multiple of eight).
inline std::size_t ls_index(std::size_t p, std::size_t k, std::size_t pairs) {
  return k / lanes * lanes * pairs + p * lanes + k % lanes;
}
inline std::size_t ht_index(std::size_t k, std::size_t p, std::size_t lenp) {
  return p / lanes * lanes * lenp + k * lanes + p % lanes;
}

// A batch's summed log survival: T[q lenp + k] = sum over pairs p in order of
// C[q pairs + p] LS(p, k), from +0, for points k < lenp (a multiple of eight): R nodes by one
// vector of points in registers while every pair passes, so neither T nor the table goes back
// and forth through memory per pair.
template <std::size_t R>
[[gnu::always_inline]] inline void point_sum_tile(const double* C, std::size_t pairs, const double* LS,
                                                  std::size_t lenp, std::size_t q0, std::size_t k0, double* T) {
  lane_block c[R];
  for (std::size_t i = 0; i < R; ++i) c[i] = lane_block{};
  const double* column = LS + ls_index(0, k0, pairs);
  for (std::size_t p = 0; p < pairs; ++p) {
    lane_block ls;
    std::memcpy(&ls, column + p * lanes, sizeof ls);
    for (std::size_t i = 0; i < R; ++i) c[i] = C[(q0 + i) * pairs + p] * ls + c[i];
  }
  for (std::size_t i = 0; i < R; ++i) std::memcpy(T + (q0 + i) * lenp + k0, &c[i], sizeof c[i]);
}

PLACINGS_VECTOR_CLONES
void point_sums(const double* C, std::size_t count, std::size_t pairs, const double* LS, std::size_t lenp,
                double* T) {
  // Each vector of points' column of the table (every pair) is read from memory once and
  // stays in the nearer caches while the nodes take it in turn.
  for (std::size_t k0 = 0; k0 < lenp; k0 += lanes) {
    std::size_t q0 = 0;
    for (; q0 + 4 <= count; q0 += 4) point_sum_tile<4>(C, pairs, LS, lenp, q0, k0, T);
    for (; q0 < count; ++q0) point_sum_tile<1>(C, pairs, LS, lenp, q0, k0, T);
  }
}

// A batch's pair integrals: B[q pairsp + p] = sum over points k < len in increasing order,
// where T[q lenp + k] is above the cut-off, of (E[q lenp + k] dx) HT(k, p), from +0 (a point
// under the cut-off adds nothing): R nodes by one vector of pairs in registers while the
// points pass. The points come from a list of those where some node of the R is above the
// cut-off, with the nodes that are and their factors E dx, so the many points under it for all
// of them cost nothing.
struct live_points {
  std::vector<std::uint32_t> point;
  std::vector<std::uint32_t> nodes;  // bit i: node i of the R is above the cut-off
  std::vector<double> factor;        // R per point: E dx, or 0 for a node under the cut-off
};

template <std::size_t R>
[[gnu::always_inline]] inline void hazard_sum_tile(const live_points& live, const double* HT, std::size_t lenp,
                                                   std::size_t pairsp, std::size_t q0, std::size_t p0, double* B) {
  lane_block c[R];
  for (std::size_t i = 0; i < R; ++i) c[i] = lane_block{};
  const double* column = HT + ht_index(0, p0, lenp);
  constexpr std::uint32_t every = (1u << R) - 1;
  for (std::size_t at = 0; at < live.point.size(); ++at) {
    lane_block h;
    std::memcpy(&h, column + live.point[at] * lanes, sizeof h);
    const double* f = live.factor.data() + at * R;
    if (live.nodes[at] == every) {
      for (std::size_t i = 0; i < R; ++i) c[i] = f[i] * h + c[i];
    } else {
      for (std::size_t i = 0; i < R; ++i)
        if (live.nodes[at] >> i & 1) c[i] = f[i] * h + c[i];
    }
  }
  for (std::size_t i = 0; i < R; ++i) std::memcpy(B + (q0 + i) * pairsp + p0, &c[i], sizeof c[i]);
}

template <std::size_t R>
void list_live_points(const double* T, const double* E, std::size_t lenp, std::size_t len, double dx, std::size_t q0,
                      live_points& live) {
  live.point.clear();
  live.nodes.clear();
  live.factor.clear();
  for (std::size_t k = 0; k < len; ++k) {
    std::uint32_t nodes = 0;
    for (std::size_t i = 0; i < R; ++i)
      if (T[(q0 + i) * lenp + k] > exp_cutoff) nodes |= 1u << i;  // NaN fails the test too
    if (nodes == 0) continue;
    live.point.push_back(static_cast<std::uint32_t>(k));
    live.nodes.push_back(nodes);
    for (std::size_t i = 0; i < R; ++i) live.factor.push_back(nodes >> i & 1 ? E[(q0 + i) * lenp + k] * dx : 0.0);
  }
}

PLACINGS_VECTOR_CLONES
void hazard_sums(const double* T, const double* E, std::size_t count, std::size_t lenp, std::size_t len,
                 double dx, const double* HT, std::size_t pairsp, double* B) {
  live_points live;
  std::size_t q0 = 0;
  for (; q0 + 4 <= count; q0 += 4) {
    list_live_points<4>(T, E, lenp, len, dx, q0, live);
    for (std::size_t p0 = 0; p0 < pairsp; p0 += lanes) hazard_sum_tile<4>(live, HT, lenp, pairsp, q0, p0, B);
  }
  for (; q0 < count; ++q0) {
    list_live_points<1>(T, E, lenp, len, dx, q0, live);
    for (std::size_t p0 = 0; p0 < pairsp; p0 += lanes) hazard_sum_tile<1>(live, HT, lenp, pairsp, q0, p0, B);
  }
}

}  // namespace

share_result separated_kernel(const factor_field& field, std::uint64_t points, std::uint64_t rm,
                              std::uint64_t rs) {
  check_factor_shapes(field);
  const std::size_t n = field.entrants(), m = field.nodes();
  const entrant_scales scales = make_entrant_scales(field.d);
  const location_table table = make_location_table(field);
  const field_lattice grid =
      make_lattice(default_window(std::nan(""), std::nan(""), table, scales.largest_sd, 8.0), points);
  const double dx = grid.dx;
  const std::size_t len = static_cast<std::size_t>(points);

  const double smin = scales.smallest_sd, smax = scales.largest_sd;
  // Equal scales: one node at their common value makes the scale direction exact.
  const bool one_scale = smax - smin < equal_scale_spread;
  // rm, rs and points come from the caller: every size is checked before the
  // first table (the node sets included) is built.
  const std::size_t ra = checked_product(rm, 1, "location-node table");
  const std::size_t rb = one_scale ? 1 : checked_product(rs, 1, "scale-node table");
  checked_product(len, 1, "lattice table");
  const std::size_t pairs = checked_product(ra, rb, "node-pair table");
  checked_product(checked_product(pairs, len, "node-pair lattice table"), 2, "two node-pair lattice tables");
  // The tables' rows padded to whole vectors of eight (len is bounded above: no wrap).
  const std::size_t lenp = (len + lanes - 1) / lanes * lanes, pairsp = (pairs + lanes - 1) / lanes * lanes;
  checked_product(checked_product(pairsp, lenp, "node-pair lattice table"), 2, "two node-pair lattice tables");
  checked_product(n + 8, ra, "location-weight table");
  checked_product(n + 8, rb, "scale-weight table");

  const chebyshev_nodes loc_nodes = make_chebyshev(ra, table.smallest, table.largest);
  const chebyshev_nodes scale_nodes =
      one_scale ? chebyshev_nodes{{(smin + smax) / 2.0}, {1.0}} : make_chebyshev(rb, smin, smax);

  // Log survival of every node pair on the lattice, in vectors of eight points
  // as the sums take them (point_sum_tile), padded with zeros to whole vectors.
  // Pairs are independent, so they are tabulated in parallel.
  std::vector<double> x(len);
  for (std::size_t k = 0; k < len; ++k) x[k] = grid.x(k);
  // Every entry of both tables is written below before any is read.
  const auto LS_table = make_table(pairs * lenp), HT_table = make_table(lenp * pairsp);
  double* const LS = LS_table.get();
  double* const HT = HT_table.get();
  parallel_pieces(pairs, [&](std::size_t begin, std::size_t end) {
    std::vector<double> ls(lenp, 0.0);
    for (std::size_t p = begin; p < end; ++p) {
      const double c = loc_nodes.x[p / rb], sigma = scale_nodes.x[p % rb];
      vec::normal_terms(x.data(), len, c, 1.0 / sigma, std::log(sigma) + ln_sqrt_two_pi, ls.data(), nullptr,
                        nullptr);
      for (std::size_t k0 = 0; k0 < lenp; k0 += lanes)
        std::memcpy(LS + ls_index(p, k0, pairs), ls.data() + k0, lanes * sizeof(double));
    }
  });
  // The hazards, in vectors of eight pairs as the pair integrals take them (hazard_sum_tile), a
  // block of 64 points at a time when a batch of nodes first needs it: over much of the lattice
  // every node's summed log survival is under the cut-off, and no hazard there is read.
  constexpr std::size_t hazard_block = 8 * lanes;
  const std::size_t hazard_blocks = (lenp + hazard_block - 1) / hazard_block;
  // Each block's state: not begun, being tabulated (by one worker), or ready.
  enum : unsigned char { hazards_absent, hazards_coming, hazards_ready };
  const std::unique_ptr<std::atomic<unsigned char>[]> hazard_state(new std::atomic<unsigned char>[hazard_blocks]);
  for (std::size_t block = 0; block < hazard_blocks; ++block) hazard_state[block].store(hazards_absent);
  const auto tabulate_hazards = [&](std::size_t block) noexcept {
    const std::size_t k0 = block * hazard_block, width = std::min(hazard_block, len - k0);
    double ls[hazard_block], ld[hazard_block], hz[hazard_block];
    for (std::size_t p = 0; p < pairsp; ++p) {
      double* out = HT + ht_index(k0, p, lenp);  // eight apart from point to point
      std::fill(hz, hz + hazard_block, 0.0);
      if (p < pairs) {
        const double c = loc_nodes.x[p / rb], sigma = scale_nodes.x[p % rb];
        const double inv = 1.0 / sigma, lnc = std::log(sigma) + ln_sqrt_two_pi;
        for (std::size_t k = 0; k < width; ++k) {
          ld[k] = log_density_of_z((x[k0 + k] - c) * inv, lnc);
          ls[k] = LS[ls_index(p, k0 + k, pairs)];
        }
        vec::hazard_terms(ld, ls, width, hz, 0.0, nullptr, nullptr);
      }
      for (std::size_t k = 0; k < std::min(hazard_block, lenp - k0); ++k) out[k * lanes] = hz[k];
    }
  };
  // The blocks a batch needs: those where one of its nodes is above the cut-off. A worker
  // tabulates each needed block nobody has begun, then waits for those others are tabulating,
  // so that workers needing the same blocks share them out instead of queueing for each.
  const auto need_hazards = [&](const double* T, std::size_t count, std::vector<std::size_t>& needed) {
    needed.clear();
    for (std::size_t block = 0; block < hazard_blocks; ++block) {
      const std::size_t k0 = block * hazard_block, end = std::min(k0 + hazard_block, len);
      for (std::size_t q = 0; q < count; ++q)
        if (std::any_of(T + q * lenp + k0, T + q * lenp + end, [](double t) { return t > exp_cutoff; })) {
          needed.push_back(block);
          break;
        }
    }
    for (std::size_t block : needed) {
      unsigned char absent = hazards_absent;
      if (hazard_state[block].compare_exchange_strong(absent, hazards_coming)) {
        tabulate_hazards(block);
        hazard_state[block].store(hazards_ready, std::memory_order_release);
        hazard_state[block].notify_all();
      }
    }
    for (std::size_t block : needed)
      for (unsigned char now = hazard_state[block].load(std::memory_order_acquire); now != hazards_ready;
           now = hazard_state[block].load(std::memory_order_acquire))
        hazard_state[block].wait(now, std::memory_order_acquire);
  };

  // Scale weights depend only on the entrant, not on the factor node.
  const std::size_t blocks = (n + lanes - 1) / lanes;
  std::vector<double> mu_w(blocks * rb * lanes, 0.0);
  const std::size_t rbp = (rb + lanes - 1) / lanes * lanes;
  std::vector<double> mu_rows(n * rbp, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    interpolation_weights(scale_nodes, scales.sd[j], mu_w.data() + lanes_index(j, 0, rb), lanes);
    interpolation_weights(scale_nodes, scales.sd[j], mu_rows.data() + j * rbp);
  }

  // Nodes are taken in batches that share each pass over the two pair
  // tables (which outgrow the caches): per batch, every row of LS and of HT
  // is read once and used for every node in it. Each node's sums are formed
  // exactly as alone, so the batch size changes nothing but speed.
  const std::size_t batch = std::clamp<std::size_t>(m / (2 * current_thread_count()), 1, 8);
  const std::size_t batches = (m + batch - 1) / batch;
  struct scratch_t {
    table_ptr ell;  // every entry written (interpolation_weights_lanes) before it is read
    std::vector<double> C, B, T, E, C_rows;
    std::vector<std::size_t> needed;  // hazard blocks
  };
  const std::size_t ell_size = blocks * ra * lanes;  // one node's location weights in lanes
  const auto make_scratch = [&] {
    return scratch_t{make_table(batch * ell_size), std::vector<double>(batch * pairs), std::vector<double>(batch * pairsp),
                     std::vector<double>(batch * lenp), std::vector<double>(batch * lenp), std::vector<double>(ra * rbp), {}};
  };
  // The raw masses (before the weights) of a batch of nodes, n per node.
  const auto compute = [&](scratch_t& t, std::size_t u, std::uint64_t, std::size_t, double* raw) {
    const std::size_t first = u * batch, count = std::min(batch, m - first);
    for (std::size_t q = 0; q < count; ++q) {
      const double* loc = table.row(first + q);
      double* C = t.C.data() + q * pairs;
      double* ell = t.ell.get() + q * ell_size;
      for (std::size_t j0 = 0; j0 < n; j0 += lanes)
        interpolation_weights_lanes(loc_nodes, loc + j0, std::min(lanes, n - j0), ell + lanes_index(j0, 0, ra));
      std::fill(t.C_rows.begin(), t.C_rows.end(), 0.0);
      pair_masses(ell, mu_rows.data(), n, ra, rbp, t.C_rows.data());
      for (std::size_t a = 0; a < ra; ++a)
        for (std::size_t b = 0; b < rb; ++b) C[a * rb + b] = t.C_rows[a * rbp + b];
    }
    // Each node's summed log survival at every point, pairs folded in order, then the pair
    // integrals of hazard times the field's survival, each taking the points in order.
    point_sums(t.C.data(), count, pairs, LS, lenp, t.T.data());
    vec::exp_above_cutoff(t.T.data(), t.E.data(), count * lenp);
    need_hazards(t.T.data(), count, t.needed);
    hazard_sums(t.T.data(), t.E.data(), count, lenp, len, dx, HT, pairsp, t.B.data());
    for (std::size_t q = 0; q < count; ++q)
      raw_masses(t.ell.get() + q * ell_size, mu_w.data(), t.B.data() + q * pairsp, n, ra, rb, raw + q * n);
  };
  // Nodes folded in order, as a serial pass takes them.
  std::vector<double> acc(n, 0.0);
  const auto fold = [&](std::size_t u, bool, bool, const double* raw) {
    const std::size_t first = u * batch, count = std::min(batch, m - first);
    for (std::size_t q = 0; q < count; ++q) {
      const double wr = field.w[first + q];
      for (std::size_t j = 0; j < n; ++j) acc[j] = raw[q * n + j] * wr + acc[j];
    }
  };
  for_node_blocks(batches, 1, 1, batch * n, make_scratch, compute, fold);

  share_result out;
  out.total = normalise(acc, n, out.p);
  return out;
}

}  // namespace podium
