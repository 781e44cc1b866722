// GHK simulator of multinomial-probit shares: for every alternative, the
// probability that its utility is the largest, by sequential importance
// sampling of truncated normals, normalised over the alternatives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lattice/factor_model.hpp"

namespace podium {

// Sigma = V V^T + diag(d) over the first n rows of v and entries of d, row
// major; each entry sums its factor products in increasing factor order from
// 0 before the variance is added.
std::vector<double> utility_covariance(matrix_view v, std::span<const double> d, std::size_t n);

// Covariance of the differences U_o - U_b over the other alternatives o in
// increasing order (m = n - 1), with 1e-12 added to the diagonal, row major.
std::vector<double> difference_covariance(const double* sigma, std::size_t n, std::size_t b);

// Lower Cholesky factor of the m x m matrix `omega`, in place and column by
// column; the upper triangle is zeroed. Returns false as soon as a pivot is
// <= 0 (the matrix is not numerically positive definite).
bool cholesky_in_place(double* omega, std::size_t m);

// The unnormalised GHK estimate of P(alternative b has the largest utility),
// b < n, with R draws from the stream `stream_seed`. NaN when the difference
// covariance has a pivot <= 0, and 0 / 0 = NaN when R = 0.
double ghk_alternative_share(std::span<const double> mu, const double* sigma, std::size_t n,
                             std::size_t b, std::uint64_t r_draws, std::uint64_t stream_seed);

// Shares of every alternative, each simulated by one task from the stream
// seed + b (mod 2^64) and divided by the sum of all of them. The streams fix
// every draw, so the shares are the same for any number of workers.
// Fails (internal failure) when v has fewer than n rows or d fewer than n
// entries, n = mu.size().
std::vector<double> ghk_all_shares_kernel(std::span<const double> mu, matrix_view v,
                                          std::span<const double> d, std::uint64_t r_draws,
                                          std::uint64_t seed);

}  // namespace podium
