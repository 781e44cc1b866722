// rank_marginals_kernel: one full deconvolution per entrant and lattice
// point, accumulated place by place; O(points n^2) like the count table.
#include "topk/rank_marginals.hpp"

#include <algorithm>

#include "lattice/factor_model.hpp"
#include "topk/deconvolution.hpp"
#include "topk/membership_pass.hpp"

namespace podium {

std::vector<double> rank_marginals_kernel(std::span<const double> mu, std::span<const double> sd, double lo,
                                          double hi, std::uint64_t points, std::uint64_t parallel_from) {
  check_normal_field(mu, sd);
  const std::size_t n = mu.size();
  const bool parallel = topk_work_measure(n, points) >= parallel_from;
  const double h = topk_spacing(lo, hi, points);
  std::vector<double> out(checked_product(n, n, "rank table"), 0.0);
  const normal_field_tables t = tabulate_normal_field(mu, sd, lo, h, points, parallel);
  const std::size_t npoints = static_cast<std::size_t>(points);

  // Row i of the result is entrant i's accumulator; the scratch holds the
  // others' distributions of a block of entrants at one lattice point.
  for_each_piece(n, parallel, [&](std::size_t begin, std::size_t end) {
    const std::size_t width = std::min(topk_entrant_block, end - begin);
    std::vector<double> q(width * n);
    for (std::size_t b = begin; b < end; b += width) {
      const std::size_t be = std::min(b + width, end);
      for (std::size_t r = 0; r < npoints; ++r) {
        remove_entrants(t.count_row(r), n, t.cdf_row(r), b, be, q.data());
        const double* pdf = t.pdf_row(r);
        for (std::size_t i = b; i < be; ++i) {
          const double f = pdf[i];
          const double* qi = q.data() + (i - b) * n;
          double* acc = out.data() + i * n;
          for (std::size_t m = 0; m < n; ++m) acc[m] = qi[m] * f + acc[m];
        }
      }
      for (std::size_t i = b; i < be; ++i) {
        double* acc = out.data() + i * n;
        for (std::size_t m = 0; m < n; ++m) acc[m] = acc[m] * h;
      }
    }
  });
  return out;
}

}  // namespace podium
