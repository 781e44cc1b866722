// Per-winner reduced-rank winner probabilities of the max-wins factor model
// over common draws supplied by the caller.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "lattice/factor_model.hpp"

namespace podium {

// U_i = mu_i + sum_c v[i][c] F_c + sqrt(d_i) e_i; row q of z holds the K
// factor draws and, in column K, the winner's own draw e_a. Given both, the
// others are independent, so P(a wins) is the mean over rows of
//   prod_{j != a} Phi((sd_a e_a + (mu_a - mu_j) - sum_c (v_jc - v_ac) F_c) / sd_j).
struct reduced_rank_inputs {
  std::span<const double> mu;  // n values
  matrix_view v;               // at least n rows, K columns
  std::span<const double> sd;  // sqrt(d_i), at least n
  matrix_view z;               // R rows, at least K + 1 columns
};

// P(a wins), a < n, as above, each CDF floored at 1e-300 before its logarithm and the
// product formed as exp of the sum of logarithms; NaN when z has no rows.
double winner_rectangle(const reduced_rank_inputs& in, std::size_t a);

// Raw (not normalised) probabilities of every winner, one task per winner;
// no randomness, so the result does not depend on the number of workers.
// Fails (internal failure) when v has fewer than n rows, d fewer than n
// entries or z fewer than K + 1 columns.
std::vector<double> per_winner_reduced_rank_kernel(std::span<const double> mu, matrix_view v,
                                                   std::span<const double> d, matrix_view z);

}  // namespace podium
