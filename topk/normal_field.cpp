// Tabulation of the independent-normal field and its count distribution.
#include "topk/normal_field.hpp"

#include <limits>
#include <string>

#include "lattice/factor_model.hpp"
#include "lattice/normal_base.hpp"
#include "lattice/vector_math.hpp"
#include "pool/failure.hpp"

namespace podium {

namespace {

constexpr double inv_sqrt_two_pi = 0.3989422804014327;

// One lattice row: z, Phi(z) and the density of every entrant, then the count
// distribution built from the CDF row.
void tabulate_row(std::span<const double> mu, std::span<const double> sd, double x, std::size_t n, double* z,
                  double* cdf, double* pdf, double* count) {
  for (std::size_t j = 0; j < n; ++j) z[j] = (x - mu[j]) / sd[j];
  // The normal base goes through the array functions on the whole row: the
  // arguments are written in place and transformed there.
  for (std::size_t j = 0; j < n; ++j) cdf[j] = z[j] * -inv_sqrt_two;
  vec::erfc(cdf, cdf, n);
  for (std::size_t j = 0; j < n; ++j) cdf[j] = 0.5 * cdf[j];
  for (std::size_t j = 0; j < n; ++j) pdf[j] = (z[j] * -0.5) * z[j];
  vec::exp(pdf, pdf, n);
  // The constant multiplies before the division by sd, as written.
  for (std::size_t j = 0; j < n; ++j) pdf[j] = (pdf[j] * inv_sqrt_two_pi) / sd[j];

  // Adding entrants one at a time in index order: after entrant j the first
  // j + 2 entries hold the count among entrants 0 .. j. The entries above
  // j + 1 are still the zeros of the allocation, which the recursion relies
  // on; m runs downwards so that count[m - 1] is read before it is updated.
  count[0] = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double F = cdf[j], G = 1.0 - F;
    for (std::size_t m = j + 1; m >= 1; --m) count[m] = count[m] * G + count[m - 1] * F;
    count[0] = G * count[0];
  }
}

}  // namespace

std::uint64_t topk_work_measure(std::size_t n, std::uint64_t points) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t nn = static_cast<std::uint64_t>(n);
  if (nn != 0 && nn > most / nn) return most;
  const std::uint64_t square = nn * nn;
  if (square != 0 && points > most / square) return most;
  return square * points;
}

void check_normal_field(std::span<const double> mu, std::span<const double> sd) {
  if (mu.empty()) fail("input 'mu' is empty: the field needs at least one entrant");
  check_length(sd, mu.size(), "sd", "the field of 'mu'");
}

normal_field_tables tabulate_normal_field(std::span<const double> mu, std::span<const double> sd, double lo,
                                          double h, std::uint64_t points, bool parallel) {
  const std::size_t n = mu.size();
  check_normal_field(mu, sd);
  normal_field_tables t;
  t.entrants = n;
  t.points = points;
  const std::size_t cells = checked_product(points, n, "lattice tables");
  const std::size_t count_cells = checked_product(points, n + 1, "count table");
  t.cdf_table.assign(cells, 0.0);
  t.pdf_table.assign(cells, 0.0);
  t.z_table.assign(cells, 0.0);
  t.count_table.assign(count_cells, 0.0);
  for_each_piece(static_cast<std::size_t>(points), parallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const double x = static_cast<double>(r) * h + lo;
      tabulate_row(mu, sd, x, n, t.z_table.data() + r * n, t.cdf_table.data() + r * n,
                   t.pdf_table.data() + r * n, t.count_table.data() + r * (n + 1));
    }
  });
  return t;
}

}  // namespace podium
