// The scalar reference path of the row functions: the C library's erfc, exp
// and log through the functions of normal_base.hpp, one element at a time.
// PLACINGS_SIMD=0 selects it; the tests measure the vector paths against it.
#include <algorithm>
#include <cmath>

#include "vecmath/normal_base.hpp"
#include "vecmath/vector_table.hpp"

namespace podium::vec::detail {

namespace {

// Runs the row functions as plain loops, keeps no state between calls and exposes them through
// scalar_table. The entrant functions work on the log scale: they add and subtract log densities
// and log survivals, then exponentiate only above exp_cutoff, so vanishing and NaN terms become 0;
// hazard_terms applies no such test. The functions on columns of entrants index by point first,
// and two of them also fill the padding columns up to a multiple of 8. Sums run in increasing
// point order, which fixes their rounding.
void erfc_row(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::erfc(x[i]);
}
void exp_row(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::exp(x[i]);
}
void log_row(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::log(x[i]);
}
// Keeps small arguments: for x = 1e-17, 1 + x rounds to 1 and its log is 0, while log1p gives
// 1e-17.
void log1p_row(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::log1p(x[i]);
}
// Likewise for small x: exp(1e-17) - 1 gives 0, expm1 gives 1e-17.
void expm1_row(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::expm1(x[i]);
}
// At z = 0 the middle branch gives ln 0.5 = -0.6931. At z = 40 erfc would underflow to 0 and its
// log to -inf, so the series branch takes over.
void log_survival_row(const double* z, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = log_survival_of_z(z[i]);
}
void log_normal_cdf_row(const double* t, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = log_normal_cdf(t[i]);
}
void exp_above_cutoff_row(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = x[i] > exp_cutoff ? std::exp(x[i]) : 0.0;
}

void log_cdf_terms(const double* x, std::size_t count, double loc, double inv, double floor, double* z,
                   double* l) {
  for (std::size_t k = 0; k < count; ++k) {
    z[k] = (x[k] - loc) * inv;
    // The argument order matters: std::max returns its first argument unless that is less than the
    // second, so a NaN survives; swapped, it would become floor. With floor = -700, z = -40 (about
    // -804.6) gives -700.
    l[k] = std::max(log_normal_cdf(z[k]), floor);
  }
}

void normal_terms(const double* x, std::size_t count, double loc, double inv, double lnc, double* ls,
                  double* ld, double* sum_ls) {
  for (std::size_t k = 0; k < count; ++k) {
    const double z = (x[k] - loc) * inv;
    ls[k] = log_survival_of_z(z);
    if (ld) ld[k] = log_density_of_z(z, lnc);
  }
  // Adds to what is there, so the caller must set the start value before the first entrant. The
  // sum includes this entrant's own ls, which is why win_sums subtracts it again.
  if (sum_ls)
    for (std::size_t k = 0; k < count; ++k) sum_ls[k] = ls[k] + sum_ls[k];
}

void win_sums(const double* x, const double* ls_rows, const double* ld_rows, const double* rate_rows,
              std::size_t stride, const double* sum_ls, std::size_t count, std::size_t entrants,
              const double* loc, const double* inv, const double* lnc, double* P, double* Q) {
  for (std::size_t j = 0; j < entrants; ++j) {
    const double* ls = ls_rows + j * stride;
    const double* ld = ld_rows ? ld_rows + j * stride : nullptr;  // both rows or neither
    const double* rate = ld_rows ? rate_rows + j * stride : nullptr;
    double p = 0.0, q = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
      const double z = (x[k] - loc[j]) * inv[j];
      // Log of the entrant's density times the survival of all the others. Three standard normal
      // entrants at x = loc: -0.9189 - 2.0794 + 0.6931 = -2.3052, so g = 0.0997 = 0.3989 * 0.25.
      const double e = ((ld ? ld[k] : log_density_of_z(z, lnc[j])) + sum_ls[k]) - ls[k];
      if (e > exp_cutoff) {  // NaN fails the test too
        const double g = std::exp(e);
        p = p + g;
        // Both forms are g times the derivative of the log density in loc. For the normal the
        // score is -z, so -(rate * inv) equals z * inv.
        q = q + (rate ? -((rate[k] * inv[j]) * g) : (z * inv[j]) * g);
      }
    }
    // Plain sums: no lattice spacing is applied here.
    P[j] = p;
    Q[j] = q;
  }
}

void hazard_terms(const double* ld, const double* ls, std::size_t count, double* lam, double weight,
                  double* weighted_sum, double* plain_sum) {
  for (std::size_t k = 0; k < count; ++k) {
    // Density over survival; at z = 0 with sd 1, exp(-0.9189 + 0.6931) = 0.798 = 0.3989 / 0.5.
    // Both inputs are read before lam[k] is written, so lam may be either of them.
    const double l = std::exp(ld[k] - ls[k]);
    lam[k] = l;
    if (weighted_sum) weighted_sum[k] = l * weight + weighted_sum[k];
    if (plain_sum) plain_sum[k] = plain_sum[k] + l;
  }
}

void exp_difference_terms(const double* u, const double* add, const double* const* d,
                          std::size_t differences, const double* factor, std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; ++k) {
    double e = add ? u[k] + add[k] : u[k];
    for (std::size_t t = 0; t < differences; ++t) e = e - d[t][k];
    // A skipped term never touches factor, so an infinite or NaN factor still gives 0 there.
    out[k] = e > exp_cutoff ? (factor ? std::exp(e) * factor[k] : std::exp(e)) : 0.0;
  }
}

