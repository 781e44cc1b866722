// The inner loops of the simulation baselines over whole vectors of draws or entrants, one
// table per instruction set. They use the portable exp, log and erfc, so every table gives
// the same bits; the table follows the instruction set chosen for vector_math.hpp.
#pragma once

#include <cstddef>

namespace podium::simulation {

// Buffers that the lane functions read or write hold a multiple of this many values.
inline constexpr std::size_t lane_padding = 16;
// The most draws one call of ghk_stage takes.
inline constexpr std::size_t max_block = 256;
constexpr std::size_t padded(std::size_t count) {
  return (count + lane_padding - 1) / lane_padding * lane_padding;
}

// One GHK stage t over a block of draws i < count (a multiple of lane_padding, at most
// max_block):
//   acc = sum over the earlier stages of factor[k] earlier[k][offset + i], in order from 0;
//   p = erfc(((minus_delta - acc) / pivot) * -1/sqrt2) / 2, the probability of the stage;
//   log_weight[i] = ln(max(p, 1e-300)) + log_weight[i];
//   eta[i] = Phi^{-1}(min(max(uniforms[i] p, 1e-300), 1 - 2^-53)), the truncated normal draw.
struct ghk_stage_block {
  const double* const* earlier;  // rows of the earlier stages' draws with a nonzero factor entry
  const double* factor;          // their entries of the Cholesky row, in the same order
  std::size_t terms;
  std::size_t offset;            // the block's first draw within each row
  double minus_delta, pivot;
  const double* uniforms;
  double* log_weight;
  double* eta;
  std::size_t count;
};

// One row of per-winner reduced rank over entrants j < count (a multiple of lane_padding):
//   s = sum_c loading_difference[c][j] z[c], in increasing c from 0;
//   out[j] = ln(max(Phi(((own + (location_difference[j] - s)) / sd[j])), 1e-300)), with
//   Phi(y) = erfc(y * -1/sqrt2) / 2.
struct reduced_rank_row {
  double own;                          // sd_a times the winner's own draw
  const double* z;                     // the row's K factor draws
  std::size_t factors;                 // K
  const double* loading_difference;    // K rows of `stride`: v[j][c] - v[a][c]
  std::size_t stride;
  const double* location_difference;  // mu_a - mu_j
  const double* sd;
  double* out;
  std::size_t count;
};

struct lane_table {
  void (*ghk_stage)(const ghk_stage_block&);
  void (*reduced_rank)(const reduced_rank_row&);
};

extern const lane_table scalar_lanes, sse2_lanes, avx2_lanes, avx512_lanes;

// The table of the instruction set in use.
const lane_table& lanes();

}  // namespace podium::simulation
