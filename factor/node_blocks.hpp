// The parallel work of the factor passes: one unit per (factor node, block of
// lattice points). Units run in parallel, each writing its per-entrant block
// sums to a slot of its own; the slots are then folded on one thread in
// (node, block) order, exactly the order in which a serial pass takes them. So
// a field with a single node still spreads over every worker, and the result
// is the same bits for any number of workers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lattice/factor_model.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"

namespace podium {

// Slots of one wave: enough units to keep every worker busy, within about
// 32 MB of block sums unless a single unit needs more.
inline constexpr std::size_t wave_budget_values = std::size_t{1} << 22;

// For nodes r < m and blocks of `block` points covering [0, points):
//   scratch = make_scratch()               once per piece of a wave;
//   compute(scratch, r, start, len, slot)  writes `values` doubles to slot;
//   fold(r, first, last, slot)             on the calling thread, in order;
//                                          first / last: the node's first / last block.
template <class MakeScratch, class Compute, class Fold>
void for_node_blocks(std::size_t m, std::uint64_t points, std::size_t block, std::size_t values,
                     MakeScratch make_scratch, Compute compute, Fold fold) {
  if (m == 0 || points == 0 || block == 0) return;
  const std::uint64_t blocks = (points - 1) / block + 1;
  if (blocks > UINT64_MAX / m)
    fail("the lattice of " + std::to_string(points) + " points is too large for " + std::to_string(m) +
         " factor nodes");
  const std::uint64_t units = m * blocks;
  const std::size_t per_wave = static_cast<std::size_t>(std::min<std::uint64_t>(
      units, std::max<std::size_t>({wave_budget_values / std::max<std::size_t>(values, 1), 1,
                                    4 * current_thread_count()})));
  std::vector<double> slots(checked_product(per_wave, values, "block sums of one wave of units"));
  for (std::uint64_t first = 0; first < units; first += per_wave) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(per_wave, units - first));
    parallel_pieces(count, [&](std::size_t begin, std::size_t end) {
      auto scratch = make_scratch();
      for (std::size_t u = begin; u < end; ++u) {
        const std::uint64_t unit = first + u;
        const std::uint64_t start = (unit % blocks) * block;
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(block, points - start));
        compute(scratch, static_cast<std::size_t>(unit / blocks), start, len, slots.data() + u * values);
      }
    });
    for (std::size_t u = 0; u < count; ++u) {
      const std::uint64_t unit = first + u, b = unit % blocks;
      fold(static_cast<std::size_t>(unit / blocks), b == 0, b + 1 == blocks, slots.data() + u * values);
    }
  }
}

}  // namespace podium
