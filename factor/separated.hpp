// Min-wins win shares of the factor race with normal noise, with the field
// separated by Chebyshev interpolation. An entrant's log survival and hazard
// on the lattice depend only on its location and standard deviation, so both
// are interpolated from a table over (location node, scale node) pairs built
// once per call. At each factor node the field's summed log survival becomes
// a weighted sum over the pairs, and every entrant's win mass is read back
// from one lattice integral per pair: the cost per node is
// O(n rm rs + points rm rs) instead of O(n points).
#pragma once

#include <cstdint>
#include <vector>

#include "lattice/factor_model.hpp"

namespace podium {

struct share_result {
  std::vector<double> p;  // normalised win shares
  double total;           // pre-normalization total
};

// rm location nodes and rs scale nodes (one scale node when every sd agrees to
// within 1e-12). The window is always the default one, pad 8 sd.
share_result separated_kernel(const factor_field& field, std::uint64_t points, std::uint64_t rm,
                              std::uint64_t rs);

}  // namespace podium
