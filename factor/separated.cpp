// separated_kernel: Chebyshev-separated forward pass with the normal base.
#include "factor/separated.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "factor/forward_pass.hpp"
#include "factor/node_blocks.hpp"
#include "vecmath/normal_base.hpp"
#include "lattice/table_memory.hpp"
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
void interpolation_weights(const chebyshev_nodes& nodes, double y, double* out) {
  const std::size_t count = nodes.x.size();
  for (std::size_t a = 0; a < count; ++a) {
    if (std::fabs(y - nodes.x[a]) < snap_distance) {
      for (std::size_t b = 0; b < count; ++b) out[b] = b == a ? 1.0 : 0.0;
      return;
    }
  }
  double sum = 0.0;
  for (std::size_t a = 0; a < count; ++a) {
    out[a] = nodes.lambda[a] / (y - nodes.x[a]);
    sum = sum + out[a];
  }
  for (std::size_t a = 0; a < count; ++a) out[a] = out[a] / sum;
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
  checked_product(n, ra, "location-weight table");
  checked_product(n, rb, "scale-weight table");

  const chebyshev_nodes loc_nodes = make_chebyshev(ra, table.smallest, table.largest);
  const chebyshev_nodes scale_nodes =
      one_scale ? chebyshev_nodes{{(smin + smax) / 2.0}, {1.0}} : make_chebyshev(rb, smin, smax);

  // Log survival of every node pair on the lattice, pair-major (a pair's row
  // is contiguous for the sum over pairs at each point), and its hazard
  // point-major (a point's row is contiguous for the pair integrals). Pairs
  // are independent, so they are tabulated in parallel.
  std::vector<double> x(len);
  for (std::size_t k = 0; k < len; ++k) x[k] = grid.x(k);
  // Every entry of both tables is written below before any is read.
  const auto LS_table = make_table(pairs * len), HT_table = make_table(pairs * len);
  double* const LS = LS_table.get();
  double* const HT = HT_table.get();
  constexpr std::size_t tile = 8;  // pairs whose hazards are transposed together
  parallel_pieces((pairs + tile - 1) / tile, [&](std::size_t begin, std::size_t end) {
    std::vector<double> ld(len), hz(tile * len);
    for (std::size_t p0 = begin * tile; p0 < std::min(end * tile, pairs); p0 += tile) {
      const std::size_t width = std::min(tile, pairs - p0);
      for (std::size_t q = 0; q < width; ++q) {
        const std::size_t p = p0 + q;
        const double c = loc_nodes.x[p / rb], sigma = scale_nodes.x[p % rb];
        double* ls = LS + p * len;
        vec::normal_terms(x.data(), len, c, 1.0 / sigma, std::log(sigma) + ln_sqrt_two_pi, ls, ld.data(),
                          nullptr);
        vec::hazard_terms(ld.data(), ls, len, hz.data() + q * len, 0.0, nullptr, nullptr);
      }
      for (std::size_t k = 0; k < len; ++k)
        for (std::size_t q = 0; q < width; ++q) HT[k * pairs + p0 + q] = hz[q * len + k];
    }
  });

  // Scale weights depend only on the entrant, not on the factor node.
  std::vector<double> mu_w(n * rb);
  for (std::size_t j = 0; j < n; ++j) interpolation_weights(scale_nodes, scales.sd[j], mu_w.data() + j * rb);

  // Nodes are taken in batches that share each pass over the two pair
  // tables (which outgrow the caches): per batch, every row of LS and of HT
  // is read once and used for every node in it. Each node's sums are formed
  // exactly as alone, so the batch size changes nothing but speed.
  const std::size_t batch = std::clamp<std::size_t>(m / (2 * current_thread_count()), 1, 8);
  const std::size_t batches = (m + batch - 1) / batch;
  struct scratch_t {
    std::vector<double> ell, C, B, T, E;
  };
  const auto make_scratch = [&] {
    return scratch_t{std::vector<double>(batch * n * ra), std::vector<double>(batch * pairs),
                     std::vector<double>(batch * pairs), std::vector<double>(batch * len),
                     std::vector<double>(batch * len)};
  };
  // The raw masses (before the weights) of a batch of nodes, n per node.
  const auto compute = [&](scratch_t& t, std::size_t u, std::uint64_t, std::size_t, double* raw) {
    const std::size_t first = u * batch, count = std::min(batch, m - first);
    std::fill(t.C.begin(), t.C.end(), 0.0);
    for (std::size_t q = 0; q < count; ++q) {
      const double* loc = table.row(first + q);
      double* C = t.C.data() + q * pairs;
      for (std::size_t j = 0; j < n; ++j) {
        double* lj = t.ell.data() + (q * n + j) * ra;
        const double* mj = mu_w.data() + j * rb;
        interpolation_weights(loc_nodes, loc[j], lj);
        for (std::size_t a = 0; a < ra; ++a)
          for (std::size_t b = 0; b < rb; ++b) {
            const double cw = lj[a] * mj[b];
            C[a * rb + b] = cw + C[a * rb + b];
          }
      }
    }
    // Each node's summed log survival at every point, pairs folded in order;
    // a stretch of points at a time, so the batch's running sums stay in the
    // nearest cache while the table streams past once.
    std::fill(t.T.begin(), t.T.end(), 0.0);
    constexpr std::size_t stretch = 256;
    for (std::size_t k0 = 0; k0 < len; k0 += stretch) {
      const std::size_t width = std::min(stretch, len - k0);
      for (std::size_t p = 0; p < pairs; ++p)
        for (std::size_t q = 0; q < count; ++q)
          vec::scaled_add(t.C[q * pairs + p], LS + p * len + k0, t.T.data() + q * len + k0, width);
    }
    vec::exp_above_cutoff(t.T.data(), t.E.data(), count * len);
    // Pair integrals of hazard times the field's survival; each B[p] takes
    // the points in increasing order, and a point under the cut-off adds nothing.
    std::fill(t.B.begin(), t.B.end(), 0.0);
    for (std::size_t k = 0; k < len; ++k)
      for (std::size_t q = 0; q < count; ++q)
        if (t.T[q * len + k] > exp_cutoff)
          vec::scaled_add(t.E[q * len + k] * dx, HT + k * pairs, t.B.data() + q * pairs, pairs);
    for (std::size_t q = 0; q < count; ++q)
      for (std::size_t j = 0; j < n; ++j) {
        const double* lj = t.ell.data() + (q * n + j) * ra;
        const double* mj = mu_w.data() + j * rb;
        const double* B = t.B.data() + q * pairs;
        double sum = 0.0;
        for (std::size_t a = 0; a < ra; ++a)
          for (std::size_t b = 0; b < rb; ++b) sum = (lj[a] * mj[b]) * B[a * rb + b] + sum;
        raw[q * n + j] = sum;
      }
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
