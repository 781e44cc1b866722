// A lattice window (lo, hi) suited to the top-k memberships of independent
// normal performances.
#pragma once

#include <cstdint>
#include <span>

#include "lattice/factor_model.hpp"

namespace podium {

// lo: where the expected number of entrants at or below x falls to delta;
// hi: where it reaches min(k + 2L + sqrt(2 (k + 1) L), n - 0.0001), L =
// ln(1 / delta); both widened by pad_sds * max sd. Doubling brackets, then 70
// bisection steps each: a fixed number of erfc evaluations, deterministic.
window top_k_window_kernel(std::span<const double> mu, std::span<const double> sd, std::uint64_t k,
                           double delta, double pad_sds);

}  // namespace podium
