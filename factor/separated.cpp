// separated_kernel: Chebyshev-separated forward pass with the normal base.
#include "factor/separated.hpp"

#include <cmath>
#include <cstddef>

#include "factor/forward_pass.hpp"
#include "lattice/normal_base.hpp"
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
  checked_product(pairs, len, "node-pair lattice table");
  checked_product(n, ra, "location-weight table");
  checked_product(n, rb, "scale-weight table");

  const chebyshev_nodes loc_nodes = make_chebyshev(ra, table.smallest, table.largest);
  const chebyshev_nodes scale_nodes =
      one_scale ? chebyshev_nodes{{(smin + smax) / 2.0}, {1.0}} : make_chebyshev(rb, smin, smax);

  // Log survival and hazard of every node pair on the lattice, pair-major so
  // each pair's row is contiguous.
  std::vector<double> LS(pairs * len), H(pairs * len);
  for (std::size_t a = 0; a < ra; ++a) {
    const double c = loc_nodes.x[a];
    for (std::size_t b = 0; b < rb; ++b) {
      const double sigma = scale_nodes.x[b], inv = 1.0 / sigma;
      const double lnc = std::log(sigma) + ln_sqrt_two_pi;
      double* ls = LS.data() + (a * rb + b) * len;
      double* hz = H.data() + (a * rb + b) * len;
      for (std::size_t k = 0; k < len; ++k) {
        const double z = inv * (grid.x(k) - c);
        ls[k] = log_survival_of_z(z);
        hz[k] = std::exp(((z * -0.5) * z - lnc) - ls[k]);
      }
    }
  }

  // Scale weights depend only on the entrant, not on the factor node.
  std::vector<double> mu_w(n * rb);
  for (std::size_t j = 0; j < n; ++j) interpolation_weights(scale_nodes, scales.sd[j], mu_w.data() + j * rb);

  auto fold_nodes = [&](std::size_t begin, std::size_t end, std::vector<double>& acc) {
    std::vector<double> ell(n * ra), C(pairs), B(pairs), T(len), E(len);
    std::vector<std::size_t> live;
    live.reserve(len);
    for (std::size_t r = begin; r < end; ++r) {
      const double* loc = table.row(r);
      const double wr = field.w[r];
      std::fill(C.begin(), C.end(), 0.0);
      for (std::size_t j = 0; j < n; ++j) {
        double* lj = ell.data() + j * ra;
        const double* mj = mu_w.data() + j * rb;
        interpolation_weights(loc_nodes, loc[j], lj);
        for (std::size_t a = 0; a < ra; ++a)
          for (std::size_t b = 0; b < rb; ++b) {
            const double cw = lj[a] * mj[b];
            C[a * rb + b] = cw + C[a * rb + b];
          }
      }
      // The field's summed log survival at every point, pairs folded in order.
      std::fill(T.begin(), T.end(), 0.0);
      for (std::size_t p = 0; p < pairs; ++p) {
        const double cp = C[p];
        const double* ls = LS.data() + p * len;
        for (std::size_t k = 0; k < len; ++k) T[k] = cp * ls[k] + T[k];
      }
      live.clear();
      for (std::size_t k = 0; k < len; ++k)
        if (T[k] > exp_cutoff) {  // NaN fails the test too
          E[k] = std::exp(T[k]) * dx;
          live.push_back(k);
        }
      // Pair integrals of hazard times the field's survival; each B[p] still
      // takes its points in increasing order.
      for (std::size_t p = 0; p < pairs; ++p) {
        const double* hz = H.data() + p * len;
        double sum = 0.0;
        for (const std::size_t k : live) sum = E[k] * hz[k] + sum;
        B[p] = sum;
      }
      for (std::size_t j = 0; j < n; ++j) {
        const double* lj = ell.data() + j * ra;
        const double* mj = mu_w.data() + j * rb;
        double raw = 0.0;
        for (std::size_t a = 0; a < ra; ++a)
          for (std::size_t b = 0; b < rb; ++b) raw = (lj[a] * mj[b]) * B[a * rb + b] + raw;
        acc[j] = raw * wr + acc[j];
      }
    }
  };

  std::vector<double> acc = parallel_reduce(
      m, [&] { return std::vector<double>(n, 0.0); }, fold_nodes, add_accumulators);

  share_result out;
  out.total = normalise(acc, n, out.p);
  return out;
}

}  // namespace podium
