// Classic calibration: the fixed-point rounds and the inverse interpolation
// of the offset -> price table.
#include "classic/calibrate.hpp"

#include <cmath>

#include "classic/classic_field.hpp"
#include "pool/failure.hpp"

namespace podium {

double implied_offset_lookup(double p, std::span<const double> table, std::span<const double> samples) {
  const std::size_t count = table.size();
  if (count == 0) fail("the offset -> price table is empty");
  if (samples.size() != count) fail("the offset -> price table and its samples differ in length");
  if (p <= table[0]) return samples[0];
  if (p >= table[count - 1]) return samples[count - 1];
  // NaN compares false with every entry: the search below would report no
  // entry at or below it and leave nothing to the left to interpolate from.
  if (std::isnan(p)) return samples[count - 1];
  // l = number of leading entries not greater than p, by halving.
  std::size_t base = 0, size = count;
  while (size > 1) {
    const std::size_t half = size / 2, mid = base + half;
    if (p >= table[mid]) base = mid;
    size -= half;
  }
  const std::size_t l = p >= table[base] ? base + 1 : base;
  if (l >= count) return samples[count - 1];
  // Only a NaN first price leaves l = 0 here: no entry is known to lie at or
  // below p, which is the first sample's side of the table.
  if (l == 0) return samples[0];
  const double a = table[l - 1], b = table[l];
  if (b - a <= 0) return samples[l - 1];
  return samples[l - 1] + (samples[l] - samples[l - 1]) * (p - a) / (b - a);
}

std::vector<double> classic_calibrate_kernel(std::span<const double> density, std::span<const double> prices,
                                             std::span<const double> offset_samples,
                                             std::span<const double> guess, std::uint64_t n_iter) {
  if (density.empty() && !guess.empty())
    fail("'density' has no cells, so the offsets of 'guess' cannot be shifted over it");
  const std::vector<double> f = base_cdf(density);
  const std::uint64_t h = half_width(f.size());
  std::vector<double> offsets(prices.begin(), prices.end());
  // The field of the first round is that of `guess`; later rounds use the
  // offsets the previous round found, one per target price.
  std::vector<double> field_offsets(guess.begin(), guess.end());
  for (std::uint64_t round = 0; round < n_iter; ++round) {
    if (field_offsets.empty())
      fail(round == 0 ? "calibration needs at least one entrant for its first field, and 'guess' is empty"
                      : "calibration needs at least one entrant for its field, and 'prices' is empty");
    if (!prices.empty() && offset_samples.empty())
      fail("there are target prices but 'offset_samples' is empty, so there is no table to read offsets from");
    const classic_field field = build_classic_field(f, h, field_offsets);
    const std::vector<double> table = price_offsets(f, h, field, offset_samples);
    for (std::size_t q = 0; q < prices.size(); ++q)
      offsets[q] = implied_offset_lookup(prices[q], table, offset_samples);
    field_offsets = offsets;
  }
  return offsets;
}

}  // namespace podium
