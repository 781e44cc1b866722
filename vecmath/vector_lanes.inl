// The row functions for one instruction set, written once for W lanes with
// the compiler's vector types and compiled once per set: vector_sse2.cpp,
// vector_avx2.cpp and vector_avx512.cpp define PLACINGS_LANES, PLACINGS_TABLE
// and PLACINGS_MVEC, then include this file. Branches become masks and
// blends; a branch that no lane of a vector takes is skipped.
//
// Everything here has internal linkage and uses no library template: these
// objects are built for wider instruction sets than the rest of the library,
// and none of their code may be picked by the linker for code that must run on
// any x86-64 CPU.
#include <immintrin.h>

#include <cstddef>

#include "vecmath/vector_table.hpp"
#if PLACINGS_FUSED
#include "vecmath/fused_coefficients.hpp"
#endif

namespace podium::vec::detail {

namespace {

constexpr std::size_t W = PLACINGS_LANES;
typedef double vd __attribute__((vector_size(8 * W)));
typedef long long vm __attribute__((vector_size(8 * W)));  // lane masks: all ones or zero
typedef vd (*vector_fn)(vd);

constexpr double inv_sqrt_two = 0.7071067811865476;
constexpr double ln_sqrt_two_pi = 0.9189385332046728;
constexpr double exp_cutoff = -745.0;
constexpr double log_floor = 1e-300;

inline vd splat(double x) {  // not vd{} + x, which turns -0.0 into +0.0
  vd v;
  for (std::size_t i = 0; i < W; ++i) v[i] = x;
  return v;
}
// *p in every lane, read straight from memory (a broadcast load, no shuffles).
inline vd splat_from(const double* p) {
#if PLACINGS_LANES == 8
  return (vd)_mm512_set1_pd(*p);
#elif PLACINGS_LANES == 4
  return (vd)_mm256_broadcast_sd(p);
#else
  return (vd)_mm_load1_pd(p);
#endif
}
inline vd load(const double* p) {
  vd v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, vd v) { __builtin_memcpy(p, &v, sizeof v); }

// Narrower than 8 lanes, from the lanes' sign bits (one instruction, where a test of all
// ones would first have to invert the mask).
inline bool any(vm m) {
#if PLACINGS_LANES == 8
  return _mm512_test_epi64_mask((__m512i)m, (__m512i)m) != 0;
#elif PLACINGS_LANES == 4
  return _mm256_movemask_pd((__m256d)m) != 0;
#else
  return _mm_movemask_pd((__m128d)m) != 0;
#endif
}
inline bool all(vm m) {
#if PLACINGS_LANES == 8
  return !any(~m);
#elif PLACINGS_LANES == 4
  return _mm256_movemask_pd((__m256d)m) == 0xF;
#else
  return _mm_movemask_pd((__m128d)m) == 0x3;
#endif
}

// Lane masks of comparisons. At 8 lanes they are AVX-512 mask registers used
// directly (a test or a blend costs one instruction); narrower, they are
// vectors of all-ones or zero lanes. The comparisons are ordered: a NaN lane
// is false in every one of them.
#if PLACINGS_LANES == 8
using mask = __mmask8;
inline mask lt(vd a, double b) { return _mm512_cmp_pd_mask((__m512d)a, _mm512_set1_pd(b), _CMP_LT_OQ); }
inline mask ge(vd a, double b) { return _mm512_cmp_pd_mask((__m512d)a, _mm512_set1_pd(b), _CMP_GE_OQ); }
inline mask gt(vd a, double b) { return _mm512_cmp_pd_mask((__m512d)a, _mm512_set1_pd(b), _CMP_GT_OQ); }
inline mask le(vd a, double b) { return _mm512_cmp_pd_mask((__m512d)a, _mm512_set1_pd(b), _CMP_LE_OQ); }
inline mask both(mask a, mask b) { return static_cast<mask>(a & b); }
inline mask either(mask a, mask b) { return static_cast<mask>(a | b); }
inline mask neither(mask a) { return static_cast<mask>(~a); }
inline bool any_of(mask m) { return m != 0; }
inline bool all_of(mask m) { return m == 0xFF; }
inline bool lane(mask m, std::size_t i) { return (m >> i) & 1u; }
inline vd pick(mask m, vd a, vd b) { return (vd)_mm512_mask_blend_pd(m, (__m512d)b, (__m512d)a); }
#else
using mask = vm;
inline mask lt(vd a, double b) { return a < b; }
inline mask ge(vd a, double b) { return a >= b; }
inline mask gt(vd a, double b) { return a > b; }
inline mask le(vd a, double b) { return a <= b; }
inline mask both(mask a, mask b) { return a & b; }
inline mask either(mask a, mask b) { return a | b; }
inline mask neither(mask a) { return ~a; }
inline bool any_of(mask m) { return any(m); }
inline bool all_of(mask m) { return all(m); }
inline bool lane(mask m, std::size_t i) { return m[i] != 0; }
inline vd pick(mask m, vd a, vd b) { return m ? a : b; }
#endif

// libmvec, read once per row call.
struct functions {
  vector_fn erfc, exp, log, log1p, expm1;
  functions()
      : erfc(reinterpret_cast<vector_fn>(PLACINGS_MVEC.erfc)),
        exp(reinterpret_cast<vector_fn>(PLACINGS_MVEC.exp)),
        log(reinterpret_cast<vector_fn>(PLACINGS_MVEC.log)),
        log1p(reinterpret_cast<vector_fn>(PLACINGS_MVEC.log1p)),
        expm1(reinterpret_cast<vector_fn>(PLACINGS_MVEC.expm1)) {}
};

// std::min / std::max / std::clamp semantics, NaN included: min(a, b) is
// (b < a) ? b : a, so a NaN in a passes through.
inline vd min_of(vd a, vd b) { return (b < a) ? b : a; }
inline vd max_of(vd a, vd b) { return (a < b) ? b : a; }
inline vd abs_of(vd x) { return (vd)((vm)x & ~(vm)splat(-0.0)); }
// copysign(1, x): +-1 with the sign bit of x (negative for -0.0).
inline vd sign_of(vd x) { return (vd)((vm)splat(1.0) | ((vm)x & (vm)splat(-0.0))); }

#if PLACINGS_FUSED
#include "vecmath/fused_lanes.inl"
#endif

// The bodies given to over_row are inlined into its loop (GCC would otherwise call the larger
// ones once per vector, reloading their constants at every call).
#define PLACINGS_INLINE __attribute__((always_inline))

// Runs body(offset, arrays...) over full vectors of the row, then once more on
// copies of the last partial vector padded with zeros. In the padded call the
// inputs are read from and the outputs written to local buffers of W values,
// so the same body serves both; only the first `rest` results are copied out.
template <std::size_t Inputs, std::size_t Outputs, class Body>
[[gnu::always_inline]] inline void over_row(std::size_t count, const double* const* in, double* const* out, Body body) {
  std::size_t k = 0;
  for (; k + W <= count; k += W) body(k, in, out);
  const std::size_t rest = count - k;
  if (rest == 0) return;
  double in_buf[Inputs][W] = {};
  double out_buf[Outputs][W] = {};
  const double* tail_in[Inputs];
  double* tail_out[Outputs];
  for (std::size_t a = 0; a < Inputs; ++a) {
    tail_in[a] = in[a] ? in_buf[a] : nullptr;  // an absent optional input stays absent
    if (in[a])
      for (std::size_t i = 0; i < rest; ++i) in_buf[a][i] = in[a][k + i];
  }
  for (std::size_t a = 0; a < Outputs; ++a) {
    tail_out[a] = out[a] ? out_buf[a] : nullptr;
    if (out[a])  // outputs that are also accumulated are read first
      for (std::size_t i = 0; i < rest; ++i) out_buf[a][i] = out[a][k + i];
  }
  body(0, tail_in, tail_out);
  for (std::size_t a = 0; a < Outputs; ++a)
    if (out[a])
      for (std::size_t i = 0; i < rest; ++i) out[a][k + i] = out_buf[a][i];
}

template <class F>
[[gnu::always_inline]] inline void unary_row(const double* x, double* out, std::size_t count, F f) {
  const double* const in[1] = {x};
  double* const outs[1] = {out};
  over_row<1, 1>(count, in, outs, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    store(o[0] + k, f(load(i[0] + k)));
  });
}

// libmvec evaluates lanes whose result is subnormal (or zero, or an
// overflow) one by one through a slow path that costs 10 to 100 times a
// vector. These wrappers keep such lanes away from it.

// exp: below -708 the result leaves the normal range. Down to -745.2 it is
// exp(x/2)^2 (one rounding more, within a unit of the last place of a
// subnormal); below, exp rounds to 0 anyway.
[[gnu::always_inline]] inline vd exp_v([[maybe_unused]] const functions& fn, vd x) {
#if PLACINGS_FUSED
  return fused_exp(x);
#else
  const mask low = lt(x, -708.0);
  if (!any_of(low)) return fn.exp(x);
  const mask zero = lt(x, -745.2);
  const vd main = fn.exp(pick(low, splat(0.0), x));
  const vd half = fn.exp(pick(both(low, neither(zero)), x * 0.5, splat(0.0)));
  return pick(zero, splat(0.0), pick(low, half * half, main));
#endif
}

// erfc: above 26.5 the result is subnormal, and above 27.3 it rounds to 0.
// The subnormal band is rare in the kernels and is left to the scalar erfc.
[[gnu::always_inline]] inline vd erfc_v(const functions& fn, vd x) {
  const mask high = gt(x, 26.5);
  if (!any_of(high)) return fn.erfc(x);
  vd r = fn.erfc(pick(high, splat(0.0), x));
  for (std::size_t i = 0; i < W; ++i)
    if (lane(high, i)) r[i] = x[i] > 27.3 ? 0.0 : __builtin_erfc(x[i]);
  return r;
}

// ln P(Z > z), the three branches of normal_base.hpp lane by lane, in two
// stages so that a row can run all its erfc calls, then all its log calls:
// back-to-back independent calls of one function overlap better than an erfc
// feeding a log at every vector.
//   left  z < -6:         -0.5 erfc(-z / sqrt2)
//   mid   -6 <= z < 37:   ln(erfc(z / sqrt2) * 0.5)
//   far   z >= 37 or NaN: the Mills-ratio series
inline vd survival_erfc_stage(const functions& fn, vd z) {
  const mask left = lt(z, -6.0);
  const mask mid = both(ge(z, -6.0), lt(z, 37.0));
  if (!any_of(either(left, mid))) return splat(0.0);
  return erfc_v(fn, pick(left, z * -inv_sqrt_two, pick(mid, z * inv_sqrt_two, splat(0.0))));
}

inline vd survival_log_stage(const functions& fn, vd z, vd e) {
  const mask left = lt(z, -6.0);
  const mask mid = both(ge(z, -6.0), lt(z, 37.0));
  const mask far = neither(either(left, mid));
  vd result = -0.5 * e;
  if (any_of(mid)) result = pick(mid, fn.log(pick(mid, e * 0.5, splat(1.0))), result);
  if (any_of(far)) {
    const vd s = z, u = s * s;
    const vd series = fn.log(((1.0 - 1.0 / u) + 3.0 / (u * u)) - 15.0 / (u * (u * u))) +
                      ((u * -0.5 - ln_sqrt_two_pi) - fn.log(s));
    result = pick(far, series, result);
  }
  return result;
}

[[gnu::always_inline]] inline vd log_survival_v([[maybe_unused]] const functions& fn, vd z) {
#if PLACINGS_FUSED
  return fused_log_survival(z);
#else
  return survival_log_stage(fn, z, survival_erfc_stage(fn, z));
#endif
}

[[gnu::always_inline]] inline vd exp_above_cutoff_v(const functions& fn, vd x) {
  const mask live = gt(x, exp_cutoff);  // NaN fails the test too
  if (!any_of(live)) return splat(0.0);
  return pick(live, exp_v(fn, pick(live, x, splat(0.0))), splat(0.0));
}

void erfc_row(const double* x, double* out, std::size_t count) {
  const functions fn;
  unary_row(x, out, count, [&](vd v) PLACINGS_INLINE { return erfc_v(fn, v); });
}
void exp_row(const double* x, double* out, std::size_t count) {
  const functions fn;
  unary_row(x, out, count, [&](vd v) PLACINGS_INLINE { return exp_v(fn, v); });
}
void log_row(const double* x, double* out, std::size_t count) {
  const functions fn;
  unary_row(x, out, count, [&](vd v) PLACINGS_INLINE { return fn.log(v); });
}
void log1p_row(const double* x, double* out, std::size_t count) {
  const functions fn;
  unary_row(x, out, count, [&](vd v) PLACINGS_INLINE { return fn.log1p(v); });
}
void expm1_row(const double* x, double* out, std::size_t count) {
  const functions fn;
  unary_row(x, out, count, [&](vd v) PLACINGS_INLINE { return fn.expm1(v); });
}
void log_survival_row(const double* z, double* out, std::size_t count) {
  const functions fn;
  unary_row(z, out, count, [&](vd v) PLACINGS_INLINE { return log_survival_v(fn, v); });
}
void log_normal_cdf_row(const double* t, double* out, std::size_t count) {
  const functions fn;
  unary_row(t, out, count, [&](vd v) PLACINGS_INLINE { return log_survival_v(fn, -v); });
}
void exp_above_cutoff_row(const double* x, double* out, std::size_t count) {
  const functions fn;
  unary_row(x, out, count, [&](vd v) PLACINGS_INLINE { return exp_above_cutoff_v(fn, v); });
}

void log_cdf_terms(const double* x, std::size_t count, double loc, double inv, double floor, double* z,
                   double* l) {
  const functions fn;
  const double* const in[1] = {x};
  double* const out[2] = {z, l};
  over_row<1, 2>(count, in, out, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    const vd zz = (load(i[0] + k) - loc) * inv;
    store(o[0] + k, zz);
    store(o[1] + k, max_of(log_survival_v(fn, -zz), splat(floor)));
  });
}

