// Small factor fields owned by the tests, with their locations and default
// window formed directly from the model (not through the kernels' helpers).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lattice/factor_model.hpp"

namespace test_fields {

struct field_data {
  std::string name;
  std::vector<double> mu, v, d, f, w;
  std::size_t q = 0;
  podium::factor_field view() const {
    return {mu, {v.data(), mu.size(), q}, d, {f.data(), w.size(), q}, w};
  }
  // Locations at node r.
  std::vector<double> locations(std::size_t r) const {
    std::vector<double> loc(mu);
    for (std::size_t i = 0; i < mu.size(); ++i)
      for (std::size_t k = 0; k < q; ++k) loc[i] = loc[i] + v[i * q + k] * f[r * q + k];
    return loc;
  }
  // Extreme location over all nodes, padded by 8 of the largest sd.
  std::pair<double, double> window() const {
    double lo = std::numeric_limits<double>::max(), hi = -lo, big = 0.0;
    for (std::size_t r = 0; r < w.size(); ++r)
      for (double x : locations(r)) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    for (double di : d) big = std::max(big, std::sqrt(di));
    return {lo - 8 * big, hi + 8 * big};
  }
};

// No factors; one factor on a 3-point rule; two factors on 2 nodes.
inline std::vector<field_data> fields() {
  const double s3 = std::sqrt(3.0);
  return {
      {"independent", {0.0, 0.3, -0.2, 0.8}, {}, {1.0, 0.5, 1.5, 0.8}, {}, {1.0}, 0},
      {"one_factor", {0.0, 0.4, -0.3, 0.5}, {0.5, 0.2, -0.3, 0.8}, {0.6, 1.0, 0.9, 1.3},
       {-s3, 0.0, s3}, {1.0 / 6, 2.0 / 3, 1.0 / 6}, 1},
      {"two_factors", {0.2, -0.1, 0.0, 0.6, 0.3}, {0.3, -0.2, 0.1, 0.4, -0.5, 0.0, 0.2, 0.2, 0.0, -0.3},
       {0.7, 1.1, 0.9, 1.4, 0.5}, {-1.0, 0.5, 1.0, -0.5}, {0.3, 0.7}, 2},
  };
}

}  // namespace test_fields
