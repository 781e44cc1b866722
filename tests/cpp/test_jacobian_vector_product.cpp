// Jacobian-vector products of the raw min-wins map against central finite
// differences of the forward pass on the same fixed lattice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "factor/forward.hpp"
#include "factor/jacobian_vector_product.hpp"
#include "factor_fields.hpp"
#include "pool/failure.hpp"

using namespace podium;

namespace {

using test_fields::field_data;
using test_fields::fields;

// Raw (unnormalised) win probabilities on a lattice held fixed.
std::vector<double> raw_map(const field_data& fd, std::uint64_t points, double lo, double hi) {
  const auto r = forward_kernel(fd.view(), points, lo, hi);
  std::vector<double> raw(r.p.size());
  for (std::size_t j = 0; j < raw.size(); ++j) raw[j] = r.p[j] * r.total;
  return raw;
}

}  // namespace

// The grid form is the exact derivative of the rectangle sum on a lattice
// held fixed, so it matches the difference quotient on any lattice, even a
// coarse one (13 points, spacing near one sd). The ibp form differs from it by
// dx times the lattice sum of d g_i/dx, which vanishes (exponentially in
// (sd/dx)^2) only on a fine lattice; 601 points also span three blocks (256,
// 256, 89). With eps = 1e-5 the truncation (eps^2/6 times a third derivative
// of order one) and the rounding (1e-16 / eps) are far below the tolerance.
TEST(JacobianVectorProduct, MatchesFiniteDifferencesOfTheRawMap) {
  constexpr double eps = 1e-5, tol = 1e-8;
  struct { bool grid; std::uint64_t points; } cases[] = {{true, 601}, {false, 601}, {true, 13}};
  for (const auto& fd : fields()) {
    const std::size_t n = fd.mu.size();
    const auto [lo, hi] = fd.window();
    std::vector<std::vector<double>> directions;
    for (std::size_t i = 0; i < n; ++i) {
      directions.emplace_back(n, 0.0);
      directions.back()[i] = 1.0;
    }
    const double mixed[] = {0.7, -1.2, 0.4, 2.0, -0.3};
    directions.emplace_back(mixed, mixed + n);
    for (const auto& c : cases)
      for (const auto& h : directions) {
        field_data up = fd, down = fd;
        for (std::size_t i = 0; i < n; ++i) {
          up.mu[i] += eps * h[i];
          down.mu[i] -= eps * h[i];
        }
        const auto plus = raw_map(up, c.points, lo, hi), minus = raw_map(down, c.points, lo, hi);
        const auto jh = jacobian_vector_product_kernel(fd.view(), h, c.points, c.grid);
        ASSERT_EQ(jh.size(), n);
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_NEAR(jh[i], (plus[i] - minus[i]) / (2 * eps), tol)
              << fd.name << (c.grid ? " grid " : " ibp ") << c.points << " points, entry " << i
              << ", direction " << (&h - directions.data());
      }
  }
}

TEST(JacobianVectorProduct, DegenerateDirectionsAndFields) {
  const auto fd = fields()[1];
  const std::size_t n = fd.mu.size();
  // A common shift of every location cannot change who wins in the continuum;
  // the ibp form keeps that on any lattice, the coarse one included.
  for (std::uint64_t points : {13u, 601u})
    for (double x : jacobian_vector_product_kernel(fd.view(), std::vector<double>(n, 1.0), points, false))
      EXPECT_NEAR(x, 0.0, 1e-15) << points << " points";
  for (bool grid : {true, false}) {
    EXPECT_EQ(jacobian_vector_product_kernel(fd.view(), std::vector<double>(n, 0.0), 601, grid),
              std::vector<double>(n, 0.0));
    field_data no_nodes = fd;
    no_nodes.f.clear();
    no_nodes.w.clear();
    EXPECT_EQ(jacobian_vector_product_kernel(no_nodes.view(), std::vector<double>{0.7, -1.2, 0.4, 2.0}, 601, grid),
              std::vector<double>(n, 0.0));
  }
}

TEST(JacobianVectorProduct, ShortInputsFail) {
  const auto fd = fields()[1];
  field_data short_d = fd;
  short_d.d.pop_back();
  const std::vector<double> h4{1.0, 0.0, 0.0, 0.0}, h3{1.0, 0.0, 0.0};
  EXPECT_THROW(jacobian_vector_product_kernel(fd.view(), h3, 101, true), internal_failure);
  EXPECT_THROW(jacobian_vector_product_kernel(short_d.view(), h4, 101, true), internal_failure);
}