void normal_terms(const double* x, std::size_t count, double loc, double inv, double lnc, double* ls,
                  double* ld, double* sum_ls) {
#if PLACINGS_FUSED
  // One pass: the fused log survival needs no separate erfc stage. Along a row of lattice
  // points z rises through the ranges of the log survival's formulas: each run of whole
  // vectors within one range is a loop of its own on that formula alone (no tests of the
  // other ranges, and a loop small enough to keep its table and constants in registers).
  const auto put = [&](double* const* o, std::size_t k, vd z, vd l) PLACINGS_INLINE {
    store(o[0] + k, l);
    if (o[1]) store(o[1] + k, (z * -0.5) * z - lnc);
    if (o[2]) store(o[2] + k, l + load(o[2] + k));
  };
  double* const out[3] = {ls, ld, sum_ls};
  std::size_t k = 0;
  const auto run = [&]<int R>() PLACINGS_INLINE {
    for (; k + 2 * W <= count; k += 2 * W) {
      const vd z0 = (load(x + k) - loc) * inv, z1 = (load(x + k + W) - loc) * inv;
      if (!all_of(both(in_range<R>(z0), in_range<R>(z1)))) break;
      const vd l0 = log_survival_in<R>(z0), l1 = log_survival_in<R>(z1);
      put(out, k, z0, l0);
      put(out, k + W, z1, l1);
    }
    for (; k + W <= count; k += W) {
      const vd z = (load(x + k) - loc) * inv;
      if (!all_of(in_range<R>(z))) return;
      put(out, k, z, log_survival_in<R>(z));
    }
  };
  while (k + W <= count) {
    const vd z = (load(x + k) - loc) * inv;
    if (all_of(in_range<left>(z))) {
      run.template operator()<left>();
    } else if (all_of(in_range<cdf_near>(z))) {
      run.template operator()<cdf_near>();
    } else if (all_of(in_range<right_near>(z))) {
      run.template operator()<right_near>();
    } else if (all_of(in_range<right_mid>(z))) {
      run.template operator()<right_mid>();
    } else {
      put(out, k, z, fused_log_survival(z));
      k += W;
    }
  }
  const double* const rest_in[1] = {x + k};
  double* const rest_out[3] = {ls + k, ld ? ld + k : nullptr, sum_ls ? sum_ls + k : nullptr};
  over_row<1, 3>(count - k, rest_in, rest_out, [&](std::size_t, const double* const* i, double* const* o) PLACINGS_INLINE {
    const vd z = (load(i[0]) - loc) * inv;
    put(o, 0, z, fused_log_survival(z));
  });
#else
  const functions fn;
  const double* const in[1] = {x};
  double* const erfc_out[2] = {ls, ld};
  over_row<1, 2>(count, in, erfc_out, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    const vd z = (load(i[0] + k) - loc) * inv;
    store(o[0] + k, survival_erfc_stage(fn, z));  // ls holds erfc until the log stage
    if (o[1]) store(o[1] + k, (z * -0.5) * z - lnc);
  });
  double* const log_out[2] = {ls, sum_ls};
  over_row<1, 2>(count, in, log_out, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    const vd z = (load(i[0] + k) - loc) * inv;
    const vd l = survival_log_stage(fn, z, load(o[0] + k));
    store(o[0] + k, l);
    if (o[1]) store(o[1] + k, l + load(o[1] + k));
  });
