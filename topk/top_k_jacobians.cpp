// top_k_jacobians_kernel: for a rival j, d q_i / d mu_j and d q_i / d sd_j
// are integrals of f_i f_j Q'_{k-1} (times z_j for the sd), Q'_t the count law
// of the entrants other than i and j, one removal away from i's others'
// distribution. The mu diagonal follows from translation invariance, the sd
// diagonal from the derivative of i's own density. O(points n^3) for the call:
// the two-removal chains, eight lattice points at a time in lanes.
#include "topk/top_k_jacobians.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "lattice/factor_model.hpp"
#include "pool/failure.hpp"
#include "topk/normal_field.hpp"

namespace podium {

namespace {

constexpr std::size_t lanes = 8;
// The compiler's vectors of 8 doubles (lattice points in lanes), lowered to the registers of
// each copy below.
typedef double block __attribute__((vector_size(8 * lanes)));

[[gnu::always_inline]] inline block load(const double* p) {
  block v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// clamp_probability lane by lane: raised to 0 if negative, then lowered to 1; NaN passes.
[[gnu::always_inline]] inline block clamp(block x) {
  const block zero = {}, one = zero + 1.0;
  x = x < zero ? zero : x;
  return x > one ? one : x;
}

// The two-removal terms w[p] = P(exactly t of the entrants other than i and j are at or below
// x_p) for eight consecutive points in lanes, from i's others' law in columns (ot[m * stride +
// p], m = 0 .. n-1) and j's CDF values F: the recursion of remove_entrant_term, each lane in the
// direction its F asks for (forwards when F <= G), the clamps as there, but each division by G
// or F a multiplication by its reciprocal (one division per lane instead of one per step; the
// terms move by a few units in the last place). Lanes of the other direction are computed only
// when some lane needs them.
// Q blocks of points side by side (Q independent chains per step: a chain waits on its
// previous step).
template <std::size_t Q>
[[gnu::always_inline]] inline void rival_blocks(const double* ot, std::size_t stride, std::size_t n, std::size_t t,
                                                const block* F, block* w) {
  block G[Q], a[Q], b[Q], r[Q];
  bool any_forward = false, any_backward = false;
  for (std::size_t q = 0; q < Q; ++q) {
    G[q] = 1.0 - F[q];
    const auto forward = F[q] <= G[q];  // NaN goes backwards
    for (std::size_t l = 0; l < lanes; ++l) (forward[l] ? any_forward : any_backward) = true;
    a[q] = b[q] = block{};
  }
  if (any_forward) {
    for (std::size_t q = 0; q < Q; ++q) {
      r[q] = 1.0 / G[q];
      a[q] = clamp(load(ot + q * lanes) * r[q]);
    }
    for (std::size_t m = 1; m <= t; ++m)
      for (std::size_t q = 0; q < Q; ++q) a[q] = clamp((load(ot + m * stride + q * lanes) - a[q] * F[q]) * r[q]);
  }
  if (any_backward) {
    for (std::size_t q = 0; q < Q; ++q) {
      r[q] = 1.0 / F[q];
      b[q] = clamp(load(ot + (n - 1) * stride + q * lanes) * r[q]);
    }
    for (std::size_t m = n - 2; m > t; --m)
      for (std::size_t q = 0; q < Q; ++q) b[q] = clamp((load(ot + m * stride + q * lanes) - b[q] * G[q]) * r[q]);
  }
  for (std::size_t q = 0; q < Q; ++q) w[q] = F[q] <= G[q] ? a[q] : b[q];
}

// Entrant i's others' law at every point, in columns: ot[m * stride + p] =
// remove_entrant(count row p, F_i(p))[m], by the recursion of remove_entrant with
// each division a multiplication by the reciprocal, eight points in lanes and
// Q blocks side by side. count_t and cdf_i are the count table and i's CDF in
// columns (padding columns: an empty count and F = 0).
template <std::size_t Q>
[[gnu::always_inline]] inline void removal_blocks(const double* count_t, const double* cdf_i, std::size_t stride,
                                                  std::size_t n, double* ot) {
  block F[Q], G[Q], r[Q], a[Q];
  bool any_forward = false, any_backward = false;
  for (std::size_t q = 0; q < Q; ++q) {
    F[q] = load(cdf_i + q * lanes);
    G[q] = 1.0 - F[q];
    const auto forward = F[q] <= G[q];  // NaN goes backwards
    for (std::size_t l = 0; l < lanes; ++l) (forward[l] ? any_forward : any_backward) = true;
  }
  if (any_forward) {
    for (std::size_t q = 0; q < Q; ++q) {
      r[q] = 1.0 / G[q];
      a[q] = clamp(load(count_t + q * lanes) * r[q]);
      std::memcpy(ot + q * lanes, &a[q], sizeof a[q]);
    }
    for (std::size_t m = 1; m < n; ++m)
      for (std::size_t q = 0; q < Q; ++q) {
        a[q] = clamp((load(count_t + m * stride + q * lanes) - a[q] * F[q]) * r[q]);
        std::memcpy(ot + m * stride + q * lanes, &a[q], sizeof a[q]);
      }
  }
  if (any_backward) {
    const auto keep = [&](std::size_t m, std::size_t q, block b) {
      const block previous = load(ot + m * stride + q * lanes);
      const block value = F[q] <= G[q] ? previous : b;
      std::memcpy(ot + m * stride + q * lanes, &value, sizeof value);
    };
    for (std::size_t q = 0; q < Q; ++q) {
      r[q] = 1.0 / F[q];
      a[q] = clamp(load(count_t + n * stride + q * lanes) * r[q]);
      keep(n - 1, q, a[q]);
    }
    for (std::size_t m = n - 1; m >= 1; --m)
      for (std::size_t q = 0; q < Q; ++q) {
        a[q] = clamp((load(count_t + m * stride + q * lanes) - a[q] * G[q]) * r[q]);
        keep(m - 1, q, a[q]);
      }
  }
}

// Entrant i's rows of both Jacobians' off-diagonal sums, before the factor h: for every rival
// j != i, sums over the points in increasing order of w' f_j and (z_j w') f_j, w' = w f_i, with
// w the two-removal term at target t; and the own-density sum of the sd diagonal. cdf_t, pdf_t
// and z_t hold every entrant's CDF, density and z in columns; ot (n columns) and w4 (4
// columns) are scratch. On x86-64 a copy for wider vector
// sets is picked at load time (no fused forms, so every copy gives the same bits).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void entrant_rows(const normal_field_tables& t, const double* count_t, const double* cdf_t, const double* pdf_t,
                  const double* z_t, std::size_t stride, std::size_t i, std::size_t kk, bool rivals, double sd_i,
                  double* ot, double* w4, double* dmu, double* dsd, double* own) {
  const std::size_t n = t.entrants, P = static_cast<std::size_t>(t.points);
  constexpr std::size_t Q = 4;
  for (std::size_t p0 = 0; p0 < stride; p0 += Q * lanes)
    removal_blocks<Q>(count_t + p0, cdf_t + i * stride + p0, stride, n, ot + p0);
  // The own-density term uses the sum of the clamped terms below k, not the
  // one-sided clamped tail of the memberships.
  double s = 0.0;
  for (std::size_t p = 0; p < P; ++p) {
    double T = 0.0;
    for (std::size_t m = 0; m < kk; ++m) T = T + ot[m * stride + p];
    const double zi = z_t[i * stride + p], fi = pdf_t[i * stride + p];
    s = s + T * (((zi * zi + (-1.0)) * fi) / sd_i);
  }
  *own = s;
  if (!rivals) return;
  const std::size_t target = kk - 1;
  // Rivals four at a time: their terms w over every point into `w4`, then their eight sums side
  // by side, each still over the points in increasing order.
  typedef double four __attribute__((vector_size(32)));
  std::size_t rival[4];
  for (std::size_t j0 = 0; j0 < n;) {
    std::size_t count_rivals = 0;
    for (; j0 < n && count_rivals < 4; ++j0)
      if (j0 != i) rival[count_rivals++] = j0;
    for (std::size_t g = 0; g < count_rivals; ++g) {
      const double* Fj = cdf_t + rival[g] * stride;
      for (std::size_t p0 = 0; p0 < P; p0 += Q * lanes) {
        block F[Q], w[Q];
        for (std::size_t q = 0; q < Q; ++q) F[q] = load(Fj + p0 + q * lanes);
        if (P - p0 > (Q - 1) * lanes) {
          rival_blocks<Q>(ot + p0, stride, n, target, F, w);
        } else {
          for (std::size_t q = 0; p0 + q * lanes < P; ++q) rival_blocks<1>(ot + p0 + q * lanes, stride, n, target, F + q, w + q);
        }
        std::memcpy(w4 + g * stride + p0, w, sizeof w);
      }
    }
    four sum_mu = {}, sum_sd = {};
    const double* fi = pdf_t + i * stride;
    for (std::size_t p = 0; p < P; ++p) {
      four wf, fj, zj;
      for (std::size_t g = 0; g < 4; ++g) {
        const std::size_t j = rival[g < count_rivals ? g : 0];
        wf[g] = w4[(g < count_rivals ? g : 0) * stride + p];
        fj[g] = pdf_t[j * stride + p];
        zj[g] = z_t[j * stride + p];
      }
      wf = wf * fi[p];
      sum_mu = sum_mu + wf * fj;
      sum_sd = sum_sd + (zj * wf) * fj;
    }
    for (std::size_t g = 0; g < count_rivals; ++g) {
      dmu[rival[g]] = sum_mu[g];
      dsd[rival[g]] = sum_sd[g];
    }
  }
}

}  // namespace

top_k_jacobians_result top_k_jacobians_kernel(std::span<const double> mu, std::span<const double> sd,
                                              std::uint64_t k, double lo, double hi, std::uint64_t points,
                                              std::uint64_t parallel_from) {
  check_normal_field(mu, sd);
  const std::size_t n = mu.size();
  if (points >= 1 && k > n)
    fail("k = " + std::to_string(k) + " exceeds the " + std::to_string(n) +
         " entrants of the field (the top-k Jacobians take 0 <= k <= n)");
  const bool parallel = topk_work_measure(n, points) >= parallel_from;
  const double h = topk_spacing(lo, hi, points);
  top_k_jacobians_result out;
  const std::size_t cells = checked_product(n, n, "Jacobian");
  checked_product(cells, 2, "pair of Jacobians");
  out.dmu.assign(cells, 0.0);
  out.dsd.assign(cells, 0.0);
  const normal_field_tables t = tabulate_normal_field(mu, sd, lo, h, points, parallel);
  const std::size_t npoints = static_cast<std::size_t>(points);
  // Below 1 and from n on the tail is constant and no rival term enters.
  const bool rivals = k >= 1 && k < n;
  const std::size_t kk = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  // The count table and the CDFs in columns (points padded to a multiple of 32: an empty
  // count, F = 0), and per worker one entrant's others' laws in columns.
  const std::size_t stride = (npoints + 4 * lanes - 1) / (4 * lanes) * (4 * lanes);
  const std::size_t columns = checked_product(n + 1, stride, "count table in columns");
  checked_product(columns, 4 + 2 * (parallel ? current_thread_count() : 1), "tables in columns");
  std::vector<double> count_t(columns, 0.0), cdf_t(n * stride, 0.0), pdf_t(n * stride, 0.0), z_t(n * stride, 0.0);
  for (std::size_t p = 0; p < npoints; ++p) {
    for (std::size_t m = 0; m <= n; ++m) count_t[m * stride + p] = t.count_row(p)[m];
    for (std::size_t j = 0; j < n; ++j) {
      cdf_t[j * stride + p] = t.cdf_row(p)[j];
      pdf_t[j * stride + p] = t.pdf_row(p)[j];
      z_t[j * stride + p] = t.z_row(p)[j];
    }
  }

  for_each_piece(n, parallel, [&](std::size_t begin, std::size_t end) {
    std::vector<double> ot(n * stride), w4(4 * stride);
    for (std::size_t i = begin; i < end; ++i) {
      double* dmu = out.dmu.data() + i * n;
      double* dsd = out.dsd.data() + i * n;
      double own = 0.0;
      if (npoints > 0)
        entrant_rows(t, count_t.data(), cdf_t.data(), pdf_t.data(), z_t.data(), stride, i, kk, rivals, sd[i], ot.data(),
                     w4.data(), dmu, dsd, &own);
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) {
          dmu[j] = h * dmu[j];
          dsd[j] = dsd[j] * h;
        }
      double sum = -0.0;
      for (std::size_t j = 0; j < n; ++j) sum = sum + dmu[j];
      dmu[i] = -sum;
      dsd[i] = own * h;
    }
  });
  return out;
}

}  // namespace podium
