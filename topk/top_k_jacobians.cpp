// top_k_jacobians_kernel: for a rival j, d q_i / d mu_j and d q_i / d sd_j
// are integrals of f_i f_j Q'_{k-1} (times z_j for the sd), Q'_t the count law
// of the entrants other than i and j, one removal away from i's others'
// distribution. The mu diagonal follows from translation invariance, the sd
// diagonal from the derivative of i's own density. O(points n^3) for the call.
#include "topk/top_k_jacobians.hpp"

#include <algorithm>
#include <string>

#include "lattice/factor_model.hpp"
#include "pool/failure.hpp"
#include "topk/deconvolution.hpp"
#include "topk/membership_pass.hpp"

namespace podium {

top_k_jacobians_result top_k_jacobians_kernel(std::span<const double> mu, std::span<const double> sd,
                                              std::uint64_t k, double lo, double hi, std::uint64_t points,
                                              std::uint64_t parallel_from) {
  check_normal_field(mu, sd);
  const std::size_t n = mu.size();
  if (points >= 1 && k > n)
    fail("k = " + std::to_string(k) + " exceeds the " + std::to_string(n) +
         " entrants of the field (the top-k Jacobians take 0 <= k <= n)");
  const bool parallel = topk_work_measure(n, points) >= parallel_from;
  const double h = topk_spacing(lo, hi, points);
  top_k_jacobians_result out;
  const std::size_t cells = checked_product(n, n, "Jacobian");
  checked_product(cells, 2, "pair of Jacobians");
  out.dmu.assign(cells, 0.0);
  out.dsd.assign(cells, 0.0);
  const normal_field_tables t = tabulate_normal_field(mu, sd, lo, h, points, parallel);
  const std::size_t npoints = static_cast<std::size_t>(points);
  // Below 1 and from n on the tail is constant and no rival term enters.
  const bool rivals = k >= 1 && k < n;
  const std::size_t kk = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));

  for_each_piece(n, parallel, [&](std::size_t begin, std::size_t end) {
    const std::size_t width = std::min(topk_entrant_block, end - begin);
    std::vector<double> o(width * n), w(n, 0.0), s(width);
    for (std::size_t b = begin; b < end; b += width) {
      const std::size_t be = std::min(b + width, end);
      std::fill(s.begin(), s.end(), 0.0);
      for (std::size_t p = 0; p < npoints; ++p) {
        remove_entrants(t.count_row(p), n, t.cdf_row(p), b, be, o.data());
        const double* pdf = t.pdf_row(p);
        const double* z = t.z_row(p);
        for (std::size_t i = b; i < be; ++i) {
          const double* oi = o.data() + (i - b) * n;
          // The own-density term uses the sum of the clamped terms below k,
          // not the one-sided clamped tail of the memberships.
          double T = 0.0;
          for (std::size_t m = 0; m < kk; ++m) T = T + oi[m];
          const double zi = z[i];
          s[i - b] = s[i - b] + T * (((zi * zi + (-1.0)) * pdf[i]) / sd[i]);
          if (rivals) rival_terms(oi, n, t.cdf_row(p), i, kk - 1, w.data(), nullptr);
          double* dmu = out.dmu.data() + i * n;
          double* dsd = out.dsd.data() + i * n;
          const double fi = pdf[i];
          auto add = [&](std::size_t j) {
            const double wf = w[j] * fi;
            dmu[j] = dmu[j] + wf * pdf[j];
            dsd[j] = dsd[j] + (z[j] * wf) * pdf[j];
          };
          for (std::size_t j = 0; j < i; ++j) add(j);
          for (std::size_t j = i + 1; j < n; ++j) add(j);
        }
      }
      for (std::size_t i = b; i < be; ++i) {
        double* dmu = out.dmu.data() + i * n;
        double* dsd = out.dsd.data() + i * n;
        for (std::size_t j = 0; j < n; ++j)
          if (j != i) {
            dmu[j] = h * dmu[j];
            dsd[j] = dsd[j] * h;
          }
        double sum = -0.0;
        for (std::size_t j = 0; j < n; ++j) sum = sum + dmu[j];
        dmu[i] = -sum;
        dsd[i] = s[i - b] * h;
      }
    }
  });
  return out;
}

}  // namespace podium
