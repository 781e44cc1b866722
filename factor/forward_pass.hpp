// The chunked two-pass forward pass of the min-wins factor race, generic in
// the base family of the idiosyncratic noise. Per node and block of lattice
// points, pass one tabulates every entrant's log survival, log density and
// slope factor once and sums the log survivals; pass two reads each entrant's
// win integrand f_j * prod_{i != j} S_i as exp(LD_j + sum LS - LS_j), so a
// node costs O(n * points) evaluations instead of O(n^2 * points).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lattice/factor_model.hpp"
#include "lattice/normal_base.hpp"
#include "pool/pool.hpp"

namespace podium {

struct forward_result {
  std::vector<double> p;       // normalised win probabilities
  std::vector<double> slopes;  // d p_raw_j / d mu_j, unnormalised
  double total;                // pre-normalization total
};

// Lattice points per block: keeps the scratch tables near 2 n c doubles and
// never above 256 points.
inline std::size_t chunk_length(std::size_t n) {
  const std::size_t per = 25'000'000 / std::max<std::size_t>(n, 1);
  return std::min<std::size_t>(std::max<std::size_t>(per, 4), 256);
}

// Sum of raw values in index order from -0.0, and each divided by it.
inline double normalise(const std::vector<double>& raw, std::size_t n, std::vector<double>& p) {
  double total = -0.0;
  for (std::size_t j = 0; j < n; ++j) total = total + raw[j];
  p.resize(n);
  for (std::size_t j = 0; j < n; ++j) p[j] = raw[j] / total;
  return total;
}

// Combines the accumulators of two node ranges, the right one added into the
// left one element by element.
inline void add_accumulators(std::vector<double>& left, std::vector<double>& right) {
  for (std::size_t t = 0; t < left.size(); ++t) left[t] = right[t] + left[t];
}

// How pass two gets the slope factor sf, with d g_j / d mu_j = sf * g_j.
enum class slope_source {
  normal,     // ((x - loc_j) / sd_j) / sd_j, recomputed in pass two: no third table
  tabulated,  // from the base family's score, kept in a third table by pass one
};

// `base(i, z, ls, ld)` (normal) or `base(i, z, ls, ld, sf)` (tabulated) gives
// entrant i's log survival and log density at standardised distance z.
template <slope_source Slope, class Base>
forward_result forward_pass(const factor_field& field, const entrant_scales& scales,
                            const location_table& table, const field_lattice& grid,
                            const Base& base) {
  const std::size_t n = field.entrants(), m = field.nodes();
  const std::size_t c = chunk_length(n);
  const double dx = grid.dx;

  auto fold_nodes = [&](std::size_t begin, std::size_t end, std::vector<double>& acc) {
    constexpr bool tabulated = Slope == slope_source::tabulated;
    std::vector<double> LS(n * c), LD(n * c), SF(tabulated ? n * c : 0), S(c), node(2 * n);
    for (std::size_t r = begin; r < end; ++r) {
      const double* loc = table.row(r);
      const double wr = field.w[r];
      std::fill(node.begin(), node.end(), 0.0);
      for (std::uint64_t s = 0; s < grid.points; s += c) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(c, grid.points - s));
        std::fill(S.begin(), S.begin() + len, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          double* ls = &LS[i * c];
          double* ld = &LD[i * c];
          double* sf = tabulated ? SF.data() + i * c : nullptr;
          const double li = loc[i], inv = scales.inv_sd[i];
          for (std::size_t k = 0; k < len; ++k) {
            const double z = (grid.x(s + k) - li) * inv;
            if constexpr (tabulated) base(i, z, ls[k], ld[k], sf[k]);
            else base(i, z, ls[k], ld[k]);
            S[k] = ls[k] + S[k];
          }
        }
        for (std::size_t j = 0; j < n; ++j) {
          const double* ls = &LS[j * c];
          const double* ld = &LD[j * c];
          const double* sf = tabulated ? SF.data() + j * c : nullptr;
          const double lj = loc[j], inv = scales.inv_sd[j];
          double P = 0.0, Q = 0.0;
          for (std::size_t k = 0; k < len; ++k) {
            const double e = (ld[k] + S[k]) - ls[k];
            if (e > exp_cutoff) {  // NaN fails the test too
              const double g = std::exp(e);
              double slope;
              if constexpr (tabulated) slope = sf[k];
              else slope = ((grid.x(s + k) - lj) * inv) * inv;
              P = P + g;
              Q = Q + slope * g;
            }
          }
          node[j] = (P * wr) * dx + node[j];
          node[n + j] = (Q * wr) * dx + node[n + j];
        }
      }
      for (std::size_t t = 0; t < 2 * n; ++t) acc[t] = node[t] + acc[t];
    }
  };

  std::vector<double> acc = parallel_reduce(
      m, [&] { return std::vector<double>(2 * n, 0.0); }, fold_nodes, add_accumulators);

  forward_result out;
  out.total = normalise(acc, n, out.p);
  out.slopes.assign(acc.begin() + static_cast<std::ptrdiff_t>(n), acc.end());
  return out;
}

}  // namespace podium
