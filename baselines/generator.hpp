// The random stream of the simulation baselines: xoshiro256++ seeded by the
// first four outputs of SplitMix64, and its mapping to uniforms in (0, 1).
// All arithmetic is on unsigned 64-bit words, so it wraps modulo 2^64 and the
// stream of a seed is the same on every machine.
#pragma once

#include <cstdint>

namespace podium {

inline constexpr std::uint64_t splitmix_gamma = 0x9e3779b97f4a7c15ull;

// The SplitMix64 output function (the finaliser applied to the advanced state).
constexpr std::uint64_t splitmix_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct xoshiro256pp {
  std::uint64_t s0, s1, s2, s3;

  // The state is the first four SplitMix64 outputs from `seed`: mix(seed + k
  // gamma), k = 1 .. 4. mix is a bijection and its four inputs differ, so at
  // most one word is zero and the state is never the all-zero fixed point.
  explicit constexpr xoshiro256pp(std::uint64_t seed)
      : s0(splitmix_mix(seed + splitmix_gamma)),
        s1(splitmix_mix(seed + 2 * splitmix_gamma)),
        s2(splitmix_mix(seed + 3 * splitmix_gamma)),
        s3(splitmix_mix(seed + 4 * splitmix_gamma)) {}

  constexpr std::uint64_t next() {
    const std::uint64_t out = rotl(s0 + s3, 23) + s0;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return out;
  }

  constexpr double uniform() { return to_uniform(next()); }

  // The top 53 bits k, centred in their cell: (k + 0.5) 2^-53. Never 0 (the
  // smallest value is 2^-54). For k >= 2^52 the sum k + 0.5 is a tie that
  // rounds to even, so the largest k gives exactly 1; callers that need a
  // value below 1 clamp afterwards.
  static constexpr double to_uniform(std::uint64_t out) {
    return (static_cast<double>(out >> 11) + 0.5) * 1.1102230246251565e-16;
  }
};

}  // namespace podium
