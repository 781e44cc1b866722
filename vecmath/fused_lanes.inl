// The fused functions of the rows on sets with fused multiply-add (AVX2 with FMA, AVX-512): exp,
// a logarithm for the far tail, and the normal log survival, for W lanes with the vector types
// of vector_lanes.inl. Included inside that file's anonymous namespace, after its lane helpers;
// the coefficient tables come from fused_coefficients.hpp, included there.
//
// Ranges and error bounds (ulp of the double result against 113-bit references, measured by
// tests/cpp/test_fused_math.cpp over the whole range):
//   fused_exp(x, lo) = e^(x + lo), |lo| tiny beside x: every double; below 1 ulp (0.73
//     measured on AVX-512, 0.81 on AVX2; subnormal results to a unit of 2^-1074); +inf above
//     709.782712893384, 0 below -745.1332191019412, NaN -> NaN.
//   fused_log_survival(z): the three branches of normal_base.hpp, each to its exact value:
//     z < -6:        -Phi(z), the first term of ln(1 - Phi(z)) (-0.0 once Phi(z) underflows);
//     -6 <= z < 37:  ln Q(z), Q = 1 - Phi;
//     z >= 37:       the three-term Mills series of normal_base.hpp (ln Q(z) less about 105/z^8);
//   below 4 ulp everywhere (2.2 measured); NaN -> NaN, -inf -> -0.0, +inf -> -inf; finite
//   until -z^2/2 itself overflows. The scalar path's ln(erfc(..) / 2) is exact only to an
//   absolute 2e-16 near 0: these are closer to the true values than that reference path.
//
// With a = |z|, no erfc and, below a = 40, no general logarithm:
//   z >= 0:        ln Q(z)   = -a^2/2 + F(a),
//   -6 <= z < 0:   ln Phi(a) = -V(a),
//   z < -6:        -Q(a)     = -exp(-a^2/2 + F(a)),
// with F(a) = ln Q(a) + a^2/2 (slowly varying) and V(a) = -ln Phi(a) as piecewise polynomials
// (F in 16 pieces of 1/2 to 8, then 16 of 2 to 40; V in 16 of 3/8 to 6), each lane reading its
// piece's coefficients through a 16-entry lookup. -a^2/2 is kept exactly (a product and its
// fused remainder) and the exponent in double-double, so that the exponential sees no rounding
// of -a^2/2. Beyond, F(a) = -ln a - ln sqrt(2 pi) + A(1/a^2) with a polynomial A, or the series'
// ln(1 - w + 3 w^2 - 15 w^3), w = 1/a^2, right of 37.

// Bit patterns as unsigned lanes: sums of patterns wrap (defined) instead of overflowing.
typedef unsigned long long vu __attribute__((vector_size(8 * W)));

