// The cache sizes the kernels size their work from: parsing, plausibility, the override.
#include <gtest/gtest.h>

#include <cstddef>

#include "pool/cache_sizes.hpp"

using namespace podium;

// Checks cache size handling from text to the L2 figure in force: strings go through the parser,
// readings through plausibility bounds with an optional L2 setting, and a run-time override is set
// and undone. The last test changes state that l2_bytes() reads, so it must put the old value
// back.
TEST(CacheSizes, ParsesByteCountsAndTheKernelsUnits) {
  struct {
    const char* text;
    bool ok;
    std::size_t bytes;
  } cases[] = {{"524288", true, 524288}, {"48K", true, 48 << 10},   {"2048K", true, 2048 << 10},
               {"4M", true, 4 << 20},    {"512KiB", true, 512 << 10}, {"2MiB", true, 2 << 20},
               {"0", true, 0},           {"", false, 0},              {"K", false, 0},
               {"-4K", false, 0},        {"+4K", false, 0},           {" 4K", false, 0},
               {"4K ", false, 0},        {"4G", false, 0},            {"4k", false, 0},
               {"1.5M", false, 0},       {"99999999999999999999", false, 0},
               {"18014398509481984M", false, 0}};  // 2^54 MiB overflows
  for (const auto& c : cases) {
    // Starting from 7 shows that "0" really stores zero; after a rejected string the value is not
    // checked.
    std::size_t bytes = 7;
    EXPECT_EQ(parse_cache_size(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  std::size_t bytes = 0;
  EXPECT_FALSE(parse_cache_size(nullptr, bytes));
}

TEST(CacheSizes, MachineSizesArePlausibleAndTheOverrideIsValidated) {
  const cache_sizes found = read_cache_sizes(nullptr);
  EXPECT_TRUE(plausible_l1_data(found.l1_data)) << found.l1_data;
  EXPECT_TRUE(plausible_l2(found.l2)) << found.l2;
  // A valid setting replaces the L2 found; junk and absurd sizes leave it.
  struct {
    const char* setting;
    // Expected L2 after the setting: "8K" is well-formed at 8192 bytes yet falls outside the
    // plausible range, so the L2 found stays, just as for "junk".
    std::size_t l2;
  } cases[] = {{"262144", 262144},  {"512K", 512 << 10}, {"2M", 2 << 20}, {"junk", found.l2},
               {"", found.l2},      {"0", found.l2},     {"1", found.l2}, {"8K", found.l2},
               {"4096M", found.l2}, {"-1", found.l2}};
  for (const auto& c : cases) {
    const cache_sizes with = read_cache_sizes(c.setting);
    EXPECT_EQ(with.l2, c.l2) << c.setting;
    EXPECT_EQ(with.l1_data, found.l1_data) << c.setting;
  }
}

TEST(CacheSizes, UseL2BytesSetsAndRestores) {
  const std::size_t machine = l2_bytes();
  EXPECT_EQ(machine, machine_cache_sizes().l2);
  // The setter returns the value it replaces, which is what makes the restore below possible.
  const std::size_t before = use_l2_bytes(256 << 10);
  EXPECT_EQ(l2_bytes(), std::size_t{256} << 10);
  EXPECT_EQ(use_l2_bytes(before), std::size_t{256} << 10);
  EXPECT_EQ(l2_bytes(), machine);
}
