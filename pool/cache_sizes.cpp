// The data cache sizes, read once from the operating system, with defaults and
// the PLACINGS_L2_BYTES override.
#include "pool/cache_sizes.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace podium {

namespace {

std::atomic<std::size_t> l2_override{0};

// A size the C library reports; 0 where it has none (sysconf gives 0 or -1 then).
std::size_t from_sysconf(int name) {
  const long v = sysconf(name);
  return v > 0 ? static_cast<std::size_t>(v) : 0;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The size of cpu0's cache of `level` that holds data (type Data or Unified); 0 if none is listed.
std::size_t from_sysfs(int level) {
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    const std::string found = first_line(dir + "level");
    if (found.empty()) break;
    const std::string type = first_line(dir + "type");
    std::size_t bytes = 0;
    if (found == std::to_string(level) && (type == "Data" || type == "Unified") &&
        parse_cache_size(first_line(dir + "size").c_str(), bytes))
      return bytes;
  }
  return 0;
}

std::size_t first_plausible(bool (*plausible)(std::size_t), std::size_t a, std::size_t b, std::size_t fallback) {
  if (plausible(a)) return a;
  if (plausible(b)) return b;
  return fallback;
}

}  // namespace

cache_sizes read_cache_sizes(const char* l2_setting) {
  cache_sizes c;
#if defined(_SC_LEVEL1_DCACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE)
  const std::size_t l1_sysconf = from_sysconf(_SC_LEVEL1_DCACHE_SIZE);
  const std::size_t l2_sysconf = from_sysconf(_SC_LEVEL2_CACHE_SIZE);
#else  // a C library without these names: sysfs alone
  const std::size_t l1_sysconf = 0, l2_sysconf = 0;
#endif
  c.l1_data = first_plausible(plausible_l1_data, l1_sysconf, from_sysfs(1), default_cache_sizes.l1_data);
  c.l2 = first_plausible(plausible_l2, l2_sysconf, from_sysfs(2), default_cache_sizes.l2);
  std::size_t bytes = 0;
  if (parse_cache_size(l2_setting, bytes) && plausible_l2(bytes)) c.l2 = bytes;
  return c;
}

bool parse_cache_size(const char* text, std::size_t& bytes) {
  if (!text || *text < '0' || *text > '9') return false;
  std::size_t v = 0;
  const auto [p, ec] = std::from_chars(text, text + std::strlen(text), v);
  if (ec != std::errc()) return false;  // more digits than a size holds
  std::size_t unit = 1;
  if (std::strcmp(p, "K") == 0 || std::strcmp(p, "KiB") == 0)
    unit = std::size_t{1} << 10;
  else if (std::strcmp(p, "M") == 0 || std::strcmp(p, "MiB") == 0)
    unit = std::size_t{1} << 20;
  else if (*p != '\0')
    return false;
  if (v > std::numeric_limits<std::size_t>::max() / unit) return false;
  bytes = v * unit;
  return true;
}

// No core has had less than 4 KiB of first-level data cache or 16 KiB of second-level cache,
// nor more than 1 MiB or 1 GiB per core.
bool plausible_l1_data(std::size_t bytes) { return bytes >= (std::size_t{4} << 10) && bytes <= (std::size_t{1} << 20); }
bool plausible_l2(std::size_t bytes) { return bytes >= (std::size_t{16} << 10) && bytes <= (std::size_t{1} << 30); }

const cache_sizes& machine_cache_sizes() {
  static const cache_sizes found = read_cache_sizes(std::getenv("PLACINGS_L2_BYTES"));
  return found;
}

std::size_t l2_bytes() {
  const std::size_t set = l2_override.load(std::memory_order_relaxed);
  return set ? set : machine_cache_sizes().l2;
}

std::size_t use_l2_bytes(std::size_t bytes) {
  return l2_override.exchange(bytes, std::memory_order_relaxed);
}

}  // namespace podium
