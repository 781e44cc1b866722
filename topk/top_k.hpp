// Top-k membership probabilities of independent normal performances (lowest
// performance first), with and without the own translation slopes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "topk/normal_field.hpp"

namespace podium {

// q_i = h sum_r tail_i(x_r) pdf_i(x_r), tail_i = P(fewer than k of the others
// at or below x_r). k = 0 gives 0, k >= n each entrant's lattice mass. Phases
// go parallel from `parallel_from` on the work measure n * n * points.
std::vector<double> top_k_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t k,
                                 double lo, double hi, std::uint64_t points,
                                 std::uint64_t parallel_from = topk_parallel_threshold);

struct top_k_slopes_result {
  std::vector<double> memberships;  // bit for bit those of top_k_kernel
  std::vector<double> slopes;       // d q_i / d mu_i = h sum_r tail_i pdf_i z_i / sd_i
};

top_k_slopes_result top_k_slopes_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t k,
                                        double lo, double hi, std::uint64_t points,
                                        std::uint64_t parallel_from = topk_parallel_threshold);

}  // namespace podium