#endif
}

// A W x W block transposed in registers: rows[i][e] becomes rows[e][i]. At
// each step the off-diagonal h x h sub-blocks of each pair of rows h apart
// trade places.
template <std::size_t H>
inline vm transpose_mask(bool upper) {
  vm m;
  for (std::size_t e = 0; e < W; ++e)
    m[e] = upper ? static_cast<long long>((e & H) ? W + e : e + H)
                 : static_cast<long long>((e & H) ? W + e - H : e);
  return m;
}

// Lane e of the result is lane m[e] of the pair (a, b), b's lanes numbered
// from W. GCC's two-vector shuffle takes a mask held in a register; clang has
// only the constant-index form, so there the lanes are picked one by one (the
// masks are compile-time constants after inlining).
inline vd shuffle_pair(vd a, vd b, vm m) {
#if defined(__clang__)
  vd out;
  for (std::size_t e = 0; e < W; ++e) {
    const auto k = static_cast<std::size_t>(m[e]);
    out[e] = k < W ? a[k] : b[k - W];
  }
  return out;
#else
  return __builtin_shuffle(a, b, m);
#endif
}

template <std::size_t H>
inline void transpose_step(vd* rows) {
  if constexpr (H >= 1) {
    const vm lower = transpose_mask<H>(false), upper = transpose_mask<H>(true);
    for (std::size_t i = 0; i < W; ++i) {
      if (i & H) continue;
      const vd a = rows[i], b = rows[i + H];
      rows[i] = shuffle_pair(a, b, lower);
      rows[i + H] = shuffle_pair(a, b, upper);
    }
    transpose_step<H / 2>(rows);
  }
}

