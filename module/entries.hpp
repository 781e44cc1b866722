// The entry points, one C function each; the table in module.cpp registers
// them in the order of __all__.
#pragma once

#include "module/python.hpp"

namespace placings {

// Not noexcept: see entry() in module/frame.hpp (the shutdown unwind passes through).
#define PLACINGS_ENTRY(name) PyObject* name(PyObject*, PyObject* args, PyObject* kwargs)

PLACINGS_ENTRY(forward_and_slopes);
PLACINGS_ENTRY(ordered_prefixes);
PLACINGS_ENTRY(block_race);
PLACINGS_ENTRY(block_race_r);
PLACINGS_ENTRY(jacobian_vector_product);
PLACINGS_ENTRY(win_probabilities_factor_separated);
PLACINGS_ENTRY(ghk_all_shares);
PLACINGS_ENTRY(win_probabilities_factor);
PLACINGS_ENTRY(tree_race);
PLACINGS_ENTRY(top_k);
PLACINGS_ENTRY(top_k_slopes);
PLACINGS_ENTRY(top_k_window);
PLACINGS_ENTRY(rank_marginals);
PLACINGS_ENTRY(rank_marginal_jacobian);
PLACINGS_ENTRY(top_k_jacobians);
PLACINGS_ENTRY(forward_and_slopes_base);
PLACINGS_ENTRY(classic_state_prices);
PLACINGS_ENTRY(classic_calibrate);
PLACINGS_ENTRY(per_winner_reduced_rank);

}  // namespace placings
