// Tabulation of the independent-normal field and its count distribution.
#include "topk/normal_field.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <string>

#include "lattice/factor_model.hpp"
#include "vecmath/normal_base.hpp"
#include "vecmath/target_clones.hpp"
#include "vecmath/vector_math.hpp"
#include "pool/cache_sizes.hpp"
#include "pool/failure.hpp"

namespace podium {

namespace {

constexpr double inv_sqrt_two_pi = 0.3989422804014327;

// Adding entrants one at a time in index order: after entrant j the first
// j + 2 entries hold the count among entrants 0 .. j,
//   new[m] = old[m] G + old[m - 1] F (m = j + 1 .. 1),  new[0] = G old[0],
// where old[j + 1] is still a zero of the allocation, which the recursion
// relies on. Every new entry is formed from old ones only, so instead of
// updating in place from the top down the rows alternate between the table
// row and a scratch row and the loop runs upwards over contiguous memory: the
// same operations on the same values. The parity of n decides which buffer
// starts, so that the last entrant writes the table row. An AVX2 copy is
// picked at load time where the processor has it (vecmath/target_clones.hpp).
PLACINGS_AVX2_CLONES
void build_count_row(const double* cdf, std::size_t n, double* count, double* scratch) {
  std::fill(scratch, scratch + n + 1, 0.0);
  double* old_row = n % 2 == 0 ? count : scratch;
  double* new_row = n % 2 == 0 ? scratch : count;
  old_row[0] = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double F = cdf[j], G = 1.0 - F;
    for (std::size_t m = 1; m <= j + 1; ++m) new_row[m] = old_row[m] * G + old_row[m - 1] * F;
    new_row[0] = G * old_row[0];
    std::swap(old_row, new_row);
  }
}

// The same recursion for eight lattice rows at once, one row per lane: the
// count rows of cdf rows 0 .. 7 (n entries each) into count rows 0 .. 7 (n + 1
// entries each), the lanes' running rows kept in `lanes` (8 (n + 1) doubles).
// Each lane performs the operations of build_count_row (new[m] = old[m] G +
// old[m - 1] F, the products then the sum, never fused), so the values are the
// same bits; copies for wider vector sets are picked at load time as above.
PLACINGS_VECTOR_CLONES
void build_count_rows8(const double* cdf, std::size_t n, double* count, double* lanes) {
  typedef double eight __attribute__((vector_size(64)));
  const auto at = [lanes](std::size_t m) { return lanes + 8 * m; };
  for (std::size_t m = 0; m <= n; ++m)
    for (std::size_t l = 0; l < 8; ++l) at(m)[l] = m == 0 ? 1.0 : 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    eight F, G;
    for (std::size_t l = 0; l < 8; ++l) F[l] = cdf[l * n + j];
    G = 1.0 - F;
    eight below, above;
    std::memcpy(&above, at(j + 1), sizeof above);
    for (std::size_t m = j + 1; m >= 1; --m) {
      std::memcpy(&below, at(m - 1), sizeof below);
      const eight value = above * G + below * F;
      std::memcpy(at(m), &value, sizeof value);
      above = below;
    }
    const eight first = G * above;
    std::memcpy(at(0), &first, sizeof first);
  }
  for (std::size_t l = 0; l < 8; ++l)
    for (std::size_t m = 0; m <= n; ++m) count[l * (n + 1) + m] = at(m)[l];
}

// Lattice rows r in [begin, end) (the tables' rows are contiguous): z, Phi(z) and
// the density of every entrant, the normal base through the array functions over
// all the rows at once (the arguments written in place and transformed there;
// each value is the same as row by row), then each row's count distribution
// from its CDF row, eight rows at a time; `scratch` holds 8 (n + 1) doubles.
void tabulate_rows(std::span<const double> mu, std::span<const double> sd, double lo, double h, std::size_t n,
                   std::size_t begin, std::size_t end, normal_field_tables& t, double* scratch) {
  double* z = t.z_table.data() + begin * n;
  double* cdf = t.cdf_table.data() + begin * n;
  double* pdf = t.pdf_table.data() + begin * n;
  const std::size_t cells = (end - begin) * n;
  for (std::size_t r = begin; r < end; ++r) {
    const double x = static_cast<double>(r) * h + lo;
    double* zr = z + (r - begin) * n;
    for (std::size_t j = 0; j < n; ++j) zr[j] = (x - mu[j]) / sd[j];
  }
  normal_cells(z, cdf, pdf, cells);
  for (std::size_t r = begin; r < end; ++r) {
    double* pr = pdf + (r - begin) * n;
    for (std::size_t j = 0; j < n; ++j) pr[j] = pr[j] / sd[j];
  }
  std::size_t r = begin;
  for (; r + 8 <= end; r += 8)
    build_count_rows8(cdf + (r - begin) * n, n, t.count_table.data() + r * (n + 1), scratch);
  for (; r < end; ++r) build_count_row(cdf + (r - begin) * n, n, t.count_table.data() + r * (n + 1), scratch);
}

}  // namespace

void normal_cells(const double* z, double* cdf, double* density, std::size_t cells) {
  for (std::size_t c = 0; c < cells; ++c) cdf[c] = z[c] * -inv_sqrt_two;
  vec::erfc(cdf, cdf, cells);
  for (std::size_t c = 0; c < cells; ++c) cdf[c] = 0.5 * cdf[c];
  for (std::size_t c = 0; c < cells; ++c) density[c] = (z[c] * -0.5) * z[c];
  vec::exp(density, density, cells);
  // The constant multiplies before the division by sd, as written.
  for (std::size_t c = 0; c < cells; ++c) density[c] = density[c] * inv_sqrt_two_pi;
}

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
  checked_product(count_cells, 4, "four lattice tables of the field");  // together, before any is filled
  t.cdf_table.assign(cells, 0.0);
  t.pdf_table.assign(cells, 0.0);
  t.z_table.assign(cells, 0.0);
  t.count_table.assign(count_cells, 0.0);
  for_each_piece(static_cast<std::size_t>(points), parallel, [&](std::size_t begin, std::size_t end) {
    std::vector<double> scratch(8 * (n + 1));
    // Stretches of rows, so that the array functions run over long rows but each table's
    // stretch stays within the size of the first-level data cache.
    const std::size_t cells = machine_cache_sizes().l1_data / sizeof(double);
    const std::size_t stretch = std::max<std::size_t>(1, cells / std::max<std::size_t>(n, 1));
    for (std::size_t r = begin; r < end; r += stretch)
      tabulate_rows(mu, sd, lo, h, n, r, std::min(end, r + stretch), t, scratch.data());
  });
  return t;
}

}  // namespace podium