// W consecutive values of each of W rows, transposed: out[p] holds point
// start + p of every row, row a in lane a. Past `valid` points the lanes are 0.
inline void load_columns(const double* const* rows, std::size_t start, std::size_t valid, vd* out) {
  for (std::size_t a = 0; a < W; ++a) {
    if (valid == W) {
      out[a] = load(rows[a] + start);
    } else {
      double buf[W] = {};
      for (std::size_t i = 0; i < valid; ++i) buf[i] = rows[a][start + i];
      out[a] = load(buf);
    }
  }
  transpose_step<W / 2>(out);
}

// Specialised on whether log densities and scores are tabulated, so the
// inner loop tests nothing but the cut-off.
template <bool Tabulated>
void win_sums_loop(const double* x, const double* ls_rows, const double* ld_rows, const double* rate_rows,
                   std::size_t stride, const double* sum_ls, std::size_t count, std::size_t entrants,
                   const double* loc, const double* inv, const double* lnc, double* P, double* Q) {
  const functions fn;
  for (std::size_t j0 = 0; j0 < entrants; j0 += W) {
    const std::size_t lanes = entrants - j0 < W ? entrants - j0 : W;
    // Lanes past the last entrant repeat the first one; their sums are dropped.
    double loc_b[W], inv_b[W], lnc_b[W];
    const double *ls_r[W], *ld_r[W], *rate_r[W];
    for (std::size_t a = 0; a < W; ++a) {
      const std::size_t j = j0 + (a < lanes ? a : 0);
      loc_b[a] = loc[j];
      inv_b[a] = inv[j];
      lnc_b[a] = lnc[j];
      ls_r[a] = ls_rows + j * stride;
      ld_r[a] = Tabulated ? ld_rows + j * stride : nullptr;
      rate_r[a] = Tabulated ? rate_rows + j * stride : nullptr;
    }
    const vd locv = load(loc_b), invv = load(inv_b), lncv = load(lnc_b);
    vd p = splat(0.0), q = splat(0.0);
    for (std::size_t k0 = 0; k0 < count; k0 += W) {
      const std::size_t valid = count - k0 < W ? count - k0 : W;
      vd ls[W], ld[W], rate[W];
      load_columns(ls_r, k0, valid, ls);
      if constexpr (Tabulated) {
        load_columns(ld_r, k0, valid, ld);
        load_columns(rate_r, k0, valid, rate);
      }
      for (std::size_t t = 0; t < valid; ++t) {
        const vd z = (x[k0 + t] - locv) * invv;
        vd density;
        if constexpr (Tabulated) density = ld[t];
        else density = (z * -0.5) * z - lncv;
        const vd e = (density + sum_ls[k0 + t]) - ls[t];
        const mask live = gt(e, exp_cutoff);  // NaN fails the test too
        if (!any_of(live)) continue;          // every term skipped: the sums stay as they are
        const vd g = exp_v(fn, pick(live, e, splat(0.0)));
        vd term;
        if constexpr (Tabulated) term = -((rate[t] * invv) * g);
        else term = (z * invv) * g;
        p = p + pick(live, g, splat(0.0));
        q = q + pick(live, term, splat(0.0));
      }
    }
    for (std::size_t a = 0; a < lanes; ++a) {
      P[j0 + a] = p[a];
      Q[j0 + a] = q[a];
    }
  }
}

