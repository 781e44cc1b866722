// rank_jacobian_kernel: for entrant i and a rival j, d p_i / d mu_j is the
// integral of f_i f_j (Q'_{r-1} - Q'_{r-2}), Q'_t the count law of the
// entrants other than i and j, taken from i's others' distribution by one
// more removal; the diagonal follows from translation invariance.
// O(points n^3) for the call.
#include "topk/rank_jacobian.hpp"

#include <algorithm>
#include <string>

#include "lattice/factor_model.hpp"
#include "pool/failure.hpp"
#include "topk/deconvolution.hpp"
#include "topk/membership_pass.hpp"

namespace podium {

rank_jacobian_result rank_jacobian_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t r,
                                          double lo, double hi, std::uint64_t points,
                                          std::uint64_t parallel_from) {
  check_normal_field(mu, sd);
  const std::size_t n = mu.size();
  if (points >= 1 && (r == 0 || r > n))
    fail("place r = " + std::to_string(r) + " is outside 1 .. " + std::to_string(n) +
         " (r is one-based and the field has " + std::to_string(n) + " entrants)");
  const bool parallel = topk_work_measure(n, points) >= parallel_from;
  const double h = topk_spacing(lo, hi, points);
  rank_jacobian_result out;
  out.marginals.assign(n, 0.0);
  out.jacobian.assign(checked_product(n, n, "Jacobian"), 0.0);
  const normal_field_tables t = tabulate_normal_field(mu, sd, lo, h, points, parallel);
  const std::size_t npoints = static_cast<std::size_t>(points);
  // Q'_{r-1} exists while r - 1 <= n - 2; Q'_{r-2} from r = 2 on. Both come
  // from one chain per rival.
  const std::size_t place = static_cast<std::size_t>(r);
  const bool upper = place < n, lower = place >= 2;

  for_each_piece(n, parallel, [&](std::size_t begin, std::size_t end) {
    const std::size_t width = std::min(topk_entrant_block, end - begin);
    std::vector<double> o(width * n), at(n), previous(n), s(width);
    for (std::size_t b = begin; b < end; b += width) {
      const std::size_t be = std::min(b + width, end);
      std::fill(s.begin(), s.end(), 0.0);
      for (std::size_t p = 0; p < npoints; ++p) {
        remove_entrants(t.count_row(p), n, t.cdf_row(p), b, be, o.data());
        const double* pdf = t.pdf_row(p);
        for (std::size_t i = b; i < be; ++i) {
          const double* oi = o.data() + (i - b) * n;
          s[i - b] = s[i - b] + oi[place - 1] * pdf[i];
          if (n < 2) continue;
          if (upper) rival_terms(oi, n, t.cdf_row(p), i, place - 1, at.data(), lower ? previous.data() : nullptr);
          else rival_terms(oi, n, t.cdf_row(p), i, place - 2, previous.data(), nullptr);
          double* row = out.jacobian.data() + i * n;
          const double fi = pdf[i];
          auto add = [&](std::size_t j) {
            double L = upper ? at[j] : 0.0;
            if (lower) L = L - previous[j];
            row[j] = row[j] + (L * pdf[j]) * fi;
          };
          for (std::size_t j = 0; j < i; ++j) add(j);
          for (std::size_t j = i + 1; j < n; ++j) add(j);
        }
      }
      for (std::size_t i = b; i < be; ++i) {
        out.marginals[i] = s[i - b] * h;
        double* row = out.jacobian.data() + i * n;
        for (std::size_t j = 0; j < n; ++j)
          if (j != i) row[j] = row[j] * h;
        double sum = -0.0;
        for (std::size_t j = 0; j < n; ++j) sum = sum + row[j];
        row[i] = -sum;
      }
    }
  });
  return out;
}

}  // namespace podium
