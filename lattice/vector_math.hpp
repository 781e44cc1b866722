// The normal base over contiguous arrays: erfc, exp, log, the three-branch log
// survival / log CDF and the exp cut-off, element by element. Kernels that
// evaluate the normal base on a lattice call these on rows of points, so that
// one vectorised implementation serves them all.
//
// Every function writes out[i] from in[i] for i < count; out may be in.
// Accuracy: within 4 ulp of the scalar functions of lattice/normal_base.hpp
// (absolute 1e-300 where a value is below 1e-300).
#pragma once

#include <cstddef>

namespace podium::vec {

void erfc(const double* x, double* out, std::size_t count);
void exp(const double* x, double* out, std::size_t count);
void log(const double* x, double* out, std::size_t count);

// ln P(Z > z) = log_survival_of_z(z), the three branches split at z = -6 and 37.
void log_survival(const double* z, double* out, std::size_t count);
// ln Phi(t) = log_normal_cdf(t), split at t = 6 and -37.
void log_normal_cdf(const double* t, double* out, std::size_t count);
// exp(x) where x > exp_cutoff (-745), else 0 (NaN included): the cut-off as a
// mask, for sums where a skipped term adds nothing.
void exp_above_cutoff(const double* x, double* out, std::size_t count);

}  // namespace podium::vec
