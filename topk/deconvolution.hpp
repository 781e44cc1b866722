// Taking entrants out of a count distribution: the full others' distribution
// of one entrant, a single term after a second removal, and the top-k tail,
// in single-chain form and grouped sixteen chains at a time.
//
// A count row P is the others' distribution q convolved with (1 - F, F), the
// removed entrant's Bernoulli law at that point: P[m] = q[m] G + q[m - 1] F.
// The inversion runs forwards (divide by G) when F <= G and backwards (divide
// by F) otherwise, so every division is by at least 1/2 and an error carried
// from one term to the next is multiplied by the smaller weight over the
// larger, never more than 1; NaN F goes backwards. Every term is clamped to
// [0, 1] as it is produced, which stops rounding from building into negative
// or above-one probabilities when the removed entrant lies far out (F or G
// tiny). The choice of branch and the clamps change results by more than
// rounding: each value is formed by exactly the operations written here, in
// both the single and the grouped forms.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace podium {

// Raised to 0 if negative, then lowered to 1 if above; NaN passes (-0.0 too).
inline double clamp_probability(double x) {
  x = x < 0.0 ? 0.0 : x;
  return x > 1.0 ? 1.0 : x;
}

inline bool removes_forward(double F, double G) { return F <= G; }

// The others' distribution q (n entries) of the entrant with CDF value F, from
// the count row P (n + 1 entries).
inline void remove_entrant(const double* P, std::size_t n, double F, double* q) {
  const double G = 1.0 - F;
  if (removes_forward(F, G)) {
    q[0] = clamp_probability(P[0] / G);
    for (std::size_t m = 1; m < n; ++m) q[m] = clamp_probability((P[m] - q[m - 1] * F) / G);
  } else {
    q[n - 1] = clamp_probability(P[n] / F);
    for (std::size_t m = n - 1; m >= 1; --m) q[m - 1] = clamp_probability((P[m] - q[m] * G) / F);
  }
}

// From an others' distribution o (n entries) of entrant i, the probability
// that exactly t of the n - 2 entrants other than i and a second entrant with
// CDF value F are at or below the point; 0 <= t <= n - 2. Only the chain up to
// the target is formed.
inline double remove_entrant_term(const double* o, std::size_t n, double F, std::size_t t) {
  const double G = 1.0 - F;
  double a;
  if (removes_forward(F, G)) {
    a = clamp_probability(o[0] / G);
    for (std::size_t m = 1; m <= t; ++m) a = clamp_probability((o[m] - a * F) / G);
  } else {
    a = clamp_probability(o[n - 1] / F);
    for (std::size_t m = n - 2; m > t; --m) a = clamp_probability((o[m] - a * G) / F);
  }
  return a;
}

// q[0] + .. + q[k-1] for an entrant removed backwards (F > G), 1 <= k <= n - 1,
// each term from the side on which its recursion keeps relative accuracy.
// Forwards, q[m] = (P[m] - q[m-1] F) / G does while q[m-1] F <= P[m] / 2 (the
// subtraction loses at most a bit, so relative errors only add up); the count
// law is log-concave, so once that fails it fails for every higher m, and
// exactly there the backward chain, q[m-1] = (P[m] - q[m] G) / F, keeps it.
// The terms from where the forward side stops up to k - 1 come from that
// chain. Terms are clamped as in remove_entrant.
inline double lower_tail(const double* P, std::size_t n, double F, double G, std::size_t k) {
  double S = 0.0;
  std::size_t from = 0;  // terms below `from` are in S
  if (G > 0.0) {
    double a = clamp_probability(P[0] / G);
    S = a;
    for (from = 1; from < k && 2.0 * (a * F) <= P[from]; ++from) {
      a = clamp_probability((P[from] - a * F) / G);
      S = S + a;
    }
  }
  if (from < k) {
    double b = clamp_probability(P[n] / F);  // q[n - 1], above k - 1
    for (std::size_t m = n - 1; m > from; --m) {
      b = clamp_probability((P[m] - b * G) / F);  // q[m - 1]
      if (m - 1 < k) S = S + b;
    }
  }
  return S;
}

