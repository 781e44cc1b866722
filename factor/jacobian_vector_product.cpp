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
#include "lattice/normal_base.hpp"
#include "pool/pool.hpp"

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
  auto fold_nodes = [&](std::size_t begin, std::size_t end, std::vector<double>& acc) {
    std::vector<double> LS(n * c), LD(n * c), LAM(n * c), sum_ls(c), H(c), Lambda(c), node(n);
    for (std::size_t r = begin; r < end; ++r) {
      const double* loc = table.row(r);
      const double wr = field.w[r];
      std::fill(node.begin(), node.end(), 0.0);
      for (std::uint64_t s = 0; s < lattice.points; s += c) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(c, lattice.points - s));
        std::fill(sum_ls.begin(), sum_ls.begin() + len, 0.0);
        std::fill(H.begin(), H.begin() + len, 0.0);
        std::fill(Lambda.begin(), Lambda.begin() + len, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          double* ls = &LS[i * c];
          double* ld = &LD[i * c];
          double* lam = &LAM[i * c];
          const double li = loc[i], inv = scales.inv_sd[i], lnc = scales.log_norm_const[i];
          const double hd = dir[i];
          for (std::size_t k = 0; k < len; ++k) {
            const double z = (lattice.x(s + k) - li) * inv;
            ls[k] = log_survival_of_z(z);
            ld[k] = log_density_of_z(z, lnc);
            lam[k] = std::exp(ld[k] - ls[k]);  // hazard f / S; a ratio, so no cut-off
            sum_ls[k] = ls[k] + sum_ls[k];
            H[k] = lam[k] * hd + H[k];
            Lambda[k] = Lambda[k] + lam[k];
          }
        }
        for (std::size_t i = 0; i < n; ++i) {
          const double* ls = &LS[i * c];
          const double* ld = &LD[i * c];
          const double* lam = &LAM[i * c];
          const double li = loc[i], hd = dir[i], invd = inv_d[i];
          double sum = 0.0;
          for (std::size_t k = 0; k < len; ++k) {
            const double e = (ld[k] + sum_ls[k]) - ls[k];
            if (!(e > exp_cutoff)) continue;  // NaN skipped too
            const double g = std::exp(e);
            double M, Q;
            if (grid) {
              M = (((lattice.x(s + k) - li) * hd) * invd) + H[k];
              Q = lam[k];
            } else {
              M = H[k];
              Q = Lambda[k];
            }
            sum = sum + g * (M - Q * hd);
          }
          node[i] = (sum * wr) * dx + node[i];
        }
      }
      for (std::size_t i = 0; i < n; ++i) acc[i] = node[i] + acc[i];
    }
  };

  return parallel_reduce(
      m, [&] { return std::vector<double>(n, 0.0); }, fold_nodes, add_accumulators);
}

}  // namespace podium
