// Max-wins race over a tree of groups: blocks of entrants are the leaves, every
// internal node adds a shared component that moves all entrants below it.
//
// Entrant e of block b performs X_e = mu_e + v_e A_b + sd_e Z_e - sum over the
// internal ancestors m of b of lam_m B_m, every A and B drawn from the one rule
// (a_nodes, a_weights). On the lattice, each block is tabulated once
// (T[b][j][k], the floored log-probability that the block is below x_k given
// A_b = a_j); an upward pass builds every node's inside curve (all below it
// under x) and a downward pass every node's outside curve (all outside it
// under x), shifting curves by lam a_j / h lattice steps with linear
// interpolation held at the ends. Each entrant then integrates its density
// against its block's curves, its own term removed from the block sum by one
// subtraction. Cost: 2 n F points log-CDFs; the block table (K F points) is the
// only large table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace podium {

// p_e for every entrant (not normalised). Nodes 0 .. K-1 are the blocks, K .. M-1
// internal; parent[m] < 0 marks the root. lo, hi are used as given. Fails
// (internal failure) before reading anything when starts is empty, F * points
// is 0, K > M, a parent index is M or more, a start lies outside [0, n], sd or
// v is shorter than mu, lam is too short for a parent node, a_weights is
// shorter than a_nodes, or the input lies outside the model (tree_model_fault).
std::vector<double> tree_race_kernel(std::span<const double> mu, std::span<const double> sd,
                                     std::span<const double> v, std::span<const std::int64_t> starts,
                                     std::span<const std::int64_t> parent, std::span<const double> lam,
                                     std::span<const double> a_nodes, std::span<const double> a_weights,
                                     std::uint64_t points, double lo, double hi);

// A node on a cycle of parent links (the smallest index on the first cycle
// met), or none. A negative link, or one at or beyond the node count, ends a
// chain. O(M).
std::optional<std::size_t> find_parent_cycle(std::span<const std::int64_t> parent);

// Why the blocks and the tree lie outside the race's model, or none: parent
// links that form a cycle, a block (a node below K = starts.size()) as a
// parent, more than one root, or entrants below every start, which no block
// covers. Blocks are leaves, taking their inside curves from the block table
// only, and separate trees would each be priced as if it were the whole field.
// Sizes are the shape checks' concern: a link beyond the tree ends a chain and
// is no root, K > M skips the tree's checks (after the cycle's), and starts
// beyond n or below 0 leave the cover to them. O(M + K).
std::optional<std::string> tree_model_fault(std::span<const std::int64_t> starts,
                                            std::span<const std::int64_t> parent, std::size_t n);

}  // namespace podium
