// The normal base and the elementary functions over contiguous rows of
// lattice points. Every lattice kernel evaluates the normal base through these
// functions, so that one vectorised implementation serves them all.
//
// Implementations, chosen once at first use: 8 lanes (AVX-512) and 4 lanes
// (AVX2 with fused multiply-add) run the library's own fused exp and log
// survival / log CDF (fused_lanes.inl: piecewise polynomials, no erfc and no
// general logarithm) and glibc's vector math library (libmvec) for erfc, log,
// log1p and expm1; 2 lanes (SSE2, no fused multiply-add) run libmvec for all
// five; the scalar reference path runs the C library's functions through
// normal_base.hpp. A set is used only when the CPU has it and libmvec resolves
// its width; PLACINGS_SIMD caps the choice: "0" (or "scalar") selects the
// scalar path, "sse2", "avx2" and "avx512" the widest set allowed. The scalar
// path stays on the C library so that the tests compare the vector paths with
// an independent implementation; the fused functions are measured against
// 113-bit references on their own (tests/cpp/test_fused_math.cpp).
//
// Range: every double. Accuracy against the scalar path, measured by the tests
// over each function's whole range (ulp of the result; absolute 1e-300 below
// 1e-300): erfc <= 4 ulp, exp <= 3 ulp, log <= 2 ulp, log1p and expm1 <= 4 ulp.
//   log_survival / log_normal_cdf: the survival (or distribution) probability
//   itself to 4 ulp, i.e. |difference| <= 4 eps max(1, |value|) on the log
//   scale: the scalar path's branch 2, ln(erfc(..) / 2), turns an erfc
//   difference of one ulp into an absolute one of 2e-16 however close the value
//   is to 0 (the fused log survival is within 4 ulp of the exact value of each
//   branch, 2.2 measured, and so closer to the truth there).
// Branches, constants and results are those of normal_base.hpp, evaluated lane
// by lane with masks; a branch no lane needs is not evaluated.
//
// Every row function writes element i of its outputs from element i of its
// inputs, for i < count; an output may be the same array as an input.
#pragma once

#include <cstddef>

