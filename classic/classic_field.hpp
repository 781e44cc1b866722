// The classic single-density model: one base distribution on L cells, moved by
// each entrant's offset; the field of all entrants and the implicit prices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace podium {

// The lattice of this model is the caller's cells: cell 0 is the best
// performance, offsets count cells, and every table below has length L.
// Cumulative tables are distribution functions: A[i] = mass of cells 0 .. i.
//
// Cost: the field is O(n L); one price is O(L) (two for an offset between
// whole cells). Memory is the base table, the field and a few tables per task.

// F[i] = density[0] + ... + density[i], summed in index order, unscaled.
std::vector<double> base_cdf(std::span<const double> density);

// floor((L - 1) / 2) in unsigned 64-bit arithmetic: the largest whole shift
// that leaves the centre of the table inside it. Fractional shifts are only
// interpolated inside (2 - h, h - 2).
std::uint64_t half_width(std::size_t cells);

// out[i] = a[i - k] with k clamped to -(L-1) .. L-1; 0 before the table and
// a[L-1] after it, so the table moves as a distribution function. Fails when
// a is empty (there is nothing to clamp to). out has the length of a.
void shift_whole(std::span<const double> a, std::int64_t k, std::span<double> out);

// F moved by x cells: inside the open window (2 - h, h - 2) the blend
// t shift_whole(F, ceil x) + (1 - t) shift_whole(F, floor x), t = x - floor x;
// at or above it shift_whole(F, h - 2); below it, or NaN, shift_whole(F, 2 - h).
// `spare` is scratch of length L.
void shift_fractional(std::span<const double> f, double x, std::uint64_t h, std::span<double> out,
                      std::span<double> spare);

// The field of n >= 1 entrants: cdf[i] = P(best cell <= i) and tie_count[i] =
// expected number of entrants in cell i given that the best cell is i.
struct classic_field {
  std::vector<double> cdf;
  std::vector<double> tie_count;
};

// Starts the field from the first entrant's table (tie count 1 everywhere).
classic_field start_classic_field(std::span<const double> first);

// Folds one more entrant's table into the field. `scratch` holds L doubles.
void add_to_classic_field(classic_field& field, std::span<const double> table, std::span<double> scratch);

// The field of the entrants at `offsets`, taken in order, each table being
// shift_fractional(F, offset, h). Fails when `offsets` is empty.
classic_field build_classic_field(std::span<const double> f, std::uint64_t h,
                                  std::span<const double> offsets);

// Tables one pricing task reuses from price to price.
struct price_scratch {
  explicit price_scratch(std::size_t cells);
  std::vector<double> table;      // the entrant's shifted table
  std::vector<double> mass;       // its masses, diff(table)
  std::vector<double> ratio;      // guarded survival ratio; the others' table is 1 - ratio
  std::vector<double> tie_share;  // one plus the others' expected tie count
};

// The expected share of the win of an entrant whose shifted table is x, its
// own table divided out of the field. x has length L >= 1.
double price_against_field(std::span<const double> x, const classic_field& field, price_scratch& s);

// The price of an entrant at offset x: a whole x (infinities included) at its
// own shift, clamped only to the table; any other x (NaN included) as the
// mix of the prices at the two whole shifts that bracket it in the window.
double price_at_offset(std::span<const double> f, std::uint64_t h, double x, const classic_field& field,
                       price_scratch& s);

// price_at_offset for every offset, in order, as a parallel map through the
// process's pool (the caller may hold the interpreter lock meanwhile).
std::vector<double> price_offsets(std::span<const double> f, std::uint64_t h, const classic_field& field,
                                  std::span<const double> offsets);

}  // namespace podium
