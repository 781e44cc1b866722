// Implicit prices of the entrants at their own offsets in the classic
// single-density model.
#pragma once

#include <span>
#include <vector>

namespace podium {

// The field is built from every entrant's shifted table, in order; each
// entrant is then priced at its own offset against it, its own table divided
// back out. The prices are the expected shares of the win, as computed (not
// rescaled to sum to one). Fails when `offsets` is empty, or when `density`
// is empty (there is no cell to shift an offset over).
std::vector<double> classic_state_prices_kernel(std::span<const double> density,
                                                std::span<const double> offsets);

}  // namespace podium
