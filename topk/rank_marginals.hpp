// Full finishing-place distributions of independent normal performances
// (place 1 = lowest performance).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "topk/normal_field.hpp"

namespace podium {

// Row-major n x n: [i * n + m] = P(entrant i finishes in place m + 1)
// = h sum_r others_count_i(x_r)[m] pdf_i(x_r), each term clamped.
std::vector<double> rank_marginals_kernel(std::span<const double> mu, std::span<const double> sd, double lo,
                                          double hi, std::uint64_t points,
                                          std::uint64_t parallel_from = topk_parallel_threshold);

}  // namespace podium
