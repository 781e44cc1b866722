// top_k_slopes_kernel: the memberships of top_k_kernel with each entrant's
// derivative in its own mean, which moves only its own density.
#include "topk/membership_pass.hpp"
#include "topk/top_k.hpp"

namespace podium {

top_k_slopes_result top_k_slopes_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t k,
                                        double lo, double hi, std::uint64_t points, std::uint64_t parallel_from) {
  check_normal_field(mu, sd);
  const bool parallel = topk_work_measure(mu.size(), points) >= parallel_from;
  const double h = topk_spacing(lo, hi, points);
  const normal_field_tables tables = tabulate_normal_field(mu, sd, lo, h, points, parallel);
  top_k_slopes_result out;
  membership_pass(tables, sd, k, h, parallel, out.memberships, &out.slopes);
  return out;
}

}  // namespace podium
