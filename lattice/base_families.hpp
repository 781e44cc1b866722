// Base families of the idiosyncratic noise: the shape of a standardised
// performance Z, evaluated at a point z as its log survival ln P(Z > z), its
// log density ln f(z) and its score d ln f / dz. Family 0 is the normal base
// of the other lattice kernels; the others let the forward pass run with
// heavier, lighter or skewed tails.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace podium {

// Largest valid family id; a larger one fails when a point is evaluated.
inline constexpr std::uint32_t last_base_id = 8;

// A family id and its six parameters p0..p5. Families 0-3 ignore the
// parameters; 4-8 read them as given, with no validation.
//   4 generalized normal:     p0 shape beta, p1 scale alpha
//   5 Student t:              p0 degrees of freedom nu, p1 scale c (t = c z)
//   6 skew-normal:            p0 shape alpha, p1 shift b, p2 scale c (t = c z + b)
//   7 type I gen. logistic:   p0 shape kappa, p1 shift b, p2 scale c
//   8 two-normal mixture:     p0 weight pi, p1 sd sigma2, p2 mean mu2, p3 shift b, p4 scale c
struct base_family {
  std::uint32_t id = 0;
  std::array<double, 6> p{};
};

// Missing parameters are 0.0; entries past the sixth are ignored.
base_family make_base_family(std::uint32_t id, std::span<const double> params);

struct family_point {
  double log_survival;  // ln P(Z > z)
  double log_density;   // ln f(z)
  double score;         // d ln f(z) / dz
};

// Pure and allocation-free; called once per (node, entrant, lattice point).
// Fails (internal failure) for an id above 8 and for the special-function
// argument errors of families 4, 5 and 6.
family_point evaluate_family(const base_family& family, double z);

}  // namespace podium
