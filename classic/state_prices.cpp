// Classic state prices: the field from the shifted base table, then the
// implicit price of every entrant at its offset, as a parallel map.
#include "classic/state_prices.hpp"

#include "classic/classic_field.hpp"
#include "pool/failure.hpp"

namespace podium {

std::vector<double> classic_state_prices_kernel(std::span<const double> density,
                                                std::span<const double> offsets) {
  if (offsets.empty()) fail("classic state prices need at least one entrant, and 'offsets' is empty");
  if (density.empty()) fail("'density' has no cells, so the offsets cannot be shifted over it");
  const std::vector<double> f = base_cdf(density);
  const std::uint64_t h = half_width(f.size());
  const classic_field field = build_classic_field(f, h, offsets);
  return price_offsets(f, h, field, offsets);
}

}  // namespace podium
