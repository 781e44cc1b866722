// exp, log and erfc from IEEE basic operations alone (+ - * /, square root, comparisons and
// bit manipulation), written once over a lane type: `double` for one value, the compiler's
// vector type for W values at once. Every lane goes through the same correctly rounded
// operations in the same order (no fused multiply-add: the build forbids contraction), so one
// value gives the same bits on every path and every IEEE-754 machine.
//
// The includer defines PLACINGS_PORTABLE_LANES: 1 for the one-value form only, 2, 4 or 8 for
// a hardware vector of that width too (built with the matching instruction set), and
// PLACINGS_PORTABLE_PAIRS 1 to make the lane type two such vectors side by side. Everything
// here has internal linkage and uses no library template: the vector files are built for
// wider instruction sets than the rest of the library, and none of their code may be picked
// by the linker for code that must run on any x86-64 CPU.
//
// Branches are masks and blends; a branch that no lane of a vector needs is skipped, which
// changes no value. Ranges and accuracy are stated in portable_math.hpp; the coefficients
// come from portable_coefficients.py.
#if PLACINGS_PORTABLE_LANES > 1
#include <immintrin.h>
#endif

#include <cstddef>

#ifndef PLACINGS_PORTABLE_PAIRS
#define PLACINGS_PORTABLE_PAIRS 0
#endif

