// The data caches of the machine, as its operating system reports them: the
// kernels size their blocks and stretches of work from these, not from one machine's.
#pragma once

#include <cstddef>

namespace podium {

struct cache_sizes {
  std::size_t l1_data = 0, l2 = 0;  // bytes per core
};

// What a machine that reports nothing is taken to have: the small end of current
// cores, so that work sized from it still fits where the caches are larger.
inline constexpr cache_sizes default_cache_sizes{32 * 1024, 512 * 1024};

// The sizes in use, found once: the first-level data cache and the second-level
// cache from sysconf, else from /sys/devices/system/cpu/cpu0/cache, else the
// defaults; PLACINGS_L2_BYTES, when it holds a valid size, replaces the L2
// found (for tests and benchmarks). A size outside the plausible range of its
// level counts as not reported.
const cache_sizes& machine_cache_sizes();

// The sizes found now, with `l2_setting` (the text of PLACINGS_L2_BYTES, or null) in
// place of the L2 found when it parses to a plausible size.
cache_sizes read_cache_sizes(const char* l2_setting);

// Of the sizes in use, the second level, after any use_l2_bytes.
std::size_t l2_bytes();

// Sets the L2 size the kernels use from now on (0: back to machine_cache_sizes()),
// for tests; returns the setting before (0 for none), which restores it. Not to
// be called while a kernel runs.
std::size_t use_l2_bytes(std::size_t bytes);

// Parses a cache size as the kernel's files write it ("2048K", "4M") or as a
// byte count ("524288"): unsigned decimal digits and an optional K or M (also
// KiB, MiB). Returns false for anything else, including overflow.
bool parse_cache_size(const char* text, std::size_t& bytes);

// Whether `bytes` is a plausible size of a first-level data cache, or of a second-level cache.
bool plausible_l1_data(std::size_t bytes);
bool plausible_l2(std::size_t bytes);

}  // namespace podium
