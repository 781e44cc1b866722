// Block ranges from block starts.
#include "groups/blocks.hpp"

#include <algorithm>
#include <string>

#include "pool/failure.hpp"

namespace podium {

// Validates all starts first, then closes each block at its successor's start, gathering the
// extents callers use to size scratch and check input lengths.
block_ranges make_block_ranges(std::span<const std::int64_t> starts, std::size_t n) {
  const std::size_t K = starts.size();
  // A start equal to n passes; as the last start it yields an empty block.
  for (std::size_t b = 0; b < K; ++b)
    if (starts[b] < 0 || static_cast<std::uint64_t>(starts[b]) > n)
      fail("block " + std::to_string(b) + " starts at entrant " + std::to_string(starts[b]) +
           ", outside the field of " + std::to_string(n) + " entrants");
  block_ranges r;
  r.begin.resize(K);
  r.end.resize(K);
  for (std::size_t b = 0; b < K; ++b) {
    const std::size_t first = static_cast<std::size_t>(starts[b]);
    const std::size_t last = b + 1 < K ? static_cast<std::size_t>(starts[b + 1]) : n;
    r.begin[b] = first;
    // Starts {4, 1} with n = 6 give 4..4 and 1..6, so size() cannot wrap.
    r.end[b] = std::max(first, last);
    // Without this test, starts {6} with n = 6 would set reach to 6 though no entrant is covered.
    if (r.end[b] > first) {
      r.widest = std::max(r.widest, r.end[b] - first);
      r.reach = std::max(r.reach, r.end[b]);
    }
  }
  return r;
}

}  // namespace podium
