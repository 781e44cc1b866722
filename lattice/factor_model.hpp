// Inputs of the factor model (locations, loadings, variances, factor nodes and
// weights), the location table built from them, the field lattice and its
// default window. Shared by every kernel of the min-wins factor race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace podium {

// A row-major table of doubles owned elsewhere.
struct matrix_view {
  const double* data = nullptr;
  std::size_t rows = 0, cols = 0;
  const double* row(std::size_t r) const { return data + r * cols; }
};

// The factor model: performance of entrant i at node r is
// loc[r][i] + sd_i Z_i with loc[r][i] = mu_i + sum_k v[i][k] f[r][k].
struct factor_field {
  std::span<const double> mu;  // n locations
  matrix_view v;               // n x q loadings (at least n rows)
  std::span<const double> d;   // idiosyncratic variances (at least n)
  matrix_view f;               // m x q nodes (at least q columns when q >= 1)
  std::span<const double> w;   // node weights (at least m), used as given
  const char* nodes_name = "f";  // the caller's name for the node table, for messages
  std::size_t entrants() const { return mu.size(); }
  std::size_t nodes() const { return f.rows; }
  std::size_t factors() const { return v.cols; }
};

// Fails (internal failure) when an input is shorter than the shapes that mu
// and the node table imply; `extra` names further n-long inputs to check.
void check_factor_shapes(const factor_field& field);
void check_length(std::span<const double> x, std::size_t needed, const char* name, const char* why);

// a * b for table sizes built from caller-supplied counts; fails (internal
// failure) naming the table and its size instead of wrapping, so a table is
// never smaller than its indices, and refuses a table of doubles that could
// not fit in the machine's memory before anything is allocated or touched.
std::size_t checked_product(std::uint64_t a, std::uint64_t b, const char* what);

// Bytes that one table could ever be given: the machine's memory and swap,
// capped at the 2^56-byte user address space of x86-64; read once per process.
std::uint64_t table_memory_limit();

// A size in bytes for messages: "512 bytes", "7.5 GiB".
std::string byte_text(long double bytes);

// Per-entrant constants for every entry of d (surplus entries included).
struct entrant_scales {
  std::vector<double> sd;              // sqrt(d_i)
  std::vector<double> inv_sd;          // 1 / sd_i
  std::vector<double> log_norm_const;  // ln sd_i + ln sqrt(2 pi)
  double largest_sd;                   // NaN skipped; -max double when none
  double smallest_sd;                  // NaN skipped; +max double when none
};
entrant_scales make_entrant_scales(std::span<const double> d);

// loc[r][i], one row of n per node, with the smallest and largest finite-or-
// infinite entry (NaN skipped; folds start from +-max double).
struct location_table {
  std::vector<double> loc;
  std::size_t nodes = 0, entrants = 0;
  double smallest, largest;
  const double* row(std::size_t r) const { return loc.data() + r * entrants; }
};
location_table make_location_table(const factor_field& field);

struct window {
  double lo, hi;
};

// (lo, hi) as given when both are finite and hi > lo; otherwise both replaced
// by [smallest - pad, largest + pad] with pad = pad_factor * largest_sd.
window default_window(double lo, double hi, const location_table& table, double largest_sd,
                      double pad_factor);

// Equally spaced lattice: x_k = k * dx + lo, every point weighted dx (plain
// rectangle sums, no half weights at the ends).
struct field_lattice {
  double lo, dx;
  std::uint64_t points;
  double x(std::uint64_t k) const { return static_cast<double>(k) * dx + lo; }
};
field_lattice make_lattice(window win, std::uint64_t points);

}  // namespace podium
