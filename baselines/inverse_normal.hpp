// The inverse standard normal distribution function used to draw truncated
// normals: a rational first guess refined by one Halley step.
#pragma once

namespace podium {

// x with Phi(x) = h, for 0 < h < 1: Acklam's rational approximation with its
// published coefficients (relative error below 1.15e-9; a rational function of
// (h - 1/2)^2 in the central region 0.02425 <= h <= 0.97575, of sqrt(-2 ln h)
// below it and of sqrt(-2 ln(1 - h)) above it), then one Halley step for
// Phi(x) - h = 0, which triples the number of correct digits and leaves the
// rounding of Phi(x) - h: about eps Phi(x) / phi(x). ln, erfc and exp are the
// portable ones (vecmath/portable_math.hpp), so a given h gives the same bits
// on every machine; the GHK kernel evaluates the same operations over vectors
// of draws (simulation_lanes.inl).
//
// Measured against an extended-precision quantile of the same double h over
// 1e-300 <= h <= 1 - 1e-16: relative error below 3e-16 in the lower tail and
// 7e-16 in the centre where |x| >= 0.5; about 1.5e-16 absolute near h = 1/2;
// in the upper tail, where Phi(x) is formed close to 1, it grows like
// eps / phi(x): 3e-15 relative at h = 0.999, 2e-12 at h = 1 - 1e-6 and 1e-9
// at the top. Everywhere within 4 eps (|x| + Phi(x) / phi(x)).
double inverse_normal(double h);

}  // namespace podium
