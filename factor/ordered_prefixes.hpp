// Ordered finishing prefixes of the min-wins factor race: win (k = 1), exacta
// (k = 2) and trifecta (k = 3) probabilities as raw lattice integrals.
#pragma once

#include <cstdint>
#include <vector>

#include "lattice/factor_model.hpp"

namespace podium {

struct prefix_result {
  std::vector<double> table;  // n^k raw probabilities, C order, a_1 first
  double total;               // sum of the table in index order from -0.0
};

// lo, hi: the lattice window, replaced by the default window (pad 8 sd) unless
// both are finite and hi > lo. Entries whose prefix repeats an entrant are 0.
// Every entry is computed by one task and added in a fixed order, so the
// table does not depend on the number of workers.
prefix_result ordered_prefixes_kernel(const factor_field& field, std::uint64_t points, double lo,
                                      double hi, std::uint64_t k);

}  // namespace podium
