// Min-wins win probabilities of the factor race with normal noise, with the
// own-location slopes of the unnormalised map.
#pragma once

#include <cstdint>

#include "factor/forward_pass.hpp"

namespace podium {

// lo, hi: the lattice window, replaced by the default window (pad 8 sd) unless
// both are finite and hi > lo (NaN selects the default).
forward_result forward_kernel(const factor_field& field, std::uint64_t points, double lo, double hi);

}  // namespace podium
