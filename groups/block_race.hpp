// Max-wins races of entrants in blocks that share one random component per
// block: a scalar one (a loading per entrant) or an R-dimensional one (a row).
//
// Entrant k of block b performs X_k = mu_k + shift_k(A_b) + sd_k Z_k, where
// A_b takes rule point j with weight w_j. At a lattice point x, with
// l_kj = ln Phi(z_kj), z_kj = (x - mu_k - shift_kj) / sd_k:
//   S_bj = sum_{k in b} l_kj               all of block b below x, given A_b = j
//   G_b  = ln sum_j w_j exp(S_bj)           all of block b below x (floored at -690)
//   R_b  = sum_b' G_b' - G_b                everyone outside b below x
//   acc_k += exp(R_b) sum_j w_j exp(S_bj - l_kj) phi(z_kj) / sd_k
// so the whole field costs O(n F) log-CDF evaluations per point instead of a
// product over everyone else for each entrant. p_k = max(h acc_k, 0).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lattice/factor_model.hpp"

namespace podium {

// Scalar component: shift_kj = v_k a_nodes[j]. lo, hi are used when both are
// finite, else the window covers mu_k -+ (|v_k| max|a| + 8 sd_k) for all k.
// n F <= fast_max_entries keeps every entrant's rows of a point in two n x F
// tables; above it, one block's rows at a time (log-CDFs evaluated twice for
// blocks that contribute).
std::vector<double> block_race_kernel(std::span<const double> mu, std::span<const double> sd,
                                      std::span<const double> v, std::span<const std::int64_t> starts,
                                      std::span<const double> a_nodes, std::span<const double> a_weights,
                                      std::uint64_t points, double lo, double hi,
                                      std::uint64_t fast_max_entries);

// Vector component: rule points are the F rows of `nodes` (R columns) and
// shift_kj = sum_t v[k][t] nodes[j][t], tabulated once. The default window uses
// each entrant's largest |shift| in place of |v_k| max|a|.
std::vector<double> block_race_r_kernel(std::span<const double> mu, std::span<const double> sd,
                                        matrix_view v, std::span<const std::int64_t> starts,
                                        matrix_view nodes, std::span<const double> weights,
                                        std::uint64_t points, double lo, double hi);

}  // namespace podium
