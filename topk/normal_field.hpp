// The lattice tables of a field of independent normal performances (CDF,
// density, standardised distance, count distribution), shared by the top-k
// and rank kernels, and the rule that decides when their phases go parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pool/pool.hpp"

namespace podium {

// A phase runs on the calling thread below this work measure n * n * points:
// small fields pay no pool overhead.
inline constexpr std::uint64_t topk_parallel_threshold = 1'000'000;

// n * n * points, saturating instead of wrapping.
std::uint64_t topk_work_measure(std::size_t n, std::uint64_t points);

// Fails (internal failure) for an empty field or an sd shorter than mu.
void check_normal_field(std::span<const double> mu, std::span<const double> sd);

// h = (hi - lo) / (points - 1), points - 1 taken as an unsigned integer.
inline double topk_spacing(double lo, double hi, std::uint64_t points) {
  return (hi - lo) / static_cast<double>(points - 1);
}

// Row-major tables, one row per lattice point x_r = r * h + lo:
//   cdf_table[r][j]   = Phi(z) = 0.5 erfc(z * -1/sqrt2),
//   pdf_table[r][j]   = exp((z * -0.5) * z) * (1/sqrt(2 pi)) / sd_j,
//   z_table[r][j]     = z = (x_r - mu_j) / sd_j (a true division),
//   count_table[r][m] = P(exactly m of the n entrants are at or below x_r).
struct normal_field_tables {
  std::size_t entrants = 0;
  std::uint64_t points = 0;
  std::vector<double> cdf_table, pdf_table, z_table, count_table;

  const double* cdf_row(std::size_t r) const { return cdf_table.data() + r * entrants; }
  const double* pdf_row(std::size_t r) const { return pdf_table.data() + r * entrants; }
  const double* z_row(std::size_t r) const { return z_table.data() + r * entrants; }
  const double* count_row(std::size_t r) const { return count_table.data() + r * (entrants + 1); }
};

// The entries of cdf_table and pdf_table from z, cell by cell, before the
// density's division by sd: cdf[c] = 0.5 erfc(z * -1/sqrt2) and density[c] =
// exp((z * -0.5) * z) * (1/sqrt(2 pi)). The tables and the top-k Jacobians'
// own layout share it.
void normal_cells(const double* z, double* cdf, double* density, std::size_t cells);

// Builds the four tables; `parallel` splits the rows over the worker pool
// (the values do not depend on it). mu and sd hold at least n entries.
normal_field_tables tabulate_normal_field(std::span<const double> mu, std::span<const double> sd, double lo,
                                          double h, std::uint64_t points, bool parallel);

// body(begin, end) over pieces of [0, count): one piece on the calling thread,
// or pieces spread over the worker pool. Each index belongs to one piece.
template <class Body>
void for_each_piece(std::size_t count, bool parallel, Body body) {
  if (!parallel) {
    if (count > 0) body(std::size_t{0}, count);
    return;
  }
  parallel_reduce(
      count, [] { return char{0}; }, [&](std::size_t begin, std::size_t end, char&) { body(begin, end); },
      [](char&, char&) {});
}

}  // namespace podium
