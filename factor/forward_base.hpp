// Min-wins win probabilities of the factor race with the idiosyncratic noise
// drawn from any of the base families, with the own-location slopes of the
// unnormalised map.
#pragma once

#include <cstdint>
#include <span>

#include "factor/forward_pass.hpp"

namespace podium {

// As forward_kernel, with entrant j's noise sd_j Z and Z of family `base_id`
// (parameters `params`, see base_families.hpp). The default window (taken
// unless lo, hi are finite with hi > lo) is padded by 12 sd rather than 8, as
// several families have heavier tails than the normal. A family evaluation
// failure aborts the call; it can only happen when there is at least one
// node, one entrant and one lattice point.
forward_result forward_kernel_base(const factor_field& field, std::uint64_t points, double lo,
                                   double hi, std::uint32_t base_id, std::span<const double> params);

}  // namespace podium
