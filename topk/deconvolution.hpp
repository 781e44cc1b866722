// Taking entrants out of a count distribution: the full others' distribution
// of one entrant, a single term after a second removal, and the top-k tail,
// in single-chain form and grouped sixteen chains at a time.
//
// A count row P is the others' distribution q convolved with (1 - F, F), the
// removed entrant's Bernoulli law at that point: P[m] = q[m] G + q[m - 1] F.
// The inversion runs forwards (divide by G) when F <= G and backwards (divide
// by F) otherwise, so every division is by at least 1/2 and an error carried
// from one term to the next is multiplied by the smaller weight over the
// larger, never more than 1; NaN F goes backwards. Every term is clamped to [0, 1] as it is produced, which
// stops rounding from building into negative or above-one probabilities when
// the removed entrant lies far out (F or G tiny). The choice of branch and the
// clamps change results by more than rounding: each value is formed by exactly
// the operations written here, in both the single and the grouped forms.
#pragma once

#include <cstddef>
#include <cstdint>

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

// P(fewer than k of the others are at or below the point), clamped. Only the
// terms on the side the recursion reaches first are formed: q[0 .. k-1]
// forwards, or q[n-1 .. k] backwards and their sum taken from 1. Outside
// 1 <= k <= n - 1 the tail is a constant: 0 for k = 0, 1 for k >= n.
inline double topk_tail(const double* P, std::size_t n, double F, std::uint64_t k) {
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
    S = 1.0 - t;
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

struct lane_group {
  double F[removal_lanes], G[removal_lanes];
  std::size_t id[removal_lanes];
  std::size_t size = 0;  // real lanes; the rest carry a dummy whose values are dropped
};

// visit(m, a): a[c] is term m of lane c, for m = 0 .. terms - 1.
template <class Visit>
inline void forward_lanes(const double* P, std::size_t terms, const lane_group& g, Visit&& visit) {
  double a[removal_lanes];
  for (std::size_t c = 0; c < removal_lanes; ++c) a[c] = clamp_probability(P[0] / g.G[c]);
  visit(std::size_t{0}, a);
  for (std::size_t m = 1; m < terms; ++m) {
    const double p = P[m];
    for (std::size_t c = 0; c < removal_lanes; ++c) a[c] = clamp_probability((p - a[c] * g.F[c]) / g.G[c]);
    visit(m, a);
  }
}

// visit(m, a) for m = top - 1 down to bottom: a[c] is term m of lane c, the
// first from P[top] alone, each next one from P[m + 1].
template <class Visit>
inline void backward_lanes(const double* P, std::size_t top, std::size_t bottom, const lane_group& g,
                           Visit&& visit) {
  double a[removal_lanes];
  for (std::size_t c = 0; c < removal_lanes; ++c) a[c] = clamp_probability(P[top] / g.F[c]);
  visit(top - 1, a);
  for (std::size_t m = top - 1; m > bottom; --m) {
    const double p = P[m];
    for (std::size_t c = 0; c < removal_lanes; ++c) a[c] = clamp_probability((p - a[c] * g.G[c]) / g.F[c]);
    visit(m - 1, a);
  }
}

// Packs the entrants j in [begin, end), j != skip, of one lattice row into
// groups of up to sixteen by direction and hands each full or final group to forward(g) or
// backward(g). Dummy lanes divide by 1.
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

// topk_tail of every entrant j in [begin, end) at one point: tail[j - begin].
void topk_tails(const double* P, std::size_t n, const double* cdf_row, std::size_t begin, std::size_t end,
                std::uint64_t k, double* tail);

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