#if PLACINGS_LANES == 8
[[gnu::always_inline]] inline vd fma_v(vd a, vd b, vd c) { return (vd)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c); }
[[gnu::always_inline]] inline vd floor_v(vd x) {
  // (the masked form: the unmasked one trips a false uninitialised-value warning in GCC 12)
  return (vd)_mm512_mask_roundscale_pd((__m512d)x, (__mmask8)0xff, (__m512d)x,
                                       _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
// row[j & 15] for a 16-entry row.
[[gnu::always_inline]] inline vd lookup16(const double* row, vm j) {
  return (vd)_mm512_permutex2var_pd(_mm512_load_pd(row), (__m512i)j, _mm512_load_pd(row + 8));
}
inline mask is_nan(vd x) { return _mm512_cmp_pd_mask((__m512d)x, (__m512d)x, _CMP_UNORD_Q); }
// 0 <= x < limit (+0 only; limit positive): one unsigned comparison of the bit patterns.
inline mask from_zero_below(vd x, double limit) {
  return _mm512_cmplt_epu64_mask((__m512i)x, _mm512_set1_epi64(__builtin_bit_cast(long long, limit)));
}
// -limit <= x < 0 (-0.0 excluded): the bits less those of -0.0 and one, below those of limit.
inline mask negative_down_to(vd x, double limit) {
  const vu shifted = (vu)x - 0x8000000000000001ULL;
  return _mm512_cmplt_epu64_mask((__m512i)shifted, _mm512_set1_epi64(__builtin_bit_cast(long long, limit)));
}
#else
[[gnu::always_inline]] inline vd fma_v(vd a, vd b, vd c) { return (vd)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c); }
[[gnu::always_inline]] inline vd floor_v(vd x) { return (vd)_mm256_floor_pd((__m256d)x); }
inline mask is_nan(vd x) { return x != x; }
inline mask from_zero_below(vd x, double limit) {
  return ((vm)x >= 0) & ((vm)x < __builtin_bit_cast(long long, limit));
}
inline mask negative_down_to(vd x, double limit) {
  return (x < 0.0) & (x >= -limit);
}
#endif
inline vm shift_right_arithmetic(vm x, int s) { return x >> s; }

// Coefficients First .. First + Count - 1 of each lane's piece (index & 15) of a table of
// rows by piece (16 columns), into c[0 .. Count - 1]. AVX-512: one permute of the row's two
// halves per coefficient. AVX2: no gather (several times dearer on some cores than loads):
// the table is also kept by piece. Where every lane is in one piece (most vectors along a row
// of lattice points) each coefficient is one broadcast load; otherwise each lane's piece is
// read as pairs of coefficients, lanes 0 and 2 in one register and 1 and 3 in another, whose
// interleaves are two coefficients for all four lanes. (On AVX-512 the broadcasts were slower:
// eight lanes share a piece less often, and the permute is a single instruction.)
#if PLACINGS_LANES == 8
template <const auto& Table, int First, int Count>
[[gnu::always_inline]] inline void coefficients(vm index, vd* c) {
  for (int i = 0; i < Count; ++i) c[i] = lookup16(Table[First + i], index);
}
#else
// A table of R rows by piece, 16 pieces by R + 1 coefficients rounded up to even (a pair read
// from the last coefficient stays inside its piece).
template <std::size_t R>
struct by_piece {
  static constexpr std::size_t stride = (R + 2) / 2 * 2;
  alignas(64) double at[16][stride] = {};
};
template <std::size_t R>
constexpr by_piece<R> transposed(const double (&rows)[R][16]) {
  by_piece<R> t;
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t p = 0; p < 16; ++p) t.at[p][r] = rows[r][p];
  return t;
}
template <const auto& Table>
inline constexpr auto pieces_of = transposed(Table);

template <const auto& Table, int First, int Count>
[[gnu::always_inline]] inline void coefficients(vm index, vd* c) {
  constexpr auto& t = pieces_of<Table>;
  const vm k = index & 15;
  const long long k0 = k[0];
  if (all(k == k0)) {
    for (int i = 0; i < Count; ++i) c[i] = splat_from(t.at[k0] + First + i);
    return;
  }
  const double *p0 = t.at[k[0]] + First, *p1 = t.at[k[1]] + First, *p2 = t.at[k[2]] + First, *p3 = t.at[k[3]] + First;
  for (int i = 0; i < Count; i += 2) {
    const __m256d even = _mm256_loadu2_m128d(p2 + i, p0 + i), odd = _mm256_loadu2_m128d(p3 + i, p1 + i);
    c[i] = (vd)_mm256_unpacklo_pd(even, odd);
    if (i + 1 < Count) c[i + 1] = (vd)_mm256_unpackhi_pd(even, odd);
  }
}
#endif
[[gnu::always_inline]] inline vd fma_v(vd a, double b, double c) { return fma_v(a, splat(b), splat(c)); }

constexpr double round_shift = 0x1.8p52;  // x + this rounds x to an integer in the low bits
constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;

// An integer-valued j (|j| < 2^51) as a 64-bit integer: a lane index for lookup16.
inline vm index_of(vd j) { return (vm)((vu)(j + round_shift) - (vu)splat(round_shift)); }

// 2^k for integer k in [-1022, 1023], from its bits.
[[gnu::always_inline]] inline vd power_of_two(vm k) { return (vd)(((vu)k + 1023) << 52); }

