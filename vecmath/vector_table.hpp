// Inside the vector dispatch: one table of row functions per instruction set,
// the libmvec entry points each set calls, and the scalar reference table.
// Only the files of vecmath/vector_* include this.
#pragma once

#include <cstddef>

namespace podium::vec::detail {

using row_fn = void (*)(const double*, double*, std::size_t);

struct kernel_table {
  row_fn erfc, exp, log, log1p, expm1;
  row_fn log_survival, log_normal_cdf, exp_above_cutoff;
  void (*log_cdf_terms)(const double*, std::size_t, double, double, double, double*, double*);
  void (*normal_terms)(const double*, std::size_t, double, double, double, double*, double*, double*);
  void (*win_sums)(const double*, const double*, const double*, const double*, std::size_t,
                   const double*, std::size_t, std::size_t, const double*, const double*, const double*,
                   double*, double*);
  void (*hazard_terms)(const double*, const double*, std::size_t, double*, double, double*, double*);
  void (*exp_difference_terms)(const double*, const double*, const double* const*, std::size_t,
                               const double*, std::size_t, double*);
  void (*scaled_add)(double, const double*, double*, std::size_t);
  void (*jvp_terms)(const double*, const double*, const double*, const double*, const double*, const double*,
                    const double*, std::size_t, double, double, double, bool, double*);
  void (*exp_difference_columns)(const double*, const double*, const double*, std::size_t, std::size_t,
                                 std::size_t, double*, const double*, const double*);
  void (*running_integral_columns)(const double*, const double*, std::size_t, std::size_t, std::size_t, double,
                                   double*);
  void (*column_products)(const double*, const double*, std::size_t, std::size_t, std::size_t, std::size_t,
                          double, double*, std::size_t);
  // Base family rows: false when the family has no row form in this set (the
  // caller then evaluates point by point).
  bool (*family_terms)(unsigned id, const double* p, const double* x, std::size_t count, double loc,
                       double inv, double log_sd, double* ls, double* ld, double* score, double* sum_ls);
};

// libmvec's functions of one width, as untyped addresses (each instruction
// set's file casts them to its vector type); null when missing.
struct mvec_entry_points {
  void *erfc, *exp, *log, *log1p, *expm1;
};

extern const kernel_table scalar_table;
// Each vector table reads its entry points from the matching record, filled
// in before the table is first used.
extern const kernel_table sse2_table, avx2_table, avx512_table;
extern mvec_entry_points sse2_mvec, avx2_mvec, avx512_mvec;

}  // namespace podium::vec::detail
