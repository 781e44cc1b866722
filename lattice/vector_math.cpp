// Element-wise normal base over arrays (scalar reference path).
#include "lattice/vector_math.hpp"

#include <cmath>

#include "lattice/normal_base.hpp"

namespace podium::vec {

// Applies a scalar function to each entry of a row, one at a time. Entry i is read before out[i]
// is written and is not needed again, which is why the two arrays may be the same.
void erfc(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::erfc(x[i]);
}
void exp(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::exp(x[i]);
}
void log(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::log(x[i]);
}
void log_survival(const double* z, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = log_survival_of_z(z[i]);
}
void log_normal_cdf(const double* t, double* out, std::size_t count) {
  // The qualifier is needed: inside this namespace the plain name finds the array version, which
  // hides the scalar one.
  for (std::size_t i = 0; i < count; ++i) out[i] = podium::log_normal_cdf(t[i]);
}
void exp_above_cutoff(const double* x, double* out, std::size_t count) {
  // The strict test sends the cutoff itself to 0.0.
  for (std::size_t i = 0; i < count; ++i) out[i] = x[i] > exp_cutoff ? std::exp(x[i]) : 0.0;
}

}  // namespace podium::vec
