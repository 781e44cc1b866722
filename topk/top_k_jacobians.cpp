// top_k_jacobians_kernel: for a rival j, d q_i / d mu_j and d q_i / d sd_j
// are integrals of f_i f_j Q'_{k-1} (times z_j for the sd), Q'_t the count law
// of the entrants other than i and j. The mu diagonal follows from translation
// invariance, the sd diagonal from the derivative of i's own density.
//
// Q'_t is not deconvolved out of the field's count law (a chain of up to n
// divisions per pair and point) but put together from the count laws of
// entrant ranges, with products and sums only: with L_a the law of entrants
// 0 .. a-1 and R_b that of entrants b .. n-1, both cut after term t, the law
// of the entrants other than i < j is L_i * M * R_{j+1}, M that of i+1 .. j-1.
// Sweeping j upwards from i + 1, S = L_i * M grows by one Bernoulli factor per
// rival and Q'_t = sum_a S[a] R_{j+1}[t - a]: O(t) per pair and point, and the
// one Q'_t serves both entries (i, j) and (j, i). Nothing is subtracted, so
// every term keeps the relative accuracy of its products, where a removal by
// division keeps only absolute accuracy wherever F or 1 - F is tiny. For t
// past the middle the laws count the entrants above the point (F and 1 - F
// swap roles) and the cut is n - 2 - t. O(points n^2 min(t, n - t)) for the
// call, eight lattice points in lanes.
#include "topk/top_k_jacobians.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lattice/factor_model.hpp"
#include "lattice/table_memory.hpp"
#include "pool/cache_sizes.hpp"
#include "pool/failure.hpp"
#include "topk/normal_field.hpp"
#include "vecmath/target_clones.hpp"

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
[[gnu::always_inline]] inline void store(double* p, block v) { std::memcpy(p, &v, sizeof v); }

// Lanes added in order, from lane 0.
[[gnu::always_inline]] inline double lane_sum(block v) {
  double s = v[0];
  for (std::size_t l = 1; l < lanes; ++l) s = s + v[l];
  return s;
}

// The field on the lattice in blocks of eight points: for block b, entrant j's
// values for points 8b .. 8b+7 at [(b n + j) 8]. Padding points have density 0.
// `upper`: the laws count the entrants above the point (with probability
// G = 1 - Phi(z), formed as the count table forms it) instead of below.
struct field_blocks {
  std::size_t n = 0;
  bool upper = false;
  std::unique_ptr<double[], free_table> z, cdf, pdf;
  std::size_t at(std::size_t b, std::size_t j) const { return (b * n + j) * lanes; }
  // The probabilities of entrant j being counted and not, at block b.
  void counted(std::size_t b, std::size_t j, block& yes, block& no) const {
    const block F = load(cdf.get() + at(b, j)), G = 1.0 - F;
    yes = upper ? G : F;
    no = upper ? F : G;
  }
};

// Count laws of entrant ranges, for the blocks [first, first + count): the
// law of entrants 0 .. a-1 (a = 0 .. n) and of entrants b .. n-1 (b = 0 .. n),
// terms 0 .. cut, each term a vector of eight points; when counting from
// above, each law followed by its tails P(count > s), s = 0 .. cut.
struct range_laws {
  std::size_t n = 0, terms = 0, width = 0, first = 0;  // width: vectors per law
  std::unique_ptr<double[], free_table> prefix, suffix;
  std::size_t at(std::size_t b, std::size_t a) const { return ((b - first) * (n + 1) + a) * width * lanes; }
};

// One Bernoulli factor (the entrant counted with probability `yes`, not with `no`) into a
// law cut after `terms` terms: new[m] = old[m] no + old[m - 1] yes, the products then the
// sum; and into its tails, when given: tail[s] = tail[s] + old[s] yes.
[[gnu::always_inline]] inline void add_entrant(double* law, std::size_t terms, block yes, block no,
                                               double* tails = nullptr) {
  if (tails)
    for (std::size_t s = 0; s < terms; ++s)
      store(tails + s * lanes, load(tails + s * lanes) + load(law + s * lanes) * yes);
  block old = load(law + (terms - 1) * lanes);
  for (std::size_t m = terms - 1; m >= 1; --m) {
    const block lower = load(law + (m - 1) * lanes);
    store(law + m * lanes, old * no + lower * yes);
    old = lower;
  }
  store(law, old * no);
}