void win_sums(const double* x, const double* ls_rows, const double* ld_rows, const double* rate_rows,
              std::size_t stride, const double* sum_ls, std::size_t count, std::size_t entrants,
              const double* loc, const double* inv, const double* lnc, double* P, double* Q) {
  if (ld_rows) {
    win_sums_loop<true>(x, ls_rows, ld_rows, rate_rows, stride, sum_ls, count, entrants, loc, inv, lnc, P, Q);
  } else {
    win_sums_loop<false>(x, ls_rows, nullptr, nullptr, stride, sum_ls, count, entrants, loc, inv, lnc, P, Q);
  }
}

void hazard_terms(const double* ld, const double* ls, std::size_t count, double* lam, double weight,
                  double* weighted_sum, double* plain_sum) {
  const functions fn;
  const double* const in[2] = {ld, ls};
  double* const out[3] = {lam, weighted_sum, plain_sum};
  over_row<2, 3>(count, in, out, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    const vd l = exp_v(fn, load(i[0] + k) - load(i[1] + k));
    store(o[0] + k, l);
    if (o[1]) store(o[1] + k, l * weight + load(o[1] + k));
    if (o[2]) store(o[2] + k, load(o[2] + k) + l);
  });
}

// The loop of exp_difference_terms, specialised on what is present so that
// the body carries no tests of absent rows.
template <bool Add, std::size_t Differences, bool Factor>
void exp_difference_loop(const functions& fn, const double* u, const double* add, const double* const* d,
                         const double* factor, std::size_t count, double* out) {
  const double* const in[6] = {u, add, Differences > 0 ? d[0] : nullptr, Differences > 1 ? d[1] : nullptr,
                               Differences > 2 ? d[2] : nullptr, factor};
  double* const outs[1] = {out};
  over_row<6, 1>(count, in, outs, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    vd e = load(i[0] + k);
    if constexpr (Add) e = e + load(i[1] + k);
    if constexpr (Differences > 0) e = e - load(i[2] + k);
    if constexpr (Differences > 1) e = e - load(i[3] + k);
    if constexpr (Differences > 2) e = e - load(i[4] + k);
    const mask live = gt(e, exp_cutoff);
    if (!any_of(live)) {
      store(o[0] + k, splat(0.0));
      return;
    }
    vd ex = exp_v(fn, pick(live, e, splat(0.0)));
    if constexpr (Factor) ex = ex * load(i[5] + k);
    store(o[0] + k, pick(live, ex, splat(0.0)));
  });
}