// The backward tail is 1 - t, t = q[n-1] + .. + q[k] the terms the chain
// reaches first, while t <= 1/2: the tail is then at least 1/2 and the
// subtraction costs it nothing. Beyond, a tiny tail would keep only the
// rounding of t; for a longshot (an entrant whose membership is made of such
// tails) it is summed from the terms below k instead (lower_tail).
inline constexpr double upper_sum_kept = 0.5;

// P(fewer than k of the others are at or below the point), clamped: forwards
// q[0] + .. + q[k-1] as the recursion produces them, backwards as above.
// Outside 1 <= k <= n - 1 the tail is a constant: 0 for k = 0, 1 for k >= n.
inline double topk_tail(const double* P, std::size_t n, double F, std::uint64_t k, bool longshot = false) {
  if (k == 0) return 0.0;
  if (k >= n) return 1.0;
  const double G = 1.0 - F;
  double S;
  if (removes_forward(F, G)) {
    double a = clamp_probability(P[0] / G);
    S = a;
    for (std::size_t m = 1; m < k; ++m) {
      a = clamp_probability((P[m] - a * F) / G);
      S = S + a;
    }
  } else {
    double a = clamp_probability(P[n] / F);
    double t = a;
    for (std::size_t m = n - 1; m > k; --m) {
      a = clamp_probability((P[m] - a * G) / F);
      t = t + a;
    }
    S = longshot && !(t <= upper_sum_kept) ? lower_tail(P, n, F, G, static_cast<std::size_t>(k)) : 1.0 - t;
  }
  return clamp_probability(S);
}

// ---------------------------------------------------------------------------
// Grouped chains. Each step of a chain waits on a division (and a clamp), about
// 25 cycles; sixteen independent chains that share the row and the direction
// run side by side, so their steps overlap until the divider itself is busy
// (about 2 cycles per division), and the lane loops vectorise. Each lane
// performs exactly the operations of the single-chain form, so the values are
// the same bits whichever group a chain falls into.

inline constexpr std::size_t removal_lanes = 16;
inline constexpr std::size_t lane_pairs = removal_lanes / 2;

// Two lanes in one register (SSE2, NEON or a pair of scalars, as the compiler
// lowers it). The step is written out per pair so that the lane loops always
// become vector code, whatever the compiler's unrolling decides.
typedef double lane_pair __attribute__((vector_size(16)));

inline lane_pair splat(double x) { return lane_pair{x, x}; }

// clamp_probability on both lanes. max(0, x) and min(1, y) as the SSE2
// instructions define them (the first operand when the comparison holds, else
// the second) are exactly the two comparisons of the scalar form, NaN and -0.0
// included.
inline lane_pair clamp_pair(lane_pair x) {
#if defined(__SSE2__)
  const __m128d v = _mm_min_pd(_mm_set1_pd(1.0), _mm_max_pd(_mm_setzero_pd(), reinterpret_cast<__m128d>(x)));
  return reinterpret_cast<lane_pair>(v);
#else
  const lane_pair zero = splat(0.0), one = splat(1.0);
  x = x < zero ? zero : x;
  return x > one ? one : x;
#endif
}

struct lane_values {
  lane_pair pair[lane_pairs];
  double operator[](std::size_t c) const { return pair[c / 2][c % 2]; }
};

struct lane_group {
  alignas(16) double F[removal_lanes];
  alignas(16) double G[removal_lanes];
  std::size_t id[removal_lanes];
  std::size_t size = 0;  // real lanes; the rest carry a dummy whose values are dropped
};

inline lane_pair load_pair(const double* p) { return lane_pair{p[0], p[1]}; }