PLACINGS_VECTOR_CLONES
void build_laws(const field_blocks& f, std::size_t b, range_laws& laws) {
  const std::size_t n = f.n, terms = laws.terms, step = laws.width * lanes;
  const bool tails = laws.width > terms;
  // Each law is the one before it with one more entrant, built in place.
  const auto grow = [&](double* law, std::size_t a) {
    block yes, no;
    f.counted(b, a, yes, no);
    add_entrant(law, terms, yes, no, tails ? law + terms * lanes : nullptr);
  };
  double* prefix = laws.prefix.get() + laws.at(b, 0);
  for (std::size_t m = 0; m < laws.width; ++m) store(prefix + m * lanes, block{} + (m == 0 ? 1.0 : 0.0));
  for (std::size_t a = 0; a < n; ++a) {
    std::memcpy(prefix + (a + 1) * step, prefix + a * step, step * sizeof(double));
    grow(prefix + (a + 1) * step, a);
  }
  double* suffix = laws.suffix.get() + laws.at(b, 0);
  for (std::size_t m = 0; m < laws.width; ++m) store(suffix + n * step + m * lanes, block{} + (m == 0 ? 1.0 : 0.0));
  for (std::size_t a = n; a-- > 0;) {
    std::memcpy(suffix + a * step, suffix + (a + 1) * step, step * sizeof(double));
    grow(suffix + a * step, a);
  }
}

// Per entrant i of a group, its sums over one stretch of blocks in lanes (lane l over the
// points l, l + 8, .. of the stretch, in increasing order): own, the sd diagonal's
// own-density term; for each rival j > i, mu[j] = sum of w' f_j, sd_ij[j] = sum of
// (z_j w') f_j and sd_ji[j] = sum of (z_i w') f_j, w' = w f_i, w the pair's term at the cut.
// The kernel adds each stretch's lanes in order to the entry. When the laws count the
// entrants above the point, i's others' tail below k is the part of L_i * R_{i+1} beyond the
// cut, taken from the laws' tails (a sum of products again, not one less the terms kept,
// which would keep only the rounding of a tiny tail); with `rivals` false the tail is the
// constant `tail`. The group's entrants take each block in turn, so that its values and
// laws are read once from memory for all of them.
constexpr std::size_t group_size = 8;
struct entrant_sums {
  std::vector<double> mu, sd_ij, sd_ji;  // n blocks each, by rival
  double own[lanes];
};

// Entrant i's rivals j > i at block b: S = L_i * M grows by j after j's term; Terms is the
// number of terms kept, or 0 for the count in `laws` (S then in `scratch`).
template <std::size_t Terms>
[[gnu::always_inline]] inline void pair_sweep(const field_blocks& f, const range_laws& laws, std::size_t b,
                                              std::size_t i, entrant_sums& sums, double* scratch) {
  const std::size_t n = f.n, terms = Terms ? Terms : laws.terms;
  double local[(Terms ? Terms : 1) * lanes];
  double* S = Terms ? local : scratch;
  std::memcpy(S, laws.prefix.get() + laws.at(b, i), terms * lanes * sizeof(double));
  const block fi = load(f.pdf.get() + f.at(b, i)), zi = load(f.z.get() + f.at(b, i));
  const double* right = laws.suffix.get() + laws.at(b, i + 2);
  for (std::size_t j = i + 1; j < n; ++j, right += laws.width * lanes) {
    block w = load(S) * load(right + (terms - 1) * lanes);
    for (std::size_t a = 1; a < terms; ++a) w = w + load(S + a * lanes) * load(right + (terms - 1 - a) * lanes);
    const block wf = w * fi, fj = load(f.pdf.get() + f.at(b, j)), zj = load(f.z.get() + f.at(b, j));
    double* mu = sums.mu.data() + j * lanes;
    double* sd_ij = sums.sd_ij.data() + j * lanes;
    double* sd_ji = sums.sd_ji.data() + j * lanes;
    store(mu, load(mu) + wf * fj);
    store(sd_ij, load(sd_ij) + (zj * wf) * fj);
    store(sd_ji, load(sd_ji) + (zi * wf) * fj);
    block yes, no;
    f.counted(b, j, yes, no);
    add_entrant(S, terms, yes, no);
  }
}