template <bool Add, bool Factor>
void exp_difference_by_count(const functions& fn, const double* u, const double* add, const double* const* d,
                             std::size_t differences, const double* factor, std::size_t count, double* out) {
  switch (differences) {
    case 0: return exp_difference_loop<Add, 0, Factor>(fn, u, add, d, factor, count, out);
    case 1: return exp_difference_loop<Add, 1, Factor>(fn, u, add, d, factor, count, out);
    case 2: return exp_difference_loop<Add, 2, Factor>(fn, u, add, d, factor, count, out);
    default: return exp_difference_loop<Add, 3, Factor>(fn, u, add, d, factor, count, out);
  }
}

void exp_difference_terms(const double* u, const double* add, const double* const* d,
                          std::size_t differences, const double* factor, std::size_t count, double* out) {
  const functions fn;
  if (add) {
    if (factor) return exp_difference_by_count<true, true>(fn, u, add, d, differences, factor, count, out);
    return exp_difference_by_count<true, false>(fn, u, add, d, differences, factor, count, out);
  }
  if (factor) return exp_difference_by_count<false, true>(fn, u, add, d, differences, factor, count, out);
  return exp_difference_by_count<false, false>(fn, u, add, d, differences, factor, count, out);
}

void jvp_terms(const double* x, const double* ls, const double* ld, const double* lam, const double* sum_ls,
               const double* H, const double* Lambda, std::size_t count, double loc, double h, double inv_d,
               bool grid, double* out) {
  const functions fn;
  const double* const in[7] = {x, ls, ld, grid ? lam : Lambda, sum_ls, H, nullptr};
  double* const outs[1] = {out};
  over_row<7, 1>(count, in, outs, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    const vd e = (load(i[2] + k) + load(i[4] + k)) - load(i[1] + k);
    const mask live = gt(e, exp_cutoff);  // NaN fails the test too
    if (!any_of(live)) {
      store(o[0] + k, splat(0.0));
      return;
    }
    const vd g = exp_v(fn, pick(live, e, splat(0.0)));
    const vd Hk = load(i[5] + k);
    const vd M = grid ? (((load(i[0] + k) - loc) * h) * inv_d) + Hk : Hk;
    store(o[0] + k, pick(live, g * (M - load(i[3] + k) * h), splat(0.0)));
  });
}

void scaled_add(double a, const double* x, double* y, std::size_t count) {
  const double* const in[1] = {x};
  double* const out[1] = {y};
  over_row<1, 1>(count, in, out, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    store(o[0] + k, a * load(i[0] + k) + load(o[0] + k));
  });
}

// a * b + c, fused where the set has it (the column products allow it).
inline vd multiply_add(vd a, vd b, vd c) {
#if PLACINGS_FUSED
  return fma_v(a, b, c);
#else
  return a * b + c;
#endif
}

void exp_difference_columns(const double* base, const double* rows, const double* factor, std::size_t stride,
                            std::size_t points, std::size_t entrants, double* out, const double* base_exp,
                            const double* rows_exp) {
  const functions fn;
  for (std::size_t t = 0; t < points; ++t)
    for (std::size_t j = 0; j < entrants; j += W) {
      const std::size_t at = t * stride + j;
      // The product where both factors are safe, judged over whole groups of 8 as the scalar
      // path does (a vector narrower than 8 looks at its group).
      if (base_exp && base_exp[t] >= 1e-290) {
        const std::size_t group_start = t * stride + j / 8 * 8;
        bool safe = true;
        for (std::size_t g = 0; g < 8; g += W) safe = safe && all_of(le(load(rows_exp + group_start + g), 1e290));
        if (safe) {
          store(out + at, (base_exp[t] * load(rows_exp + at)) * load(factor + at));
          continue;
        }
      }
      const vd e = base[t] - load(rows + at);
      const mask live = gt(e, exp_cutoff);  // NaN fails the test too
      vd v = splat(0.0);
      if (any_of(live)) v = pick(live, exp_v(fn, pick(live, e, splat(0.0))) * load(factor + at), v);
      store(out + at, v);
    }
}