// e^(x + lo): x = (S e + j) ln2/S + r with |r| <= ln2/(2S) (ln2/S in two parts, the first
// exact in k ln2/S for |k| < 2^20), e^r - 1 by its Taylor series (remainder below 1e-17),
// times 2^(j/S) from a table in two parts, scaled by 2^e through the exponent bits; the ends of
// the range through two half scalings. AVX-512: S = 16, degree 7, the table read by one permute
// of two registers. AVX2: S = 4, degree 9, the table held in one register per part and read by
// a permute of 32-bit pairs (no lookup through memory, no chain of cross-lane permutes).
#if PLACINGS_LANES == 8
constexpr int exp_table_bits = 4;
#else
constexpr int exp_table_bits = 2;
#endif
constexpr int exp_steps = 1 << exp_table_bits;

// 2^(j/S) for each lane's j in [0, S), in two parts.
[[gnu::always_inline]] inline void powers_of_two_root(vm j, vd* T) {
#if PLACINGS_LANES == 8
  coefficients<fused_powers, 0, 2>(j, T);
#else
  constexpr int every = 16 / exp_steps;
  alignas(32) static constexpr double hi[4] = {fused_powers[0][0], fused_powers[0][every], fused_powers[0][2 * every],
                                               fused_powers[0][3 * every]};
  alignas(32) static constexpr double lo[4] = {fused_powers[1][0], fused_powers[1][every], fused_powers[1][2 * every],
                                               fused_powers[1][3 * every]};
  const vm pair = (j << 1) | ((j << 33) + (1LL << 32));  // 32-bit lanes 2j, 2j + 1 of the table
  T[0] = (vd)_mm256_permutevar8x32_epi32((__m256i)load(hi), (__m256i)pair);
  T[1] = (vd)_mm256_permutevar8x32_epi32((__m256i)load(lo), (__m256i)pair);
#endif
}

// (Low: whether there is a low part to add; without, no addition of a zero.)
template <bool Low>
[[gnu::always_inline]] inline vd fused_exp_of(vd x, vd lo) {
  constexpr double step_hi = ln2_hi / exp_steps, step_lo = ln2_lo / exp_steps;  // step_hi has 32 bits
  const vd shifted = fma_v(x, splat(exp_steps / 0.6931471805599453), splat(round_shift));
  const vd kd = shifted - round_shift;
  vd r = fma_v(-kd, splat(step_hi), x);
  r = fma_v(-kd, splat(step_lo), r);
  if constexpr (Low) r = r + lo;
  // e^r - 1 = r (1 + r/2 + r^2/3! + ...) by Estrin's scheme: a short chain of multiply-adds
  // (the exponential sits at the end of long chains in the log survival).
  const vd r2 = r * r, r4 = r2 * r2;
  const vd q01 = fma_v(r, splat(0.5), splat(1.0)), q23 = fma_v(r, splat(1.0 / 24.0), splat(1.0 / 6.0));
  const vd q45 = fma_v(r, splat(1.0 / 720.0), splat(1.0 / 120.0));
  const vd q0 = fma_v(r2, q23, q01);
  vd q1;
  if constexpr (exp_steps == 16) {
    q1 = fma_v(r2, splat(1.0 / 5040.0), q45);
  } else {
    const vd q67 = fma_v(r, splat(1.0 / 40320.0), splat(1.0 / 5040.0));
    q1 = fma_v(r2, fma_v(r2, splat(1.0 / 362880.0), q67), q45);
  }
  const vd p = fma_v(r4, q1, q0) * r;  // e^r - 1
  const vm k = (vm)((vu)shifted - (vu)splat(round_shift));
  const vm j = k & (exp_steps - 1);
  vd T[2];  // 2^(j/S) in two parts
  powers_of_two_root(j, T);
  const vd y = fma_v(T[0], p, T[1]) + T[0];  // 2^(j/S) e^r
  const mask normal = lt(abs_of(x), 708.0);  // NaN fails
  if (all_of(normal)) return (vd)((vu)y + ((vu)(k - j) << (52 - exp_table_bits)));  // 2^e, e = (k - j) / S
  const vm e = (k - j) >> exp_table_bits;
  // Near the ends (or NaN, infinite): two scalings by about 2^(e/2), the second rounding once
  // into the subnormal range; beyond the ends the result is 0 or +inf.
  const vm e1 = e >> 1;
  vd result = (y * power_of_two(e1)) * power_of_two(e - e1);
  result = pick(normal, (vd)((vu)y + ((vu)e << 52)), result);
  result = pick(gt(x, 709.782712893384), splat(__builtin_inf()), result);
  result = pick(lt(x, -745.1332191019412), splat(0.0), result);
  return pick(is_nan(x), x + x, result);
}
[[gnu::always_inline]] inline vd fused_exp(vd x, vd lo) { return fused_exp_of<true>(x, lo); }
[[gnu::always_inline]] inline vd fused_exp(vd x) { return fused_exp_of<false>(x, vd{}); }

