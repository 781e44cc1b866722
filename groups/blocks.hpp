// Blocks of consecutive entrants named by their first indices, as the block
// and tree races read them, checked once so that no range reaches past the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace podium {

struct block_ranges {
  // Block b covers entrants begin[b] .. end[b]-1. A range whose next start lies
  // below its own start is stored empty (end == begin), never as a negative size.
  std::vector<std::size_t> begin, end;
  std::size_t widest = 0;  // largest block size (empty ranges count 0)
  std::size_t reach = 0;   // one past the last entrant any block covers
  std::size_t count() const { return begin.size(); }
  std::size_t size(std::size_t b) const { return end[b] - begin[b]; }
};

// Block b runs from starts[b] to starts[b+1], the last one to n. A start below
// 0 or above n is an internal failure, reported before any entrant is read.
block_ranges make_block_ranges(std::span<const std::int64_t> starts, std::size_t n);

}  // namespace podium