void running_integral_columns(const double* density, const double* weight, std::size_t stride,
                              std::size_t points, std::size_t entrants, double dx, double* out) {
  // Up to 8 vectors of entrants side by side: their chains of sums overlap.
  constexpr std::size_t B = 8;
  for (std::size_t j0 = 0; j0 < entrants; j0 += B * W) {
    const std::size_t left = (entrants - j0 + W - 1) / W, vectors = left < B ? left : B;
    vd run[B];
    for (std::size_t b = 0; b < B; ++b) run[b] = splat(0.0);
    for (std::size_t t = 0; t < points; ++t)
      for (std::size_t b = 0; b < vectors; ++b) {
        const std::size_t at = t * stride + j0 + b * W;
        const vd mass = load(density + at) * weight[t];
        run[b] = run[b] + mass;
        store(out + at, (mass * -0.5 + run[b]) * dx);
      }
  }
}

// R rows by C vectors of columns at once: R * C independent sums, each over the points in order.
template <std::size_t R, std::size_t C>
inline void column_product_tile(const double* v, const double* h, std::size_t stride, std::size_t points,
                                std::size_t r0, std::size_t c0, std::size_t rows, std::size_t cols, double scale,
                                double* out, std::size_t out_stride) {
  vd acc[R][C];
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t k = 0; k < C; ++k) acc[i][k] = splat(0.0);
  for (std::size_t t = 0; t < points; ++t) {
    vd hv[C];
    for (std::size_t k = 0; k < C; ++k) hv[k] = load(h + t * stride + c0 + k * W);
    for (std::size_t i = 0; i < R; ++i) {
      const vd vi = splat_from(v + t * stride + r0 + i);
      for (std::size_t k = 0; k < C; ++k) acc[i][k] = multiply_add(vi, hv[k], acc[i][k]);
    }
  }
  for (std::size_t i = 0; i < R && r0 + i < rows; ++i)
    for (std::size_t k = 0; k < C; ++k)
      for (std::size_t l = 0; l < W && c0 + k * W + l < cols; ++l)
        out[(r0 + i) * out_stride + c0 + k * W + l] = acc[i][k][l] * scale;
}

// Tiles of R rows down the rows for C vectors of columns: eight rows a tile, four for a
// remainder of up to four rows (a field of 20 entrants would otherwise compute four rows of
// padding in its last tile). Every sum is the same whatever its tile.
template <std::size_t C>
inline void column_product_rows(const double* v, const double* h, std::size_t stride, std::size_t points,
                                std::size_t c0, std::size_t rows, std::size_t cols, double scale, double* out,
                                std::size_t out_stride) {
  std::size_t r0 = 0;
  for (; r0 + 4 < rows; r0 += 8)
    column_product_tile<8, C>(v, h, stride, points, r0, c0, rows, cols, scale, out, out_stride);
  if (r0 < rows) column_product_tile<4, C>(v, h, stride, points, r0, c0, rows, cols, scale, out, out_stride);
}

void column_products(const double* v, const double* h, std::size_t stride, std::size_t points, std::size_t rows,
                     std::size_t cols, double scale, double* out, std::size_t out_stride) {
  // Tiles of 8 to 24 sums, so that enough multiply-adds are in flight; rows past `rows` read
  // padding columns of v (up to the next multiple of 8) and are never stored.
  // Eight rows a tile: each vector of h read serves eight rows (h streams from the second-level
  // cache for larger fields).
  std::size_t c0 = 0;
  for (; c0 + 2 * W < cols; c0 += 3 * W)  // three vectors while more than two remain
    column_product_rows<3>(v, h, stride, points, c0, rows, cols, scale, out, out_stride);
  const std::size_t left = c0 < cols ? (cols - c0 + W - 1) / W : 0;  // 0, 1 or 2 vectors
  if (left == 2) {
    column_product_rows<2>(v, h, stride, points, c0, rows, cols, scale, out, out_stride);
  } else if (left == 1) {
    column_product_rows<1>(v, h, stride, points, c0, rows, cols, scale, out, out_stride);
  }
}

// Base families with elementary formulas, in the same operations and order
// as their scalar forms in base_families.cpp.
inline vd log_floored(const functions& fn, vd x) { return fn.log(max_of(x, splat(log_floor))); }

// Where a family row is evaluated: at lattice points x for an entrant,
// z = (x - loc) * inv, its log density then shifted by -ln sd and its log
// survival added into a running sum (when sum_ls is not null).
struct placement {
  double loc, inv, log_sd;
  double* sum_ls;
};

template <std::size_t Outputs, class Body>
inline void family_over_row(const double* in_row, std::size_t count, double* const* out,
                            const placement& at, Body body) {
  const double* const in[1] = {in_row};
  double* const outs[4] = {out[0], out[1], out[2], at.sum_ls};
  over_row<1, 4>(count, in, outs, [&](std::size_t k, const double* const* i, double* const* o) PLACINGS_INLINE {
    vd v = load(i[0] + k);
    v = (v - at.loc) * at.inv;
    vd ls, ld, sc;
    body(v, ls, ld, sc);
    store(o[0] + k, ls);
    store(o[1] + k, ld - at.log_sd);
    store(o[2] + k, sc);
    if (o[3]) store(o[3] + k, ls + load(o[3] + k));
  });
}

