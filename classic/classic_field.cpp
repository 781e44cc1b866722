// Shifted tables, the classic field and the implicit prices against it.
#include "classic/classic_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pool/failure.hpp"
#include "pool/pool.hpp"
#include "pool/process_pool.hpp"

namespace podium {

namespace {

constexpr double lowest = -std::numeric_limits<double>::max();

// Guards of the field and the price: 1e-18 keeps a ratio of two vanishing
// probabilities finite (and near its numerator's constant), 1e-6 bounds the
// division by an entrant's own survival where that survival is nearly gone.
constexpr double tiny = 1e-18;
constexpr double small = 1e-6;

// A whole offset as a cell count; the infinities and anything beyond the
// signed 64-bit range saturate (the clamp to the table follows anyway).
std::int64_t saturating_cells(double x) {
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The others' expected tie count in cell i, from the field's count c with this
// entrant (survival u = 1 - X[i], mass p) divided out; q is the others' mass
// in the cell and v their survival. Both forms solve the field's update
//   c = ((k + 1) q p + k q u + v p) / (q p + q u + v p)
// for k. Below the entrant's mode cell it is solved as it stands; from the
// mode on it is first divided through by q p, with guards of its own. The two
// differ where the guards matter, so the switch at the mode is part of the price.
inline double others_count_below_mode(double c, double u, double p, double q, double v) {
  return (c * (u + p) * q + c * p * v - (v + q) * p + tiny) / ((u + p) * q + tiny);
}
inline double others_count_from_mode(double c, double u, double p, double q, double v) {
  const double alpha = (v + tiny) / (q + small);
  const double beta = (u + tiny) / (p + small);
  return c * alpha / (beta + 1) + c - (alpha + 1) / (beta + 1);
}

}  // namespace

std::vector<double> base_cdf(std::span<const double> density) {
  std::vector<double> f(density.begin(), density.end());
  for (std::size_t i = 1; i < f.size(); ++i) f[i] += f[i - 1];
  return f;
}

std::uint64_t half_width(std::size_t cells) { return (static_cast<std::uint64_t>(cells) - 1) / 2; }

void shift_whole(std::span<const double> a, std::int64_t k, std::span<double> out) {
  const std::size_t cells = a.size();
  if (cells == 0) fail("the density has no cells, so an offset cannot be shifted");
  if (out.size() != cells) fail("a shifted table must have the length of the table it shifts");
  const auto last = static_cast<std::int64_t>(cells - 1);
  k = std::clamp(k, -last, last);
  if (k >= 0) {
    const auto z = static_cast<std::size_t>(k);
    std::fill_n(out.begin(), z, 0.0);
    std::copy_n(a.begin(), cells - z, out.begin() + static_cast<std::ptrdiff_t>(z));
  } else {
    const auto z = static_cast<std::size_t>(-k);
    std::copy(a.begin() + static_cast<std::ptrdiff_t>(z), a.end(), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(cells - z), out.end(), a[cells - 1]);
  }
}

void shift_fractional(std::span<const double> f, double x, std::uint64_t h, std::span<double> out,
                      std::span<double> spare) {
  // The window is compared in floating point: 2 - h and h - 2 as numbers, not
  // as wrapped unsigned values, so it is empty for h <= 2.
  const double hd = static_cast<double>(h);
  const auto hs = static_cast<std::int64_t>(h);
  if (2.0 - hd < x && x < hd - 2.0) {
    const double below = std::floor(x);
    const double t = x - below;
    shift_whole(f, static_cast<std::int64_t>(std::ceil(x)), spare);
    shift_whole(f, static_cast<std::int64_t>(below), out);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = t * spare[i] + (1 - t) * out[i];
  } else if (x >= hd - 2.0) {
    shift_whole(f, hs - 2, out);
  } else {  // below the window, or NaN
    shift_whole(f, 2 - hs, out);
  }
}

classic_field start_classic_field(std::span<const double> first) {
  return {std::vector<double>(first.begin(), first.end()), std::vector<double>(first.size(), 1.0)};
}

void add_to_classic_field(classic_field& field, std::span<const double> table, std::span<double> scratch) {
  const std::size_t cells = table.size();
  if (field.cdf.size() != cells || scratch.size() < cells) fail("classic field tables of different lengths");
  if (cells == 0) return;
  double* s = field.cdf.data();
  double* c = field.tie_count.data();
  const double* fj = table.data();
  // The best-so-far masses come from the table before this entrant joins.
  double* ps = scratch.data();
  ps[0] = s[0];
  for (std::size_t i = 1; i < cells; ++i) ps[i] = s[i] - s[i - 1];
  // Given that the new best cell is i, either both the best so far and entrant
  // j are there (a), or only the best so far (b), or only entrant j (c).
  auto update = [&](std::size_t i, double pj) {
    const double a = ps[i] * pj;
    const double b = (1 - fj[i]) * ps[i];
    const double cc = (1 - s[i]) * pj;
    c[i] = ((c[i] + 1) * a + c[i] * b + cc + tiny) / (a + b + cc + tiny);
    s[i] = 1 - (1 - s[i]) * (1 - fj[i]);
  };
  update(0, fj[0]);
  for (std::size_t i = 1; i < cells; ++i) update(i, fj[i] - fj[i - 1]);
}

classic_field build_classic_field(std::span<const double> f, std::uint64_t h,
                                  std::span<const double> offsets) {
  if (offsets.empty()) fail("the classic field needs at least one entrant, and there is no offset");
  std::vector<double> table(f.size()), spare(f.size());
  shift_fractional(f, offsets[0], h, table, spare);
  classic_field field = start_classic_field(table);
  for (std::size_t j = 1; j < offsets.size(); ++j) {
    shift_fractional(f, offsets[j], h, table, spare);
    add_to_classic_field(field, table, spare);
  }
  return field;
}

price_scratch::price_scratch(std::size_t cells) : table(cells), mass(cells), ratio(cells), tie_share(cells) {}

double price_against_field(std::span<const double> x, const classic_field& field, price_scratch& s) {
  const std::size_t cells = x.size();
  if (cells == 0 || field.cdf.size() != cells || field.tie_count.size() != cells || s.mass.size() < cells)
    fail("an entrant's table and the classic field must have the same, non-zero length");
  const double* xs = x.data();
  const double* sf = field.cdf.data();
  const double* cf = field.tie_count.data();
  double* p = s.mass.data();
  double* ratio = s.ratio.data();
  double* share = s.tie_share.data();

  p[0] = xs[0];
  for (std::size_t i = 1; i < cells; ++i) p[i] = xs[i] - xs[i - 1];
  // The others' survival is the field's survival over the entrant's own:
  // G[i] = 1 - ratio[i].
  for (std::size_t i = 0; i < cells; ++i) ratio[i] = (1 - sf[i] + tiny) / (1 - xs[i] + small);

  // The first cell of largest mass; NaN masses never win.
  std::size_t mode = 0;
  double largest = lowest;
  for (std::size_t i = 0; i < cells; ++i)
    if (p[i] > largest) largest = p[i], mode = i;

  auto others_mass = [&](std::size_t i) { return (1 - ratio[i]) - (1 - ratio[i - 1]); };
  {
    const double q0 = 1 - ratio[0];
    const double u0 = 1 - xs[0];
    share[0] = 1 + (mode > 0 ? others_count_below_mode(cf[0], u0, p[0], q0, ratio[0])
                             : others_count_from_mode(cf[0], u0, p[0], q0, ratio[0]));
  }
  const std::size_t split = std::max<std::size_t>(mode, 1);
  for (std::size_t i = 1; i < split; ++i)
    share[i] = 1 + others_count_below_mode(cf[i], 1 - xs[i], p[i], others_mass(i), ratio[i]);
  for (std::size_t i = split; i < cells; ++i)
    share[i] = 1 + others_count_from_mode(cf[i], 1 - xs[i], p[i], others_mass(i), ratio[i]);

  // In index order: the others' table is held non-decreasing by a running
  // level r; the entrant takes its full mass where the others are all later
  // and shares it by the expected tie count where their best is this cell.
  double level = lowest, before = 0, price = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    const double g = 1 - ratio[i];
    if (g > level) level = g;
    price += (level - before) * p[i] / share[i] + (1 - level) * p[i];
    before = level;
  }
  return price;
}

double price_at_offset(std::span<const double> f, std::uint64_t h, double x, const classic_field& field,
                       price_scratch& s) {
  if (x == std::trunc(x)) {  // whole, or infinite
    shift_whole(f, saturating_cells(x), s.table);
    return price_against_field(s.table, field, s);
  }
  // Between whole cells, or NaN: the bracketing whole shifts and their weights
  // follow the window of shift_fractional, and the two prices are mixed.
  const double hd = static_cast<double>(h);
  const auto hs = static_cast<std::int64_t>(h);
  std::int64_t lower, upper;
  double t;  // weight of `upper`
  if (2.0 - hd < x && x < hd - 2.0) {
    const double below = std::floor(x);
    lower = static_cast<std::int64_t>(below);
    upper = static_cast<std::int64_t>(std::ceil(x));
    t = x - below;
  } else if (x >= hd - 2.0) {
    lower = hs - 2, upper = hs - 1, t = 0;
  } else {
    upper = 2 - hs, lower = 1 - hs, t = 1;
  }
  shift_whole(f, upper, s.table);
  const double at_upper = price_against_field(s.table, field, s);
  shift_whole(f, lower, s.table);
  const double at_lower = price_against_field(s.table, field, s);
  return t * at_upper + (1 - t) * at_lower;
}

std::vector<double> price_offsets(std::span<const double> f, std::uint64_t h, const classic_field& field,
                                  std::span<const double> offsets) {
  // Each price is one task's work from start to end, so the result does not
  // depend on the thread count. A piece of offsets shares one scratch.
  return process_pool([&] {
    std::vector<double> out(offsets.size());
    if (out.empty()) return out;
    const std::size_t pieces = std::min(out.size(), 4 * current_thread_count());
    const std::size_t chunk = (out.size() + pieces - 1) / pieces;
    parallel_chunks(std::span<double>(out), chunk, [&](std::size_t c, std::span<double> slots) {
      price_scratch s(f.size());
      for (std::size_t k = 0; k < slots.size(); ++k)
        slots[k] = price_at_offset(f, h, offsets[c * chunk + k], field, s);
    });
    return out;
  });
}

}  // namespace podium
