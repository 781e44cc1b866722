// exp, log and erfc that give the same bits on every IEEE-754 machine, on every instruction
// set and for every row length: they use only correctly rounded basic operations, in a fixed
// order, with no fused multiply-add. For results that must be reproducible to the last bit
// (the simulation baselines); the lattice kernels use the faster vector_math.hpp.
//
// Algorithms (portable_lanes.inl): fdlibm's erfc (its intervals, rational forms and the
// exp(-z^2 - 0.5625 + ...) / x tail) and the classic reductions of exp (x = k ln2 + r, with a
// degree-10 polynomial for exp(r)) and log (x = 2^k (1 + f), s = f / (2 + f), a polynomial in
// s^2), with coefficients fitted by portable_coefficients.py.
//
// Accuracy, measured by tests/cpp/test_portable_math.cpp and a denser scan against
// long-double references (error in ulp of the double result; subnormal results in units of
// 2^-1074):
//   exp:   every double; below 0.9 ulp (0.88 measured). +inf from 709.7827128933841 on, 0
//          at and below -745.1332191019412, subnormal results in between; exp(+-0) = 1,
//          exp(-inf) = 0, NaN -> NaN.
//   log:   every positive double, subnormals included; below 0.9 ulp (0.83 measured, near
//          sqrt(2)/2). log(+-0) = -inf, log(x < 0) = NaN, log(+inf) = +inf, NaN -> NaN.
//   erfc:  every double; below 2.5 ulp: 2.4 measured for 0 < x < 3 (largest just below 1.25
//          and 0.84375, where erfc is formed as a difference), 1.6 above 3, 0.9 for x < 0.
//          2 for x <= -6, 0 from 27.23 on, subnormal results between 26.55 and 27.23;
//          erfc(-inf) = 2, erfc(+inf) = 0, NaN -> NaN.
// Against the C library's functions (which themselves may differ between CPUs in the last
// bit): exp and log within 1 ulp (8% and 4% of the tested arguments differ at all); erfc
// within 4 ulp, 83% identical: the C library's own erfc errs by up to 3.9 ulp near 1.25.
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