void scaled_add(double a, const double* x, double* y, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) y[k] = a * x[k] + y[k];
}

void jvp_terms(const double* x, const double* ls, const double* ld, const double* lam, const double* sum_ls,
               const double* H, const double* Lambda, std::size_t count, double loc, double h, double inv_d,
               bool grid, double* out) {
  for (std::size_t k = 0; k < count; ++k) {
    // Reads ls[k] before out[k] is written, which is what lets out be ls.
    const double e = (ld[k] + sum_ls[k]) - ls[k];
    if (!(e > exp_cutoff)) {  // NaN skipped too
      out[k] = 0.0;
      continue;
    }
    const double g = std::exp(e);
    // With grid false, x, loc, inv_d and lam are not read. With grid true, x - loc = 2, h = 0.5,
    // inv_d = 0.25 and H = 1 give M = 1.25; lam = 0.4 then leaves g * 1.05.
    const double M = grid ? (((x[k] - loc) * h) * inv_d) + H[k] : H[k];
    const double Q = grid ? lam[k] : Lambda[k];
    out[k] = g * (M - Q * h);
  }
}

// The entrants up to the next multiple of 8, as the vector paths do.
std::size_t padded(std::size_t entrants) { return (entrants + 7) / 8 * 8; }

void exp_difference_columns(const double* base, const double* rows, const double* factor, std::size_t stride,
                            std::size_t points, std::size_t entrants, double* out, const double* base_exp,
                            const double* rows_exp) {
  for (std::size_t t = 0; t < points; ++t)
    for (std::size_t j0 = 0; j0 < padded(entrants); j0 += 8) {
      // Decided for eight entrants together: one rows_exp above 1e290, or NaN, sends the whole
      // group to the exponent form, padding columns included. For base = -700, base_exp is about
      // 1e-304 and fails the limit; with rows = -690 the exponent form still gets exp(-10).
      bool product = base_exp && base_exp[t] >= 1e-290;
      for (std::size_t j = j0; product && j < j0 + 8; ++j) product = rows_exp[t * stride + j] <= 1e290;
      for (std::size_t j = j0; j < j0 + 8; ++j) {
        const std::size_t at = t * stride + j;
        if (product) {
          out[at] = (base_exp[t] * rows_exp[at]) * factor[at];
        } else {
          const double e = base[t] - rows[at];
          out[at] = e > exp_cutoff ? std::exp(e) * factor[at] : 0.0;
        }
      }
    }
}

void running_integral_columns(const double* density, const double* weight, std::size_t stride,
                              std::size_t points, std::size_t entrants, double dx, double* out) {
  for (std::size_t j = 0; j < padded(entrants); ++j) {
    double run = 0.0;
    for (std::size_t t = 0; t < points; ++t) {
      const double mass = density[t * stride + j] * weight[t];
      run = run + mass;
      // run already holds the current mass in full, so half is taken off. Masses 1, 2, 3 with dx =
      // 0.1 give 0.05, 0.2, 0.45.
      out[t * stride + j] = (mass * -0.5 + run) * dx;
    }
  }
}

// Stops at rows and cols exactly, so no padding is written. Columns (1, 2) and (3, 4) with scale
// 0.5 give (3 + 8) * 0.5 = 5.5.
void column_products(const double* v, const double* h, std::size_t stride, std::size_t points, std::size_t rows,
                     std::size_t cols, double scale, double* out, std::size_t out_stride) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      double sum = 0.0;
      for (std::size_t t = 0; t < points; ++t) sum = sum + v[t * stride + r] * h[t * stride + c];
      out[r * out_stride + c] = sum * scale;
    }
}

// Writes nothing, sum_ls included, so the caller can evaluate point by point without undoing
// anything.
bool no_family_terms(unsigned, const double*, const double*, std::size_t, double, double, double, double*,
                     double*, double*, double*) {
  return false;
}

}  // namespace

// Designated initialisers must follow the declaration order of kernel_table, so a new member goes
// at the matching place here.
const kernel_table scalar_table = {
    .erfc = erfc_row,
    .exp = exp_row,
    .log = log_row,
    .log1p = log1p_row,
    .expm1 = expm1_row,
    .log_survival = log_survival_row,
    .log_normal_cdf = log_normal_cdf_row,
    .exp_above_cutoff = exp_above_cutoff_row,
    .log_cdf_terms = log_cdf_terms,
    .normal_terms = normal_terms,
    .win_sums = win_sums,
    .hazard_terms = hazard_terms,
    .exp_difference_terms = exp_difference_terms,
    .scaled_add = scaled_add,
    .jvp_terms = jvp_terms,
    .exp_difference_columns = exp_difference_columns,
    .running_integral_columns = running_integral_columns,
    .column_products = column_products,
    .family_terms = no_family_terms,
};

}  // namespace podium::vec::detail
