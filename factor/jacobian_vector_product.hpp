// Jacobian of the raw min-wins win-probability map with respect to the
// locations, applied to a direction without forming the n x n matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lattice/factor_model.hpp"

namespace podium {

// (J h)_i, unnormalised, on the default window (pad 8 sd) with `points`
// lattice points.
//   grid = true:  the exact derivative of the rectangle sum with the lattice
//                 held fixed (own log-density term plus every hazard term).
//   grid = false: the continuum form, where integration by parts turns the
//                 own derivative into minus the sum of the cross terms, so
//                 every row sums to zero.
std::vector<double> jacobian_vector_product_kernel(const factor_field& field,
                                                   std::span<const double> h,
                                                   std::uint64_t points, bool grid);

}  // namespace podium
