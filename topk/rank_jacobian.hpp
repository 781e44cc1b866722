// One finishing place's marginals and their Jacobian in the means, for
// independent normal performances (place 1 = lowest performance).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "topk/normal_field.hpp"

namespace podium {

struct rank_jacobian_result {
  std::vector<double> marginals;  // n: P(entrant i finishes in place r)
  std::vector<double> jacobian;   // n x n row-major: d marginal_i / d mu_j
};

// r is one-based. With points >= 1, r = 0 or r > n is an internal failure,
// raised before any work; with points = 0 nothing is read and every value is
// zero (the diagonal -0.0).
rank_jacobian_result rank_jacobian_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t r,
                                          double lo, double hi, std::uint64_t points,
                                          std::uint64_t parallel_from = topk_parallel_threshold);

}  // namespace podium
