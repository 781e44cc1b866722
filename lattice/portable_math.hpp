// exp, log and erfc that give the same bits on every IEEE-754 machine, on every instruction
// set and for every row length: they use only correctly rounded basic operations, in a fixed
// order, with no fused multiply-add. For results that must be reproducible to the last bit
// (the simulation baselines); the lattice kernels use the faster vector_math.hpp.
//
// Algorithms: fdlibm's argument reductions and rational forms (see portable_lanes.inl), with
// coefficients fitted by portable_coefficients.py.
//
// Accuracy, measured by tests/cpp/test_portable_math.cpp against long-double references
// (error in ulp of the double result; subnormal results in units of 2^-1074):
//   exp:   every double; 0.51 ulp at most. +inf above 709.782712893384, 0 below
//          -745.1332191019412, subnormal in between; exp(+-0) = 1, exp(-inf) = 0, NaN -> NaN.
//   log:   every positive double, subnormals included; 0.52 ulp at most. log(+-0) = -inf,
//          log(x < 0) = NaN, log(+inf) = +inf, NaN -> NaN.
//   erfc:  every double; 0.97 ulp at most (largest just below |x| = 0.84375, where the first
//          interval's 1 - erf(x) gives up some digits). 2 for x <= -6, 0 from 27.23 on (the
//          results between 26.55 and 27.23 are subnormal); erfc(-inf) = 2, erfc(+inf) = 0.
// Against the C library's functions (which may differ between CPUs in the last bit): exp and
// log within 1 ulp, erfc within 1 ulp.
#pragma once

#include <cstddef>

namespace podium::portable {

double exp(double x);
double log(double x);
double erfc(double x);

// out[i] = f(x[i]) for i < count, in the widest instruction set in use (the choice of
// vector_math.hpp, including PLACINGS_SIMD); the same bits as the one-value forms.
void exp(const double* x, double* out, std::size_t count);
void log(const double* x, double* out, std::size_t count);
void erfc(const double* x, double* out, std::size_t count);

}  // namespace podium::portable