// visit(m, a): a[c] is term m of lane c, for m = 0 .. terms - 1.
template <class Visit>
inline void forward_lanes(const double* P, std::size_t terms, const lane_group& g, Visit&& visit) {
  lane_pair F[lane_pairs], G[lane_pairs];
  lane_values a;
  for (std::size_t c = 0; c < lane_pairs; ++c) F[c] = load_pair(g.F + 2 * c), G[c] = load_pair(g.G + 2 * c);
  const lane_pair p0 = splat(P[0]);
  for (std::size_t c = 0; c < lane_pairs; ++c) a.pair[c] = clamp_pair(p0 / G[c]);
  visit(std::size_t{0}, a);
  for (std::size_t m = 1; m < terms; ++m) {
    const lane_pair p = splat(P[m]);
#pragma GCC unroll 8
    for (std::size_t c = 0; c < lane_pairs; ++c) a.pair[c] = clamp_pair((p - a.pair[c] * F[c]) / G[c]);
    visit(m, a);
  }
}

// visit(m, a) for m = top - 1 down to bottom: a[c] is term m of lane c, the
// first from P[top] alone, each next one from P[m + 1].
template <class Visit>
inline void backward_lanes(const double* P, std::size_t top, std::size_t bottom, const lane_group& g,
                           Visit&& visit) {
  lane_pair F[lane_pairs], G[lane_pairs];
  lane_values a;
  for (std::size_t c = 0; c < lane_pairs; ++c) F[c] = load_pair(g.F + 2 * c), G[c] = load_pair(g.G + 2 * c);
  const lane_pair pt = splat(P[top]);
  for (std::size_t c = 0; c < lane_pairs; ++c) a.pair[c] = clamp_pair(pt / F[c]);
  visit(top - 1, a);
  for (std::size_t m = top - 1; m > bottom; --m) {
    const lane_pair p = splat(P[m]);
#pragma GCC unroll 8
    for (std::size_t c = 0; c < lane_pairs; ++c) a.pair[c] = clamp_pair((p - a.pair[c] * G[c]) / F[c]);
    visit(m - 1, a);
  }
}

// Packs the entrants j in [begin, end), j != skip, of one lattice row into
// groups of up to sixteen by direction and hands each full or final group to
// forward(g) or backward(g). Dummy lanes divide by 1.
template <class Forward, class Backward>
inline void group_by_direction(const double* cdf_row, std::size_t begin, std::size_t end, std::size_t skip,
                               Forward&& forward, Backward&& backward) {
  lane_group fw, bw;
  for (std::size_t j = begin; j < end; ++j) {
    if (j == skip) continue;
    const double F = cdf_row[j], G = 1.0 - F;
    const bool ahead = removes_forward(F, G);
    lane_group& g = ahead ? fw : bw;
    g.F[g.size] = F;
    g.G[g.size] = G;
    g.id[g.size] = j;
    if (++g.size == removal_lanes) {
      if (ahead) forward(g);
      else backward(g);
      g.size = 0;
    }
  }
  if (fw.size > 0) {
    for (std::size_t c = fw.size; c < removal_lanes; ++c) fw.F[c] = 0.0, fw.G[c] = 1.0, fw.id[c] = fw.id[0];
    forward(fw);
  }
  if (bw.size > 0) {
    for (std::size_t c = bw.size; c < removal_lanes; ++c) bw.F[c] = 1.0, bw.G[c] = 0.0, bw.id[c] = bw.id[0];
    backward(bw);
  }
}

// topk_tail of every entrant j in [begin, end) at one point: tail[j - begin],
// j a longshot when longshot[j - begin] is non-zero (none when null).
void topk_tails(const double* P, std::size_t n, const double* cdf_row, std::size_t begin, std::size_t end,
                std::uint64_t k, const unsigned char* longshot, double* tail);

// remove_entrant of every entrant j in [begin, end) at one point: the others'
// distribution of j at q + (j - begin) * n.
void remove_entrants(const double* P, std::size_t n, const double* cdf_row, std::size_t begin, std::size_t end,
                     double* q);

// remove_entrant_term from the others' distribution o of entrant `skip`, for
// every second entrant j != skip: term t into at[j], and when `previous` is
// given term t - 1 into previous[j], both from one chain (the term t - 1 is
// one step further on the backward chain, one step short on the forward one).
// Needs n >= 2, t <= n - 2, and t >= 1 when `previous` is given.
void rival_terms(const double* o, std::size_t n, const double* cdf_row, std::size_t skip, std::size_t t,
                 double* at, double* previous);

}  // namespace podium
