// Both Jacobians of the top-k memberships of independent normal performances:
// in the means and in the standard deviations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "topk/normal_field.hpp"

namespace podium {

struct top_k_jacobians_result {
  std::vector<double> dmu;  // n x n row-major: d q_i / d mu_j
  std::vector<double> dsd;  // n x n row-major: d q_i / d sd_j
};

// k = 0 and k = n give the derivatives of the constant tails (the rival terms
// vanish); with points >= 1, k > n is an internal failure raised before any
// work. points = 0 reads nothing and gives zeros (the dmu diagonal -0.0).
top_k_jacobians_result top_k_jacobians_kernel(std::span<const double> mu, std::span<const double> sd,
                                              std::uint64_t k, double lo, double hi, std::uint64_t points,
                                              std::uint64_t parallel_from = topk_parallel_threshold);

}  // namespace podium