// ln x for x >= 1 (finite, +inf or NaN): x = 2^k m with m in [sqrt(1/2), sqrt(2)), f = m - 1,
// s = f / (2 + f) and a polynomial in s^2 (the classic reduction); below 1 ulp.
[[gnu::always_inline]] inline vd fused_log_above_one(vd x) {
  const vm bits = (vm)x;
  const vm k = shift_right_arithmetic(bits, 52) - 1023;
  vd m = (vd)((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
  const mask high = gt(m, 1.4142135623730951);
  m = pick(high, m * 0.5, m);
  const vd kd = ((vd)(k + (vm)splat(round_shift)) - round_shift) + pick(high, splat(1.0), splat(0.0));
  const vd f = m - 1.0;
  const vd s = f / (2.0 + f);
  const vd z = s * s, w = z * z;
  const vd t1 = w * fma_v(w, fma_v(w, splat(1.531383769920937332e-01), splat(2.222219843214978396e-01)),
                           splat(3.999999999940941908e-01));
  const vd t2 = z * fma_v(w, fma_v(w, fma_v(w, splat(1.479819860511658591e-01), splat(1.818357216161805012e-01)),
                                   splat(2.857142874366239149e-01)),
                           splat(6.666666666666735130e-01));
  const vd R = t2 + t1, hfsq = 0.5 * f * f;
  const vd value = kd * ln2_hi - ((hfsq - (s * (hfsq + R) + kd * ln2_lo)) - f);
  return pick(lt(x, __builtin_inf()), value, x);  // +inf and NaN pass through
}

// The piece j = min(floor((a - start) / width), 15) of a table and t = a - its centre.
struct piece_at {
  vm index;
  vd t;
};
// The piece j = floor((a - start) / width), read off the low bits of a shifted sum, and
// t = a - its centre. `clamp` keeps j <= 15 where a may reach the end of the last piece.
[[gnu::always_inline]] inline piece_at locate(vd a, double start, double width, bool clamp) {
  vd j = floor_v(fma_v(a, splat(1.0 / width), splat(-start / width)));
  if (clamp) j = min_of(j, splat(15.0));
  return {(vm)(j + round_shift), a - fma_v(j, splat(width), splat(start + 0.5 * width))};
}

// row[first] + t row[first + 1] + ... + t^(last - first) row[last] of a table, by Estrin's
// scheme (pairs, then pairs of pairs in t^2, ...): a chain of about log2 of the degree
// multiply-adds, which the chains of the exponential and the sums after it wait on.
template <const auto& Table, int First, int Last>
[[gnu::always_inline]] inline vd polynomial_rows(const piece_at& at) {
  constexpr int count = Last - First + 1;
  vd c[count];
  coefficients<Table, First, count>(at.index, c);
  vd power = at.t;
  // Unrolled whole (GCC keeps the halving loop otherwise, with a chain of branches per level).
#pragma GCC unroll 8
  for (int n = count; n > 1; n = (n + 1) / 2) {
#pragma GCC unroll 8
    for (int i = 0; 2 * i < n; ++i) c[i] = 2 * i + 1 < n ? fma_v(c[2 * i + 1], power, c[2 * i]) : c[2 * i];
    if (n > 2) power = power * power;
  }
  return c[0];
}

// F at a from one of its tables: c0 (hi, lo) and the rest of the polynomial, t (c1 + ...).
struct piece_value {
  vd c0_hi, c0_lo, rest;
};
template <const auto& Table>
[[gnu::always_inline]] inline piece_value piece_of_f(vd a, double start, double width) {
  constexpr int rows = sizeof Table / sizeof Table[0];
  const piece_at at = locate(a, start, width, false);
  vd c0[2];
  coefficients<Table, 0, 2>(at.index, c0);
  return {c0[0], c0[1], polynomial_rows<Table, 2, rows - 1>(at) * at.t};
}

// -V(a) = ln Phi(a) for 0 <= a <= 6: c0 and c1 t to double-double, the rest added to the low part.
[[gnu::always_inline]] inline vd log_cdf_near(vd a) {
  const piece_at at = locate(a, 0.0, 0.375, true);
  const vd q = polynomial_rows<fused_V, 4, 15>(at);  // c2 + t (c3 + ...)
  vd c[4];  // c0 hi, c0 lo, c1 hi, c1 lo
  coefficients<fused_V, 0, 4>(at.index, c);
  const vd low = fma_v(at.t, fma_v(at.t, q, c[3]), c[1]);
  const vd p_hi = at.t * c[2], p_lo = fma_v(at.t, c[2], -p_hi);
  return -((c[0] + p_hi) + (p_lo + low));
}

// ln Q = h + F(a) (right of 0), h = -a^2/2 in two parts and F(a) = c0 + rest from a piece table.
[[gnu::always_inline]] inline vd log_survival_right(const piece_value& v, vd h, vd h_lo) {
  return (h + (v.c0_hi + v.rest)) + (v.c0_lo + h_lo);
}
// -Q(a) = -e^h R(a) (left of -6; h = -a^2/2 in two parts, R(a) = Q(a) e^(a^2/2) from its table
// on [6, 40), to double-double): the exponential and the polynomial are independent chains,
// joined by one product. Past 39 (where e^h is 0 anyway) R is read at 39.
[[gnu::always_inline]] inline vd minus_survival_left(vd a, vd h, vd h_lo) {
  const vd e = fused_exp(h, h_lo);
  const piece_value v = piece_of_f<fused_R>(min_of(a, splat(39.0)), 6.0, 2.125);
  const vd r_hi = v.c0_hi + v.rest;
  const vd r_lo = ((v.c0_hi - r_hi) + v.rest) + v.c0_lo;
  return -fma_v(e, r_hi, e * r_lo);
}

// h = -a^2/2 exactly: the product of -a/2 and a and its remainder (h overflows only where
// -a^2/2 does; its remainder is dropped in the far tails, where it would be NaN).
struct half_square {
  vd h, h_lo;
};
[[gnu::always_inline]] inline half_square minus_half_square(vd a) {
  const vd half = a * -0.5;
  const vd h = half * a;
  return {h, fma_v(half, a, -h)};
}

// The ranges of z on which the log survival is one formula on one table. A row of lattice
// points crosses them in order, so its vectors come in runs within one of them.
enum survival_range { left, cdf_near, right_near, right_mid };
template <int R>
[[gnu::always_inline]] inline mask in_range(vd z) {
  if constexpr (R == left) return both(gt(z, -40.0), lt(z, -6.0));
  if constexpr (R == cdf_near) return negative_down_to(z, 6.0);  // -6 <= z < 0
  if constexpr (R == right_near) return from_zero_below(z, 8.0);
  if constexpr (R == right_mid) return from_zero_below(z - 8.0, 29.0);  // 8 <= z < 37
}
// The log survival of a vector whose lanes are all in range R.
template <int R>
[[gnu::always_inline]] inline vd log_survival_in(vd z) {
  const vd a = abs_of(z);
  if constexpr (R == cdf_near) {
    return log_cdf_near(a);
  } else {
    const half_square sq = minus_half_square(a);
    if constexpr (R == left) return minus_survival_left(a, sq.h, sq.h_lo);
    if constexpr (R == right_near) return log_survival_right(piece_of_f<fused_F_near>(a, 0.0, 0.5), sq.h, sq.h_lo);
    if constexpr (R == right_mid) return log_survival_right(piece_of_f<fused_F_mid>(a, 8.0, 2.0), sq.h, sq.h_lo);
  }
}

[[gnu::always_inline]] inline vd fused_log_survival(vd z) {
  // Whole vectors on one side and table, the common case along a row of lattice points.
  if (all_of(in_range<right_near>(z))) return log_survival_in<right_near>(z);
  if (all_of(in_range<cdf_near>(z))) return log_survival_in<cdf_near>(z);
  if (all_of(in_range<right_mid>(z))) return log_survival_in<right_mid>(z);
  if (all_of(in_range<left>(z))) return log_survival_in<left>(z);
  const vd a = abs_of(z);
  const half_square sq = minus_half_square(a);
  const vd h = sq.h;
  const vd h_lo = sq.h_lo;
  const mask negative = lt(z, 0.0);
  // Left: -ln Phi below 6, -e^h R(a) beyond. Right (and NaN): F in pieces below 40, the
  // asymptotic form above, and from 37 on the series.
  const mask series = neither(either(negative, lt(a, 37.0)));
  const mask use_v = both(negative, le(a, 6.0));
  const mask tail = both(negative, neither(use_v));
  const mask below_8 = lt(a, 8.0);
  const mask use_f = both(below_8, neither(negative));
  const mask use_g = both(both(lt(a, 40.0), neither(below_8)), neither(either(series, negative)));
  const mask far = neither(either(either(negative, use_f), use_g));
  vd near_cdf = splat(0.0);
  if (any_of(use_v)) {
    near_cdf = log_cdf_near(a);
    if (all_of(use_v)) return near_cdf;
  }
  // Most vectors need one table: the others are merged in by lane only when present.
  piece_value v{splat(0.0), splat(0.0), splat(0.0)};
  bool some = false;
  const auto take = [&](mask m, const piece_value& w) {
    v = some ? piece_value{pick(m, w.c0_hi, v.c0_hi), pick(m, w.c0_lo, v.c0_lo), pick(m, w.rest, v.rest)} : w;
    some = true;
  };
  if (any_of(use_f)) take(use_f, piece_of_f<fused_F_near>(a, 0.0, 0.5));
  if (any_of(use_g)) take(use_g, piece_of_f<fused_F_mid>(a, 8.0, 2.0));
  if (any_of(far)) {
    const vd b = pick(far, a, splat(40.0));
    const vd w = 1.0 / (b * b), t = w - 1.0 / 128.0;
    vd p = splat(fused_A[10]);
    for (int c = 9; c >= 0; --c) p = fma_v(p, t, splat(fused_A[c]));
    // From z = 37 on (and NaN) the value is the three-term Mills series of normal_base.hpp,
    // ln(1 + y) with y = -w + 3 w^2 - 15 w^3 (|y| < 7.4e-4: five terms of log1p), not ln Q.
    if (any_of(series)) {
      const vd y = w * fma_v(w, fma_v(w, splat(-15.0), splat(3.0)), splat(-1.0));
      vd l = fma_v(y, splat(0.2), splat(-0.25));
      l = fma_v(l, y, splat(1.0 / 3.0));
      l = fma_v(l, y, splat(-0.5));
      l = fma_v(l, y, splat(1.0));
      p = pick(series, l * y, p);
    }
    const vd c = p - 0.9189385332046728, L = fused_log_above_one(b);
    const vd hi = c - L;
    const vd hi_err = pick(lt(b, 1e300), (-L - hi) + c, splat(0.0));  // none once L is infinite
    take(far, piece_value{hi, hi_err, splat(0.0)});
  }
  vd result = splat(0.0);
  if (!all_of(negative)) result = log_survival_right(v, h, pick(lt(a, 1e150), h_lo, splat(0.0)));
  if (any_of(tail)) result = pick(tail, minus_survival_left(a, h, h_lo), result);
  return pick(use_v, near_cdf, result);
}

