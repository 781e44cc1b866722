// Entry points of the simulation baselines: GHK shares and per-winner
// reduced-rank probabilities.
#include "baselines/ghk.hpp"
#include "baselines/reduced_rank.hpp"
#include "module/entries.hpp"
#include "module/frame.hpp"

namespace placings {

namespace {

// Exposes two simulation kernels to Python. Each entry point pairs a parameter table with a lambda
// that reads the converted arguments by position, calls its kernel through run_kernel and then
// returns the result as a float array.
constexpr parameter ghk_params[] = {required("mu", kind::a1), required("v", kind::a2),
                                    required("d", kind::a1), optional_u("r_draws", 1000),
                                    optional_u("seed", 9)};

constexpr parameter reduced_rank_params[] = {required("mu", kind::a1), required("v", kind::a2),
                                             required("d", kind::a1), required("z", kind::a2)};

}  // namespace

PLACINGS_ENTRY(ghk_all_shares) {
  return entry("ghk_all_shares", ghk_params, args, kwargs, [](arguments& a) {
    auto shares = run_kernel([&] {
      // Indices follow ghk_params: 3 is r_draws and 4 is seed. Both are u64, so a swap would still
      // compile.
      return podium::ghk_all_shares_kernel(a.vector(0), a.matrix(1), a.vector(2), a.u64(3), a.u64(4));
    });
    return float_array(std::move(shares));
  });
}

PLACINGS_ENTRY(per_winner_reduced_rank) {
  return entry("per_winner_reduced_rank", reduced_rank_params, args, kwargs, [](arguments& a) {
    auto p = run_kernel([&] {
      // v (1) and z (3) are both matrices, so their order here must match reduced_rank_params.
      return podium::per_winner_reduced_rank_kernel(a.vector(0), a.matrix(1), a.vector(2), a.matrix(3));
    });
    return float_array(std::move(p));
  });
}

}  // namespace placings
