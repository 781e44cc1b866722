// With g_i = f_i prod_{k != i} S_k and hazards lambda_k = f_k / S_k,
//   d g_i / d mu_k = g_i lambda_k            (k != i),
//   d g_i / d mu_i = g_i (x - loc_i) / d_i,
// so (J h)_i = sum_x g_i (own term + H - lambda_i h_i) with H = sum_k lambda_k h_k.
// Per block of lattice points pass one tabulates LS, LD and lambda once and
// forms the block sums sum LS, H and Lambda = sum lambda_k; pass two reads
// every entrant's cross terms from them, O(n * points) per node.
#include "factor/jacobian_vector_product.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "factor/forward_pass.hpp"
#include "factor/node_blocks.hpp"
#include "vecmath/normal_base.hpp"
#include "vecmath/vector_math.hpp"

namespace podium {

namespace {
constexpr std::size_t block_points = 256;
}

std::vector<double> jacobian_vector_product_kernel(const factor_field& field,
                                                   std::span<const double> h,
                                                   std::uint64_t points, bool grid) {
  check_factor_shapes(field);
  const std::size_t n = field.entrants(), m = field.nodes();
  check_length(h, n, "h", "the field of 'mu'");
  const std::vector<double> dir(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n));

  const entrant_scales scales = make_entrant_scales(field.d);
  const location_table table = make_location_table(field);
  // No window arguments here: always the default window.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const field_lattice lattice =
      make_lattice(default_window(nan, nan, table, scales.largest_sd, 8.0), points);
  const double dx = lattice.dx;
  std::vector<double> inv_d(n);
  for (std::size_t i = 0; i < n; ++i) inv_d[i] = 1.0 / field.d[i];

  constexpr std::size_t c = block_points;
  struct scratch_t {
    std::vector<double> x, LS, LD, LAM, sum_ls, H, Lambda;
  };
  const auto make_scratch = [&] {
    return scratch_t{std::vector<double>(c), std::vector<double>(n * c), std::vector<double>(n * c),
                     std::vector<double>(n * c), std::vector<double>(c), std::vector<double>(c),
                     std::vector<double>(c)};
  };
  // Block sums of one (node, block), one per entrant.
  const auto compute = [&](scratch_t& t, std::size_t r, std::uint64_t start, std::size_t len,
                           double* sums) {
    const double* loc = table.row(r);
    for (std::size_t k = 0; k < len; ++k) t.x[k] = lattice.x(start + k);
    std::fill(t.sum_ls.begin(), t.sum_ls.end(), 0.0);
    std::fill(t.H.begin(), t.H.end(), 0.0);
    std::fill(t.Lambda.begin(), t.Lambda.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double *ls = &t.LS[i * c], *ld = &t.LD[i * c];
      vec::normal_terms(t.x.data(), len, loc[i], scales.inv_sd[i], scales.log_norm_const[i], ls, ld,
                        t.sum_ls.data());
      // Hazard f / S: a ratio, so no cut-off.
      vec::hazard_terms(ld, ls, len, &t.LAM[i * c], dir[i], t.H.data(), t.Lambda.data());
    }
    for (std::size_t i = 0; i < n; ++i) {
      // g = exp((LD_i + sum LS) - LS_i) with the cut-off, the win integrand, times the
      // direction's terms; the term row overwrites the log survival row it reads.
      double* ls = &t.LS[i * c];
      vec::jvp_terms(t.x.data(), ls, &t.LD[i * c], &t.LAM[i * c], t.sum_ls.data(), t.H.data(), t.Lambda.data(), len,
                     loc[i], dir[i], inv_d[i], grid, ls);
    }
    vec::row_sums(t.LS.data(), c, n, len, sums);
  };
  std::vector<double> acc(n, 0.0), node(n);
  const auto fold = [&](std::size_t r, bool first, bool last, const double* sums) {
    const double wr = field.w[r];
    if (first) std::fill(node.begin(), node.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) node[i] = (sums[i] * wr) * dx + node[i];
    if (last)
      for (std::size_t i = 0; i < n; ++i) acc[i] = node[i] + acc[i];
  };
  // Every piece of a wave (at most four per worker) holds its rows at once.
  checked_product(checked_product(n, c, "lattice rows of a block"), 3 * 4 * current_thread_count(),
                  "lattice rows of every piece of a wave");
  for_node_blocks(m, lattice.points, c, n, make_scratch, compute, fold);
  return acc;
}

}  // namespace podium