namespace podium::portable_lanes {

namespace {

// ------------------------------------------------------------------- lane types

template <class V>
struct lane;
template <>
struct lane<double> {
  using bits = unsigned long long;
  using mask = bool;
};

inline unsigned long long to_bits(double x) {
  unsigned long long b;
  __builtin_memcpy(&b, &x, sizeof b);
  return b;
}
inline double from_bits(unsigned long long b) {
  double x;
  __builtin_memcpy(&x, &b, sizeof x);
  return x;
}
inline double select(bool m, double a, double b) { return m ? a : b; }
inline bool any(bool m) { return m; }
inline bool negate(bool m) { return !m; }
inline double sqrt_of(double x) { return __builtin_sqrt(x); }  // correctly rounded

template <class V>
inline V splat(double x);
template <>
inline double splat<double>(double x) {
  return x;
}

#if PLACINGS_PORTABLE_LANES > 1
// One hardware vector of H doubles, with its masks and bit patterns.
constexpr std::size_t H = PLACINGS_PORTABLE_LANES;
typedef double vd __attribute__((vector_size(8 * H)));
typedef long long vm __attribute__((vector_size(8 * H)));           // lane masks: all ones or zero
typedef unsigned long long vu __attribute__((vector_size(8 * H)));  // lane bit patterns

inline vd splat_vd(double x) {  // not vd{} + x, which turns -0.0 into +0.0
  vd v;
  for (std::size_t i = 0; i < H; ++i) v[i] = x;
  return v;
}
inline bool any_vm(vm m) {
#if PLACINGS_PORTABLE_LANES == 8
  return _mm512_test_epi64_mask((__m512i)m, (__m512i)m) != 0;
#elif PLACINGS_PORTABLE_LANES == 4
  return !_mm256_testz_si256((__m256i)m, (__m256i)m);
#else
  return _mm_movemask_pd((__m128d)m) != 0;
#endif
}
inline vd sqrt_vd(vd x) {
#if PLACINGS_PORTABLE_LANES == 8
  // (the unmasked form trips a false uninitialised-value warning in GCC 12)
  return (vd)_mm512_mask_sqrt_pd((__m512d)x, (__mmask8)0xff, (__m512d)x);
#elif PLACINGS_PORTABLE_LANES == 4
  return (vd)_mm256_sqrt_pd((__m256d)x);
#else
  return (vd)_mm_sqrt_pd((__m128d)x);
#endif
}

template <>
struct lane<vd> {
  using bits = vu;
  using mask = vm;
};
template <>
inline vd splat<vd>(double x) {
  return splat_vd(x);
}
inline vu to_bits(vd x) { return (vu)x; }
inline vd from_bits(vu x) { return (vd)x; }
inline vd select(vm m, vd x, vd y) { return m ? x : y; }
inline vm negate(vm m) { return ~m; }
inline bool any(vm m) { return any_vm(m); }
inline vd sqrt_of(vd x) { return sqrt_vd(x); }
// a where m, else b, for constants: b ^ (m & (a ^ b)) bit by bit, two plain logical
// operations on constants (a blend of two broadcast constants costs more).
inline vd pick_lanes(vm m, double a, double b) {
  const unsigned long long d = __builtin_bit_cast(unsigned long long, a) ^ __builtin_bit_cast(unsigned long long, b);
  return (vd)((vu)splat_vd(b) ^ ((vu)m & d));
}

// The lane type of the vector builds: two hardware vectors side by side. Every operation is
// issued for both halves, which are independent, so the long dependency chains of these
// functions (Horner steps, divisions) of one half overlap those of the other.
struct pd {
  vd a, b;
};
struct pm {
  vm a, b;
};
struct pu {
  vu a, b;
};

#define PLACINGS_PAIR_OPERATOR(R, T, U, op) \
  inline R operator op(T x, U y) { return {x.a op y.a, x.b op y.b}; }
#define PLACINGS_PAIR_OPERATOR_LEFT(R, T, S, op) \
  inline R operator op(T x, S y) { return {x.a op y, x.b op y}; }
#define PLACINGS_PAIR_OPERATOR_RIGHT(R, S, T, op) \
  inline R operator op(S x, T y) { return {x op y.a, x op y.b}; }
#define PLACINGS_PAIR_ARITHMETIC(op)                   \
  PLACINGS_PAIR_OPERATOR(pd, pd, pd, op)               \
  PLACINGS_PAIR_OPERATOR_LEFT(pd, pd, double, op)      \
  PLACINGS_PAIR_OPERATOR_RIGHT(pd, double, pd, op)
#define PLACINGS_PAIR_COMPARISON(op)                   \
  PLACINGS_PAIR_OPERATOR(pm, pd, pd, op)               \
  PLACINGS_PAIR_OPERATOR_LEFT(pm, pd, double, op)
#define PLACINGS_PAIR_BITS(op)                         \
  PLACINGS_PAIR_OPERATOR(pu, pu, pu, op)               \
  PLACINGS_PAIR_OPERATOR_LEFT(pu, pu, unsigned long long, op)
PLACINGS_PAIR_ARITHMETIC(+)
PLACINGS_PAIR_ARITHMETIC(-)
PLACINGS_PAIR_ARITHMETIC(*)
PLACINGS_PAIR_ARITHMETIC(/)
PLACINGS_PAIR_COMPARISON(<)
PLACINGS_PAIR_COMPARISON(<=)
PLACINGS_PAIR_COMPARISON(>)
PLACINGS_PAIR_COMPARISON(>=)
PLACINGS_PAIR_COMPARISON(==)
PLACINGS_PAIR_COMPARISON(!=)
PLACINGS_PAIR_OPERATOR(pm, pm, pm, &)
PLACINGS_PAIR_OPERATOR(pm, pm, pm, |)
PLACINGS_PAIR_BITS(&)
PLACINGS_PAIR_BITS(|)
PLACINGS_PAIR_BITS(^)
PLACINGS_PAIR_BITS(+)
PLACINGS_PAIR_BITS(-)
PLACINGS_PAIR_OPERATOR_LEFT(pu, pu, int, <<)
PLACINGS_PAIR_OPERATOR_LEFT(pu, pu, int, >>)
#undef PLACINGS_PAIR_BITS
#undef PLACINGS_PAIR_COMPARISON
#undef PLACINGS_PAIR_ARITHMETIC
#undef PLACINGS_PAIR_OPERATOR_RIGHT
#undef PLACINGS_PAIR_OPERATOR_LEFT
#undef PLACINGS_PAIR_OPERATOR
inline pd operator-(pd x) { return {-x.a, -x.b}; }

template <>
struct lane<pd> {
  using bits = pu;
  using mask = pm;
};
template <>
inline pd splat<pd>(double x) {
  return {splat_vd(x), splat_vd(x)};
}
inline pu to_bits(pd x) { return {(vu)x.a, (vu)x.b}; }
inline pd from_bits(pu x) { return {(vd)x.a, (vd)x.b}; }
inline pd select(pm m, pd x, pd y) { return {m.a ? x.a : y.a, m.b ? x.b : y.b}; }
inline pm negate(pm m) { return {~m.a, ~m.b}; }
inline bool any(pm m) { return any_vm(m.a | m.b); }
inline pd sqrt_of(pd x) { return {sqrt_vd(x.a), sqrt_vd(x.b)}; }
inline pd pick_lanes(pm m, double a, double b) { return {pick_lanes(m.a, a, b), pick_lanes(m.b, a, b)}; }
#endif
inline double pick_lanes(bool m, double a, double b) { return m ? a : b; }

// The lane type of this file, W values wide, and whole vectors of it in memory.
#if PLACINGS_PORTABLE_LANES > 1 && PLACINGS_PORTABLE_PAIRS
using wide = pd;
constexpr std::size_t W = 2 * H;
inline pd load(const double* p) {
  pd v;
  __builtin_memcpy(&v.a, p, sizeof v.a);
  __builtin_memcpy(&v.b, p + H, sizeof v.b);
  return v;
}
inline void store(double* p, pd v) {
  __builtin_memcpy(p, &v.a, sizeof v.a);
  __builtin_memcpy(p + H, &v.b, sizeof v.b);
}
#elif PLACINGS_PORTABLE_LANES > 1
using wide = vd;
constexpr std::size_t W = H;
inline vd load(const double* p) {
  vd v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, vd v) { __builtin_memcpy(p, &v, sizeof v); }
#else
using wide = double;
constexpr std::size_t W = 1;
inline double load(const double* p) { return *p; }
inline void store(double* p, double v) { *p = v; }
#endif

template <class V>
inline V pick(typename lane<V>::mask m, double a, double b) {
  return pick_lanes(m, a, b);
}
template <class V>
inline V abs_of(V x) {
  return from_bits(to_bits(x) & 0x7fffffffffffffffull);
}

// ------------------------------------------------------------------------- exp

// ln 2 = ln2_hi + ln2_lo with ln2_hi to 32 bits, so k ln2_hi is exact for every k here.
constexpr double ln2_hi = 0.6931471803691238, ln2_lo = 1.9082149292705877e-10;
constexpr double inv_ln2 = 1.4426950408889634;
// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an integer, which then
// sits in the low bits of the sum.
constexpr double shifter = 6755399441055744.0;

// exp(x) = 2^k exp(r), k = round(x / ln 2), r = x - k ln 2 = hi - lo in [-ln2/2, ln2/2]
// (hi exact). exp(r) = 1 + r + r^2 Q(r) with Q a polynomial of degree 10, formed as
// 1 - ((lo - r^2 Q(r)) - hi) so that the rounding of r enters only through r^2 Q(r).
// 2^k is applied as two exact powers of two, so a subnormal result is rounded once.
// k must lie in [-1077, 1024], and |r| <= 0.3467.
template <class V>
inline V exp_reduced(typename lane<V>::bits biased, V hi, V lo) {
  using B = typename lane<V>::bits;
  constexpr double Q0 = 0.5, Q1 = 0.16666666666666685, Q2 = 0.04166666666666673,
                   Q3 = 0.008333333333316737, Q4 = 0.0013888888888858553, Q5 = 0.0001984126989706136,
                   Q6 = 2.480158737353373e-05, Q7 = 2.7557234234645134e-06, Q8 = 2.755723352746147e-07,
                   Q9 = 2.5112240517299393e-08, Q10 = 2.092689375035577e-09;
  const V r = hi - lo;
  // Estrin's scheme: a short chain of dependent operations.
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V q03 = (Q0 + r * Q1) + r2 * (Q2 + r * Q3);
  const V q47 = (Q4 + r * Q5) + r2 * (Q6 + r * Q7);
  const V q8 = (Q8 + r * Q9) + r2 * Q10;
  const V q = (q03 + r4 * q47) + r8 * q8;
  const V y = 1.0 - ((lo - r2 * q) - hi);
  // biased = k + 2048; 2^k = 2^k1 2^k2 with k1 = floor(k / 2) and k2 = k - k1, both in
  // [-539, 512]; their exponent fields are (biased >> 1) - 1 and biased - (biased >> 1) - 1.
  const B half = biased >> 1;
  const V s1 = from_bits(B((half - 1) << 52));
  const V s2 = from_bits(B((biased - half - 1) << 52));
  return (y * s1) * s2;
}

// k = round(x / ln 2) as a double and as k + 2048 in the bits, for |x| <= 746.5.
template <class V>
inline V nearest_multiple_of_ln2(V x, typename lane<V>::bits& biased) {
  const V shifted = x * inv_ln2 + shifter;
  biased = (to_bits(shifted) - to_bits(splat<V>(shifter))) + 2048;
  return shifted - shifter;
}

// x is clamped to [-746, 710] first, beyond which the result is 0 or +inf anyway.
template <class V>
inline V exp_lanes(V x) {
  using M = typename lane<V>::mask;
  using B = typename lane<V>::bits;
  V xc = select(M(x > 710.0), splat<V>(710.0), x);
  xc = select(M(xc < -746.0), splat<V>(-746.0), xc);
  B biased;
  const V k = nearest_multiple_of_ln2(xc, biased);
  const V result = exp_reduced(biased, xc - k * ln2_hi, k * ln2_lo);
  return select(M(x != x), x + x, result);
}

// exp(a + b) for a an exactly computed value in [-746, -2] (or below, where the result is
// 0) and |b| < 0.25, without rounding a + b: k follows the rounded sum, then
// hi = a - k ln2_hi is exact (a and k ln2 are within a factor 2) and lo = k ln2_lo - b
// carries b. Finite arguments only.
template <class V>
inline V exp_of_sum(V a, V b) {
  using M = typename lane<V>::mask;
  using B = typename lane<V>::bits;
  const V ac = select(M(a < -746.0), splat<V>(-746.0), a);
  B biased;
  const V k = nearest_multiple_of_ln2(ac + b, biased);
  return exp_reduced(biased, ac - k * ln2_hi, k * ln2_lo - b);
}

// ------------------------------------------------------------------------- log

// x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)); s = f / (2 + f), so that
// ln(1 + f) = ln((1 + s) / (1 - s)) = 2s + s z L(z), z = s^2 <= 0.0295, and with
// hfsq = f^2 / 2 (using 2s = f - hfsq + s hfsq):
// ln x = k ln2_hi - ((hfsq - (s (hfsq + z L) + k ln2_lo)) - f).
// Subnormal x is scaled by 2^54 first; 0 gives -inf, negative x and -inf NaN.
template <class V>
inline V log_lanes(V x) {
  using M = typename lane<V>::mask;
  using B = typename lane<V>::bits;
  constexpr double L1 = 0.6666666666666734, L2 = 0.3999999999941424, L3 = 0.2857142874249252,
                   L4 = 0.222221985617357, L5 = 0.18183564954793544, L6 = 0.15314033645780373,
                   L7 = 0.14796126756738648;
  constexpr double smallest_normal = 2.2250738585072014e-308, two_54 = 18014398509481984.0;
  const M subnormal = x < smallest_normal;  // 0 and negative x too; they are replaced below
  const V xs = select(subnormal, x * two_54, x);
  const B hx = to_bits(xs);
  const B mantissa = hx & 0x000fffffffffffffull;
  // 2^52 when the mantissa is at least that of sqrt(2): then 1 + f = x / 2^(k+1).
  const B carry = (mantissa + 0x00095f619980c433ull) & 0x0010000000000000ull;
  const V m = from_bits(B(mantissa | (carry ^ 0x3ff0000000000000ull)));
  const B exponent = (hx >> 52) + (carry >> 52);  // k + 1023 (before the 2^54 scaling)
  const V k = (from_bits(B(to_bits(splat<V>(shifter)) + exponent)) - shifter) - 1023.0;
  const V kk = select(subnormal, k - 54.0, k);
  const V f = m - 1.0;
  const V hfsq = (0.5 * f) * f;
  const V s = f / (2.0 + f);
  const V z = s * s, w = z * z;
  const V t1 = w * (L2 + w * (L4 + w * L6));
  const V t2 = z * (L1 + w * (L3 + w * (L5 + w * L7)));
  const V R = t2 + t1;
  V result = kk * ln2_hi - ((hfsq - (s * (hfsq + R) + kk * ln2_lo)) - f);
  result = select(M(x == 0.0), splat<V>(-__builtin_inf()), result);
  result = select(M(x < 0.0), splat<V>(__builtin_nan("")), result);
  result = select(M(x == __builtin_inf()), x, result);
  return select(M(x != x), x + x, result);
}

// ------------------------------------------------------------------------ erfc

// fdlibm's erfc, by |x|:
//   < 0.84375:        erf(x) = x + x g(x^2), g = P/Q (degrees 4/5); erfc = 1 - (x + x g)
//                     below 1/4, 1/2 - (x g + (x - 1/2)) below 1/2, (1 - x) - x g above.
//   0.84375 .. 1.25:  erf(|x|) = erx + P(s)/Q(s), s = |x| - 1 (degrees 6/6), erx a 24-bit
//                     constant (1 - erx is exact) that keeps |P/Q| below erfc(|x|) / 2.
//   1.25 .. 28:       erfc(|x|) = exp(-z^2 - 0.5625 + (z - |x|)(z + |x|) + R(s)/S(s)) / |x|,
//                     s = 1/x^2, z = |x| cut to its high 32 bits (so -z^2 - 0.5625 is exact
//                     and the exponential takes the sum in two parts, see exp_of_sum), one
//                     R/S (degrees 7/8) below 1/0.35 and another above; erfc(-|x|) =
//                     2 - erfc(|x|), and 2 for x <= -6.
//   >= 28:            0 (erfc underflows from 27.23 on); x <= -6 and -inf give 2, NaN NaN.
// The coefficients are this library's own fits (portable_coefficients.py) of the functions
// named above, weighted by their effect on the result.

// The interval's rational function of one lane, as numerator and denominator: each lane
// needs one quotient, so one division serves them all. Polynomials by Estrin's scheme, whose
// chains of dependent operations are short.
template <class V>
inline void erfc_near(V a, V& num, V& den) {  // a = x^2
  const V a2 = a * a;
  num = ((0.12837916709551248 + a * -0.3249050659978721) + a2 * (-0.028828896607207492 + a * -0.005800554755472669)) +
        (a2 * a2) * -2.905097573516118e-05;
  den = ((1.0 + a * 0.39898469660462854) + a2 * (0.06544566448279843 + a * 0.005147683986714859)) +
        (a2 * a2) * (0.00013701378533504988 + a * -3.891360139293406e-06);
}
template <class V>
inline void erfc_mid(V a, V& num, V& den) {  // a = |x| - 1
  const V a2 = a * a, a4 = a2 * a2;
  num = ((-0.04146592457958201 + a * 0.41065807326381065) + a2 * (-0.39275489493082977 + a * 0.3130707438117487)) +
        a4 * ((-0.1142705167558648 + a * 0.03413224222797538) + a2 * -0.002541649221605701);
  den = ((1.0 + a * 0.10730314594203189) + a2 * (0.5351318730395723 + a * 0.06977618983451221)) +
        a4 * ((0.12371395158974537 + a * 0.013085888129361962) + a2 * 0.011706994568309786);
}
// With u = x^2 = 1/s, R(s)/S(s) = u Rr(u) / Sr(u), Rr and Sr the polynomials with the
// coefficients of R and S in reverse order: the quotient without forming 1/x^2.
template <class V>
inline void erfc_tail_first(V u, V& num, V& den) {  // u = x^2
  const V u2 = u * u, u4 = u2 * u2;
  num = u * (((-9.822166784170903 + u * -81.33877717243799) + u2 * (-184.6934380750646 + u * -162.45193935552373)) +
             u4 * ((-62.388912147372515 + u * -10.559804710175833) + u2 * (-0.6938766042138538 + u * -0.009864944033387073)));
  den = ((-0.06048761449068531 + u * 6.5757804597193745) + u2 * (108.71078671609688 + u * 429.2474484056642)) +
        u4 * (((645.6628772508017 + u * 434.69887351427525) + u2 * (137.6845740771894 + u * 19.653099492311867)) + u4);
}
template <class V>
inline void erfc_tail_second(V u, V& num, V& den) {
  const V u2 = u * u, u4 = u2 * u2;
  num = u * (((-2249.537287943142 + u * -6144.174623701604) + u2 * (-5074.840873683389 + u * -1784.7932346523594)) +
             u4 * ((-300.6130280236755 + u * -24.5741616550486) + u2 * (-0.8862502287231941 + u * -0.009864942924700087)));
  den = ((-75.50975300176644 + u * 2060.0720126088154) + u2 * (13412.150668260958 + u * 21099.25620954942)) +
        u4 * (((13245.73790032923 + u * 3910.959310886159) + u2 * (569.9222206409305 + u * 39.153822953814725)) + u4);
}

template <class V>
inline V erfc_lanes(V x) {
  using M = typename lane<V>::mask;
  using B = typename lane<V>::bits;
  constexpr double erx = 0.8841667175292969, one_minus_erx = 1.0 - erx;
  constexpr double tail_split = 2.8571414947509766;  // 1/0.35 cut to its high 32 bits
  const V ax = abs_of(x);
  const M near = ax < 0.84375;
  const M mid = (ax >= 0.84375) & (ax < 1.25);
  const M tail = (ax >= 1.25) & (ax < 28.0) & (x > -6.0);
  const M first = ax < tail_split;
  const bool any_near = any(near), any_mid = any(mid), any_tail = any(tail);
  const bool any_first = any_tail && any(M(tail & first)), any_second = any_tail && any(M(tail & negate(first)));
  V num = x, den = x, n, d;
  if (any_near) {
    erfc_near(x * x, n, d);
    num = select(near, n, num);
    den = select(near, d, den);
  }
  if (any_mid) {
    erfc_mid(ax - 1.0, n, d);
    num = select(mid, n, num);
    den = select(mid, d, den);
  }
  if (any_tail) {
    const V u = x * x;
    if (any_first) {
      erfc_tail_first(u, n, d);
      num = select(M(tail & first), n, num);
      den = select(M(tail & first), d, den);
    }
    if (any_second) {
      erfc_tail_second(u, n, d);
      num = select(M(tail & negate(first)), n, num);
      den = select(M(tail & negate(first)), d, den);
    }
  }
  const V q = num / den;
  V result = pick<V>(M(x < 0.0), 2.0, 0.0);
  if (any_near) {
    // Each form subtracts where the subtraction is exact: x - 1/2 for 1/4 <= x < 1/2,
    // 1 - x from 1/2 on, leaving one rounding of a sum that is at most the result.
    const V below_quarter = 1.0 - (x + x * q);
    const V below_half = 0.5 - (x * q + (x - 0.5));
    const V above_half = (1.0 - x) - x * q;
    result = select(near, select(M(x < 0.25), below_quarter, select(M(x < 0.5), below_half, above_half)), result);
  }
  if (any_mid) result = select(mid, select(M(x > 0.0), one_minus_erx - q, 1.0 + (erx + q)), result);
  if (any_tail) {
    const V z = from_bits(B(to_bits(ax) & 0xffffffff00000000ull));
    const V t = exp_of_sum(-z * z - 0.5625, (z - ax) * (z + ax) + q) / ax;
    result = select(tail, select(M(x > 0.0), t, 2.0 - t), result);
  }
  return select(M(x != x), x + x, result);
}

// ------------------------------------------------------------------------ rows

// f over out[i] = f(x[i]), i < count: whole vectors, then the last partial vector through a
// buffer padded with zeros.
template <class F>
inline void unary_row(const double* x, double* out, std::size_t count, F f) {
#if PLACINGS_PORTABLE_LANES > 1
  std::size_t k = 0;
  for (; k + W <= count; k += W) store(out + k, f(load(x + k)));
  if (k == count) return;
  double buffer[W] = {};
  for (std::size_t i = k; i < count; ++i) buffer[i - k] = x[i];
  store(buffer, f(load(buffer)));
  for (std::size_t i = k; i < count; ++i) out[i] = buffer[i - k];
#else
  for (std::size_t i = 0; i < count; ++i) out[i] = f(x[i]);
#endif
}

inline void exp_row(const double* x, double* out, std::size_t count) {
  unary_row(x, out, count, [](wide v) { return exp_lanes(v); });
}
inline void log_row(const double* x, double* out, std::size_t count) {
  unary_row(x, out, count, [](wide v) { return log_lanes(v); });
}
inline void erfc_row(const double* x, double* out, std::size_t count) {
  unary_row(x, out, count, [](wide v) { return erfc_lanes(v); });
}

}  // namespace

}  // namespace podium::portable_lanes