namespace podium::vec {

void erfc(const double* x, double* out, std::size_t count);
void exp(const double* x, double* out, std::size_t count);
void log(const double* x, double* out, std::size_t count);
void log1p(const double* x, double* out, std::size_t count);
void expm1(const double* x, double* out, std::size_t count);

// ln P(Z > z) = log_survival_of_z(z), the three branches split at z = -6 and 37.
void log_survival(const double* z, double* out, std::size_t count);
// ln Phi(t) = log_normal_cdf(t), split at t = 6 and -37.
void log_normal_cdf(const double* t, double* out, std::size_t count);
// One entrant's floored log CDF on a row of lattice points x: z = (x - loc) *
// inv and l = max(ln Phi(z), floor), where max keeps a NaN (as std::max(l,
// floor) does).
void log_cdf_terms(const double* x, std::size_t count, double loc, double inv, double floor, double* z,
                   double* l);

// exp(x) where x > exp_cutoff (-745), else 0 (NaN included): the cut-off as a
// mask, for sums where a skipped term adds nothing.
void exp_above_cutoff(const double* x, double* out, std::size_t count);

// One entrant on a row of lattice points x: z = (x - loc) * inv,
// ls = ln P(X > x) (three branches), ld = (z * -0.5) * z - log_norm_const
// (when ld is not null), and, when sum_ls is not null, sum_ls = ls + sum_ls.
void normal_terms(const double* x, std::size_t count, double loc, double inv, double log_norm_const,
                  double* ls, double* ld, double* sum_ls);

// The win integrand of each entrant and its own-location slope term, summed
// over a row of lattice points x: for `entrants` entrants with rows `stride`
// apart in ls_rows (and in ld_rows and rate_rows, given both or neither),
//   e = (ld + sum_ls) - ls,   g = e > -745 ? exp(e) : 0 (NaN skipped too),
//   normal base (ld_rows and rate_rows null): ld = (z * -0.5) * z - log_norm_const
//       recomputed from z = (x - loc) * inv, and q = (z * inv) * g;
//   base family: ld and the score `rate` read from their rows, q = -((rate * inv) * g);
// P[j] and Q[j] are the sums of entrant j's g and q over the `count` points,
// each taken in increasing point order from 0 (a skipped term adds nothing).
// loc, inv and log_norm_const are per entrant. The vector paths put entrants
// in lanes, so no row of terms is stored and each sum is still strictly
// sequential.
void win_sums(const double* x, const double* ls_rows, const double* ld_rows, const double* rate_rows,
              std::size_t stride, const double* sum_ls, std::size_t count, std::size_t entrants,
              const double* loc, const double* inv, const double* log_norm_const, double* P, double* Q);

// Hazard density / survival: lam = exp(ld - ls), no cut-off. When the sums
// are not null: weighted_sum = lam * weight + weighted_sum, plain_sum = plain_sum + lam.
void hazard_terms(const double* ld, const double* ls, std::size_t count, double* lam, double weight,
                  double* weighted_sum, double* plain_sum);

// out = e > -745 ? exp(e) * factor : 0 with e = (((u + add) - d[0]) - d[1]) - ...
// over the `differences` (0 to 3) rows d, subtracted in that order; add and
// factor are left out when null.
void exp_difference_terms(const double* u, const double* add, const double* const* d,
                          std::size_t differences, const double* factor, std::size_t count, double* out);

// Tables of entrants by lattice point: point t's values of entrants j = 0, 1, ... sit at
// row[t * stride + j] ("columns" of entrants). The next three functions take such tables with
// `stride` a multiple of 8 and process the entrants up to the next multiple of 8 (the padding
// columns must hold finite values; what they produce is never read by the callers).

// out[t][j] = e > -745 ? exp(e) * factor[t][j] : 0 with e = base[t] - rows[t][j] (NaN skipped).
// With base_exp[t] = exp(base[t]) and rows_exp[t][j] = exp(-rows[t][j]) (both cut off the same
// way) given, exp(e) is their product wherever that is safe (base_exp[t] >= 1e-290 and every
// rows_exp of the vector at most 1e290; the rest as above): the same value to a few ulp
// where it is above 1e-290, an exponential saved.
void exp_difference_columns(const double* base, const double* rows, const double* factor, std::size_t stride,
                            std::size_t points, std::size_t entrants, double* out,
                            const double* base_exp = nullptr, const double* rows_exp = nullptr);

// Running integrals, per entrant j over the points in increasing order from 0: mass =
// density[t][j] * weight[t], run = run + mass, out[t][j] = (mass * -0.5 + run) * dx (the current
// point at half weight).
void running_integral_columns(const double* density, const double* weight, std::size_t stride,
                              std::size_t points, std::size_t entrants, double dx, double* out);

// out[r * out_stride + c] = (sum over t in increasing order from 0 of v[t][r] h[t][c]) * scale,
// for r < rows and c < cols (both tables `stride` apart; each product may be fused into its sum).
void column_products(const double* v, const double* h, std::size_t stride, std::size_t points, std::size_t rows,
                     std::size_t cols, double scale, double* out, std::size_t out_stride);

// The terms of a Jacobian-vector product for one entrant on a row of lattice
// points x: e = (ld + sum_ls) - ls, g = e > -745 ? exp(e) : 0 (NaN skipped),
//   grid:  out = g * (((((x - loc) * h) * inv_d) + H) - lam * h),
//   other: out = g * (H - Lambda * h),
// and 0 where e fails the cut-off. out may be ls.
void jvp_terms(const double* x, const double* ls, const double* ld, const double* lam, const double* sum_ls,
               const double* H, const double* Lambda, std::size_t count, double loc, double h, double inv_d,
               bool grid, double* out);

// y = a * x + y (a product, then a sum: never fused).
void scaled_add(double a, const double* x, double* y, std::size_t count);

// A base family's log survival, log density and score for one entrant on a
// row of lattice points x: z = (x - loc) * inv, the log density less log_sd
// (ln of the entrant's scale), and the log survival also added into sum_ls
// (when not null). False when the family has no row form on the chosen path
// (then the caller evaluates point by point); the row forms exist for the
// families with elementary formulas, see base_families.cpp.
bool family_terms(unsigned id, const double* params, const double* x, std::size_t count, double loc,
                  double inv, double log_sd, double* ls, double* ld, double* score, double* sum_ls);

// out[r] = rows[r][0] + rows[r][1] + ... in index order, from 0.0, for
// `row_count` rows `stride` apart: plain sequential sums, interleaved over
// rows so that their dependency chains overlap.
void row_sums(const double* rows, std::size_t stride, std::size_t row_count, std::size_t count,
              double* out);
// The same, continuing sums already started: out[r] = ((out[r] + rows[r][0])
// + rows[r][1]) + ... .
void add_row_sums(const double* rows, std::size_t stride, std::size_t row_count, std::size_t count,
                  double* out);

// Instruction sets, narrowest first.
enum class isa { scalar, sse2, avx2, avx512 };
const char* isa_name(isa level);
// The set in use (chosen on first use of any function above).
isa active_isa();
// The widest set available here (CPU and C library), before any cap.
isa widest_available_isa();
// Switches every function above to `level` (capped at widest_available_isa())
// and returns the set that was in use. For tests and benchmarks that compare
// the paths within one process; not for use while kernels run.
isa use_isa(isa level);
// Makes the first-use choice now (reads PLACINGS_SIMD once). The Python module
// calls it at import, while the interpreter lock is held.
void choose_isa();

}  // namespace podium::vec
