// Calibration of implied offsets to target prices in the classic model: a
// fixed number of rounds, each pricing a table of sample offsets against the
// current field and reading every entrant's offset off it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace podium {

// The offset at which the table (samples[k], table[k]) reaches price p, by
// inverse linear interpolation; the table's prices are taken as
// non-decreasing (samples from the largest offset to the smallest) and the
// halving search trusts that order. At or below the first price: the first
// sample; at or above the last, or p NaN: the last sample. A flat or falling
// segment gives its left sample. Fails when the table is empty or the two
// spans differ in length; never reads outside them.
double implied_offset_lookup(double p, std::span<const double> table, std::span<const double> samples);

// Starting from the field of `guess`, each of n_iter rounds builds the field
// of the current offsets, prices every sample offset against it (in parallel)
// and looks up each target price. Returns the offsets after the last round,
// in the order of `prices`; with n_iter = 0 that is `prices` itself. Fails
// when a round has no entrant (empty `guess`, or later empty `prices`), when
// there are targets but no samples, and when `density` is empty but an offset
// has to be shifted.
std::vector<double> classic_calibrate_kernel(std::span<const double> density, std::span<const double> prices,
                                             std::span<const double> offset_samples,
                                             std::span<const double> guess, std::uint64_t n_iter);

}  // namespace podium
