// top_k_kernel: memberships from the count table, one deconvolution tail per
// entrant and lattice point, O(points n^2) for the call.
#include "topk/top_k.hpp"

#include "topk/membership_pass.hpp"

namespace podium {

std::vector<double> top_k_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t k,
                                 double lo, double hi, std::uint64_t points, std::uint64_t parallel_from) {
  check_normal_field(mu, sd);
  const bool parallel = topk_work_measure(mu.size(), points) >= parallel_from;
  const double h = topk_spacing(lo, hi, points);
  const normal_field_tables tables = tabulate_normal_field(mu, sd, lo, h, points, parallel);
  std::vector<double> q;
  membership_pass(tables, sd, k, h, parallel, q, nullptr);
  return q;
}

}  // namespace podium