bool family_rows(unsigned id, const double* p, const double* x, std::size_t count, const placement& at,
                 double* ls, double* ld, double* score) {
  const functions fn;
  double* const out[3] = {ls, ld, score};
  switch (id) {
    case 0:
      family_over_row<3>(x, count, out, at, [&](vd v, vd& s, vd& d, vd& c) {
        s = log_survival_v(fn, v);
        d = (v * -0.5) * v - ln_sqrt_two_pi;
        c = -v;
      });
      return true;
    case 1:
      family_over_row<3>(x, count, out, at, [&](vd v, vd& s, vd& d, vd& c) {
        const vd y = min_of(v * 1.282549830161864 - 0.5772156649015329, splat(30.0));
        const vd ey = exp_v(fn, y);
        s = max_of(-ey, splat(-690.0));
        d = y + 0.24885015123537266 - ey;
        c = (1.0 - ey) * 1.282549830161864;
      });
      return true;
    case 2:
      family_over_row<3>(x, count, out, at, [&](vd v, vd& s, vd& d, vd& c) {
        vd y = v * 1.8137993642342178;
        y = (y < -700.0) ? splat(-700.0) : ((700.0 < y) ? splat(700.0) : y);  // clamp
        const vm beyond = y > 30.0;
        vd soft = y;
        if (!all(beyond)) soft = beyond ? y : fn.log(exp_v(fn, y) + 1.0);
        s = max_of(-soft, splat(-690.0));
        d = y + 0.5954237415153453 - 2.0 * soft;
        c = (1.0 - 2.0 / (1.0 + exp_v(fn, -y))) * 1.8137993642342178;
      });
      return true;
    case 3:
      family_over_row<3>(x, count, out, at, [&](vd v, vd& s, vd& d, vd& c) {
        const vd a = abs_of(v) / -0.7071067811865475;
        const vd half_tail = 0.5 * exp_v(fn, a);
        const vd survival = (v < 0.0) ? 1.0 - half_tail : half_tail;
        c = (v != v) ? v : sign_of(v) / -0.7071067811865475;
        s = log_floored(fn, survival);
        d = a - 0.3465735902799726;
      });
      return true;
    case 7: {
      const double kappa = p[0], b = p[1], cs = p[2];
      const double log_ck = __builtin_log(cs) + __builtin_log(kappa);
      family_over_row<3>(x, count, out, at, [&](vd v, vd& s, vd& d, vd& c) {
        const vd t = cs * v + b;
        const vm left = t < -30.0;
        const vd tc = max_of(t, splat(-700.0));
        // One exponential serves both uses: where r needs e^-t (t >= -30), t' = t.
        const vd e_minus = exp_v(fn, -tc);
        vd r = -t;
        if (!all(left)) r = left ? -t : fn.log1p(e_minus);
        const vd S = -fn.expm1(-kappa * r);
        d = log_ck - t - (kappa + 1.0) * r;
        const vd sigma = (tc > 700.0) ? splat(0.0) : 1.0 - 1.0 / (e_minus + 1.0);
        c = cs * ((kappa + 1.0) * sigma - 1.0);
        s = log_floored(fn, S);
      });
      return true;
    }
    case 8: {
      const double pi = p[0], sigma2 = p[1], mu2 = p[2], b = p[3], cs = p[4];
      family_over_row<3>(x, count, out, at, [&](vd v, vd& s, vd& d, vd& c) {
        const vd t = cs * v + b;
        const vd u = (t - mu2) / sigma2;
        const vd phi1 = exp_v(fn, -t * t / 2.0) / 2.5066282746310002;
        const vd phi2 = exp_v(fn, -u * u / 2.0) / (sigma2 * 2.5066282746310002);
        const vd g = ((1.0 - pi) * phi1 + pi * phi2) * cs;
        const vd S = pi * 0.5 * erfc_v(fn, u * inv_sqrt_two) + (1.0 - pi) * 0.5 * erfc_v(fn, t * inv_sqrt_two);
        const vd sc = (-t * phi1 * (1.0 - pi) - phi2 * (u / sigma2) * pi) * cs * cs / g;
        c = (g > log_floor) ? sc : splat(0.0);
        s = log_floored(fn, S);
        d = log_floored(fn, g);
      });
      return true;
    }
    default:
      return false;
  }
}

bool family_terms(unsigned id, const double* p, const double* x, std::size_t count, double loc, double inv,
                  double log_sd, double* ls, double* ld, double* score, double* sum_ls) {
  return family_rows(id, p, x, count, placement{loc, inv, log_sd, sum_ls}, ls, ld, score);
}

}  // namespace

const kernel_table PLACINGS_TABLE = {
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
    .family_terms = family_terms,
};

}  // namespace podium::vec::detail