PLACINGS_VECTOR_CLONES
void entrant_stretch(const field_blocks& f, const range_laws& laws, std::size_t first, std::size_t last,
                     const std::size_t* group, std::size_t members, std::span<const double> sd, bool rivals,
                     bool upper, double tail, entrant_sums* group_sums) {
  const std::size_t n = f.n, terms = laws.terms;
  std::vector<double> scratch(terms * lanes);
  double* S = scratch.data();
  for (std::size_t b = first; b < last; ++b)
    for (std::size_t g = 0; g < members; ++g) {
      const std::size_t i = group[g];
      entrant_sums& sums = group_sums[g];
      const block fi = load(f.pdf.get() + f.at(b, i)), zi = load(f.z.get() + f.at(b, i));
      // i's others' tail below k: the terms 0 .. k - 1 of L_i * R_{i+1}, or from above the
      // terms beyond the cut, sum over a <= cut of L_i[a] P(R_{i+1} > cut - a), plus P(L_i > cut).
      block T = block{} + tail;
      if (rivals) {
        const double* left = laws.prefix.get() + laws.at(b, i);
        const double* right = laws.suffix.get() + laws.at(b, i + 1);
        T = upper ? load(left + (2 * terms - 1) * lanes) : block{};
        for (std::size_t a = 0; a < terms; ++a) {
          block part;
          if (upper) {
            part = load(right + (2 * terms - 1 - a) * lanes);
          } else {
            part = load(right);
            for (std::size_t c = 1; c + a < terms; ++c) part = part + load(right + c * lanes);
          }
          T = T + load(left + a * lanes) * part;
        }
      }
      store(sums.own, load(sums.own) + T * (((zi * zi + (-1.0)) * fi) / sd[i]));
      if (!rivals || i + 1 == n) continue;
      switch (terms) {  // a cut known when compiled keeps S in registers
        case 1: pair_sweep<1>(f, laws, b, i, sums, S); break;
        case 2: pair_sweep<2>(f, laws, b, i, sums, S); break;
        case 3: pair_sweep<3>(f, laws, b, i, sums, S); break;
        case 4: pair_sweep<4>(f, laws, b, i, sums, S); break;
        default: pair_sweep<0>(f, laws, b, i, sums, S);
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
  const std::size_t P = static_cast<std::size_t>(points);
  const std::size_t blocks = P / lanes + (P % lanes != 0);

  // Below 1 and from n on the tail is constant (0, or 1: the whole law) and no rival term
  // enters. Otherwise the cut t = k - 1, or n - 2 - t counted from above, whichever is lower.
  const bool rivals = k >= 1 && k < n;
  const std::size_t t = rivals ? static_cast<std::size_t>(k) - 1 : 0;
  const bool upper = rivals && t > n - 2 - t;
  const std::size_t terms = (upper ? n - 2 - t : t) + 1;

  field_blocks f;
  f.n = n;
  const std::size_t field_cells = checked_product(checked_product(blocks, lanes, "lattice"), n, "lattice tables");
  checked_product(field_cells, 3, "lattice tables of the field");
  f.upper = upper;
  f.z = make_table(field_cells);
  f.cdf = make_table(field_cells);
  f.pdf = make_table(field_cells);
  for_each_piece(blocks, parallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t l = 0; l < lanes; ++l) {
          const std::size_t p = b * lanes + l;
          const double x = static_cast<double>(p) * h + lo;
          f.z[f.at(b, j) + l] = p < P ? (x - mu[j]) / sd[j] : 0.0;
        }
    const std::size_t first = f.at(begin, 0), count = f.at(end, 0) - first;
    normal_cells(f.z.get() + first, f.cdf.get() + first, f.pdf.get() + first, count);
    for (std::size_t b = begin; b < end; ++b)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t l = 0; l < lanes; ++l) {
          const std::size_t c = f.at(b, j) + l;
          f.pdf[c] = b * lanes + l < P ? f.pdf[c] / sd[j] : 0.0;
        }
  });

  // The laws take 2 (n + 1) width vectors per block: stretches of blocks within half the
  // second-level cache, so that they stay there while each group of entrants reads them
  // beside the field's blocks and the group's sums. The stretch sets where each entry's
  // lanes are added, so the L2 size moves results by a rounding, not more.
  range_laws laws;
  laws.n = n;
  laws.terms = terms;
  laws.width = upper ? 2 * terms : terms;
  const std::size_t per_block =
      checked_product(checked_product(2 * (n + 1), laws.width, "count laws"), lanes, "count laws");
  const std::size_t stretch =
      rivals ? std::max<std::size_t>(1, l2_bytes() / 2 / sizeof(double) / per_block) : blocks;
  if (rivals) {
    laws.prefix = make_table(std::min(stretch, blocks) * per_block / 2);
    laws.suffix = make_table(std::min(stretch, blocks) * per_block / 2);
  }

  // Entrant i owns its pairs with j > i; tasks take the entrants u and n - 1 - u together, so
  // that every task has about n pairs.
  const std::size_t tasks = (n + 1) / 2;
  std::vector<double> own(n, 0.0);
  const double tail = k == 0 ? 0.0 : 1.0;
  for (std::size_t first = 0; first < blocks; first += stretch) {
    const std::size_t last = std::min(blocks, first + stretch);
    if (rivals) {
      laws.first = first;
      for_each_piece(last - first, parallel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = first + begin; b < first + end; ++b) build_laws(f, b, laws);
      });
    }
    for_each_piece(tasks, parallel, [&](std::size_t begin, std::size_t end) {
      std::vector<std::size_t> entrants;
      for (std::size_t u = begin; u < end; ++u) {
        entrants.push_back(u);
        if (2 * u + 1 != n) entrants.push_back(n - 1 - u);
      }
      entrant_sums group_sums[group_size];
      for (entrant_sums& sums : group_sums) {
        sums.mu.resize(n * lanes);
        sums.sd_ij.resize(n * lanes);
        sums.sd_ji.resize(n * lanes);
      }
      for (std::size_t g0 = 0; g0 < entrants.size(); g0 += group_size) {
        const std::size_t members = std::min(group_size, entrants.size() - g0);
        for (std::size_t g = 0; g < members; ++g) {
          entrant_sums& sums = group_sums[g];
          std::fill(sums.mu.begin(), sums.mu.end(), 0.0);
          std::fill(sums.sd_ij.begin(), sums.sd_ij.end(), 0.0);
          std::fill(sums.sd_ji.begin(), sums.sd_ji.end(), 0.0);
          std::fill(sums.own, sums.own + lanes, 0.0);
        }
        entrant_stretch(f, laws, first, last, entrants.data() + g0, members, sd, rivals, upper, tail, group_sums);
        for (std::size_t g = 0; g < members; ++g) {
          const std::size_t i = entrants[g0 + g];
          const entrant_sums& sums = group_sums[g];
          own[i] = own[i] + lane_sum(load(sums.own));
          if (!rivals) continue;
          for (std::size_t j = i + 1; j < n; ++j) {
            out.dmu[i * n + j] = out.dmu[i * n + j] + lane_sum(load(sums.mu.data() + j * lanes));
            out.dsd[i * n + j] = out.dsd[i * n + j] + lane_sum(load(sums.sd_ij.data() + j * lanes));
            out.dsd[j * n + i] = out.dsd[j * n + i] + lane_sum(load(sums.sd_ji.data() + j * lanes));
          }
        }
      }
    });
  }

  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) out.dmu[j * n + i] = out.dmu[i * n + j];
  for (std::size_t i = 0; i < n; ++i) {
    double* dmu = out.dmu.data() + i * n;
    double* dsd = out.dsd.data() + i * n;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) {
        dmu[j] = h * dmu[j];
        dsd[j] = dsd[j] * h;
      }
    double sum = -0.0;
    for (std::size_t j = 0; j < n; ++j) sum = sum + dmu[j];
    dmu[i] = -sum;
    dsd[i] = own[i] * h;
  }
  return out;
}

}  // namespace podium
