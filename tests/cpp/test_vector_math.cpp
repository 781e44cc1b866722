// The row functions on every instruction set this machine offers, against the
// scalar reference path: each primitive over its whole range, both sides of
// every branch point, NaN, infinities, rows of every length modulo the lane
// count, and accumulating outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "lattice/base_families.hpp"
#include "vecmath/normal_base.hpp"
#include "vecmath/vector_math.hpp"
#include "vector_paths.hpp"

using namespace podium;
using test_paths::on;
using test_paths::vector_isas;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double eps = std::numeric_limits<double>::epsilon();

// Distance in units in the last place (adjacent doubles are 1 apart, +0 and -0 are 0 apart).
std::int64_t ulp_distance(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  const auto ordinal = [](double d) {
    std::int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i < 0 ? -(i & INT64_MAX) : i;
  };
  const std::int64_t d = ordinal(a) - ordinal(b);
  return d < 0 ? -d : d;
}


std::vector<double> span(double lo, double hi, std::size_t count) {
  std::vector<double> x(count);
  for (std::size_t i = 0; i < count; ++i) x[i] = lo + (hi - lo) * static_cast<double>(i) / (count - 1);
  return x;
}

std::vector<double> with_specials(std::vector<double> x, std::initializer_list<double> extra) {
  for (double v : extra) {
    x.push_back(v);
    x.push_back(std::nextafter(v, -inf));
    x.push_back(std::nextafter(v, inf));
  }
  for (double v : {nan_, inf, -inf, 0.0, -0.0}) x.push_back(v);
  return x;
}

using row_fn = void (*)(const double*, double*, std::size_t);

std::vector<double> run_row(vec::isa level, row_fn fn, const std::vector<double>& x) {
  std::vector<double> out(x.size());
  on(level, [&] { fn(x.data(), out.data(), x.size()); });
  return out;
}

}  // namespace

TEST(VectorMath, ThisMachineOffersTheVectorPaths) {
  // Not a requirement of the library (it falls back), but the comparisons
  // below are empty without them: say so loudly on a machine without.
  EXPECT_GE(vec::widest_available_isa(), vec::isa::sse2) << "no libmvec: only the scalar path is tested";
  RecordProperty("widest", vec::isa_name(vec::widest_available_isa()));
}

TEST(VectorMath, ElementaryFunctionsWithinFourUlpOfTheScalarPath) {
  struct fn_case {
    const char* name;
    row_fn fn;
    std::vector<double> x;
    std::int64_t ulps;
  };
  std::vector<double> log_args = span(-700.0, 700.0, 40001);
  for (double& v : log_args) v = std::exp(v);
  log_args.push_back(4.9e-324);
  log_args.push_back(2.2e-308);
  const std::vector<fn_case> cases = {
      {"erfc", vec::erfc, with_specials(span(-7.0, 28.0, 80001), {-6.0 * inv_sqrt_two, 26.5, 27.2}), 4},
      {"exp", vec::exp, with_specials(span(-746.0, 710.0, 80001), {-745.0, -708.4, 709.78}), 4},
      {"log", vec::log, with_specials(log_args, {1.0, 2.0, 0.5}), 4},
      {"log1p", vec::log1p, with_specials(span(-0.999, 40.0, 80001), {-1e-300, 1e-17, 1e-8}), 4},
      {"expm1", vec::expm1, with_specials(span(-40.0, 709.0, 80001), {-1e-300, 1e-17, 1e-8}), 4},
  };
  for (const fn_case& c : cases) {
    const std::vector<double> ref = run_row(vec::isa::scalar, c.fn, c.x);
    for (vec::isa level : vector_isas()) {
      const std::vector<double> got = run_row(level, c.fn, c.x);
      std::int64_t worst = 0;
      double at = 0;
      for (std::size_t i = 0; i < c.x.size(); ++i) {
        const std::int64_t d = ulp_distance(got[i], ref[i]);
        if (d > worst) worst = d, at = c.x[i];
      }
      EXPECT_LE(worst, c.ulps) << c.name << " on " << vec::isa_name(level) << " at " << at;
    }
  }
}

// ln of a probability: the probability to 4 ulp, i.e. the log to 4 eps in
// absolute terms near 0 and relatively beyond 1.
void expect_log_probabilities_close(const std::vector<double>& got, const std::vector<double>& ref,
                                    const std::vector<double>& at, const char* what) {
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (std::isnan(ref[i]) || std::isinf(ref[i])) {
      EXPECT_EQ(ulp_distance(got[i], ref[i]), 0) << what << " at " << at[i];
      continue;
    }
    EXPECT_NEAR(got[i], ref[i], 4.0 * eps * std::max(1.0, std::fabs(ref[i]))) << what << " at " << at[i];
  }
}

TEST(VectorMath, LogSurvivalAndLogCdfAcrossTheirBranches) {
  const std::vector<double> z =
      with_specials(span(-45.0, 60.0, 60001), {-6.0, 37.0, -38.5, 26.5 / inv_sqrt_two, 1e-300});
  std::vector<double> t(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) t[i] = -z[i];
  const auto ref_s = run_row(vec::isa::scalar, vec::log_survival, z);
  const auto ref_c = run_row(vec::isa::scalar, vec::log_normal_cdf, t);
  for (std::size_t i = 0; i < z.size(); ++i) {  // the reference path is the scalar function itself
    ASSERT_EQ(ulp_distance(ref_s[i], log_survival_of_z(z[i])), 0) << z[i];
    ASSERT_EQ(ulp_distance(ref_c[i], ref_s[i]), 0) << z[i];
  }
  for (vec::isa level : vector_isas()) {
    expect_log_probabilities_close(run_row(level, vec::log_survival, z), ref_s, z, vec::isa_name(level));
    expect_log_probabilities_close(run_row(level, vec::log_normal_cdf, t), ref_c, t, vec::isa_name(level));
  }
  // The branches themselves, lane by lane in one vector: -0.0 far left, the
  // series at 37 and beyond, NaN through the series.
  for (vec::isa level : vector_isas()) {
    const std::vector<double> mixed = {-50.0, 37.0, -6.0, nan_, 40.0, -5.9, 0.0, 100.0};
    const auto got = run_row(level, vec::log_survival, mixed);
    EXPECT_TRUE(got[0] == 0.0 && std::signbit(got[0])) << vec::isa_name(level);
    EXPECT_TRUE(std::isnan(got[3])) << vec::isa_name(level);
    for (double v : got) EXPECT_TRUE(std::isnan(v) || v <= 0.0);
  }
}

TEST(VectorMath, ExpCutOffIsAMask) {
  const std::vector<double> x = with_specials(span(-800.0, 5.0, 20001), {-745.0});
  const auto ref = run_row(vec::isa::scalar, vec::exp_above_cutoff, x);
  for (vec::isa level : vector_isas()) {
    const auto got = run_row(level, vec::exp_above_cutoff, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!(x[i] > -745.0)) {
        EXPECT_EQ(got[i], 0.0) << x[i];  // skipped, NaN included
      } else {
        EXPECT_LE(ulp_distance(got[i], ref[i]), 4) << x[i];
      }
    }
  }
}

// The fused rows of the lattice passes, on rows of every length modulo 8 (so
// the padded tail runs), with accumulating outputs that already hold values.
TEST(VectorMath, FusedRowsMatchTheScalarPath) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t len : {1u, 3u, 7u, 8u, 13u, 256u, 261u}) {
    std::vector<double> x(len), base_sum(len), rate(len), d0(len), d1(len), d2(len), factor(len);
    for (std::size_t k = 0; k < len; ++k) {
      x[k] = -14.0 + 28.0 * static_cast<double>(k) / std::max<std::size_t>(len - 1, 1);
      base_sum[k] = -30.0 * std::fabs(normal(rng));
      rate[k] = normal(rng);
      d0[k] = -2.0 * std::fabs(normal(rng));
      d1[k] = 400.0 * std::fabs(normal(rng));  // some terms fall below the cut-off
      d2[k] = normal(rng);
      factor[k] = std::fabs(normal(rng));
    }
    struct rows {
      std::vector<double> ls, ld, sum, g, lam, ws, ps, ed, sa;
    };
    const auto run = [&](vec::isa level) {
      rows r;
      const std::size_t n = x.size();
      r.ls.resize(n), r.ld.resize(n), r.g.resize(n), r.lam.resize(n), r.ed.resize(n);
      r.sum = base_sum, r.ws = base_sum, r.ps = d0;
      on(level, [&] {
        vec::normal_terms(x.data(), n, 0.7, 1.0 / 1.3, std::log(1.3) + ln_sqrt_two_pi, r.ls.data(),
                          r.ld.data(), r.sum.data());
        // The win integrand exp((ld + sum) - ls), as the Jacobian pass forms it.
        const double* own[1] = {r.ls.data()};
        vec::exp_difference_terms(r.ld.data(), r.sum.data(), own, 1, nullptr, n, r.g.data());
        vec::hazard_terms(r.ld.data(), r.ls.data(), n, r.lam.data(), -0.4, r.ws.data(), r.ps.data());
        const double* diffs[3] = {d0.data(), d1.data(), d2.data()};
        vec::exp_difference_terms(base_sum.data(), rate.data(), diffs, 3, factor.data(), n, r.ed.data());
        r.sa = base_sum;
        vec::scaled_add(-0.3, rate.data(), r.sa.data(), n);
      });
      return r;
    };
    const rows ref = run(vec::isa::scalar);
    // An exponential of a sum of logs inherits the sum's absolute error as a
    // relative one: a few ulp of the largest log term involved.
    std::vector<double> win_scale(len), hazard_scale(len), diff_scale(len);
    for (std::size_t k = 0; k < len; ++k) {
      win_scale[k] = std::max({1.0, std::fabs(ref.ld[k]), std::fabs(ref.sum[k]), std::fabs(ref.ls[k])});
      hazard_scale[k] = std::max({1.0, std::fabs(ref.ld[k]), std::fabs(ref.ls[k])});
      diff_scale[k] = std::max({1.0, std::fabs(base_sum[k]), std::fabs(rate[k]), std::fabs(d0[k]),
                                std::fabs(d1[k]), std::fabs(d2[k])});
    }
    const std::vector<double> one(len, 1.0);
    for (vec::isa level : vector_isas()) {
      const rows got = run(level);
      const auto close = [&](const std::vector<double>& a, const std::vector<double>& b,
                             const std::vector<double>& scale, double abs_tol, const char* what) {
        for (std::size_t k = 0; k < len; ++k) {
          if (a[k] == b[k]) continue;  // infinities included
          EXPECT_NEAR(a[k], b[k], abs_tol + 8 * eps * scale[k] * std::fabs(b[k]))
              << what << " on " << vec::isa_name(level) << " len " << len << " k " << k;
        }
      };
      // Accumulated sums: the error of the new term, against its own size.
      const auto close_sum = [&](const std::vector<double>& a, const std::vector<double>& b,
                                 const std::vector<double>& start, double weight, const char* what) {
        for (std::size_t k = 0; k < len; ++k)
          EXPECT_NEAR(a[k], b[k],
                      4 * eps * (std::fabs(start[k]) + std::fabs(b[k])) +
                          8 * eps * hazard_scale[k] * std::fabs(ref.lam[k] * weight))
              << what << " on " << vec::isa_name(level) << " len " << len << " k " << k;
      };
      close(got.ls, ref.ls, one, 4 * eps, "ls");
      close(got.ld, ref.ld, one, 0, "ld");
      close(got.sum, ref.sum, one, 4 * eps, "sum_ls");
      close(got.g, ref.g, win_scale, 0, "g");
      close(got.lam, ref.lam, hazard_scale, 0, "hazard");
      close_sum(got.ws, ref.ws, base_sum, -0.4, "weighted sum");
      close_sum(got.ps, ref.ps, d0, 1.0, "plain sum");
      close(got.ed, ref.ed, diff_scale, 0, "exp of differences");
      for (std::size_t k = 0; k < len; ++k) EXPECT_EQ(got.sa[k], ref.sa[k]) << "scaled add, k " << k;
      for (std::size_t k = 0; k < len; ++k)
        if (ref.ed[k] == 0.0) {
          EXPECT_EQ(got.ed[k], 0.0);  // the same terms are cut off
        }
    }
  }
}

// Summed win terms with entrants in lanes: every count of entrants and points
// around the lane widths, tabulated or recomputed log densities, and the sums
// sequential in point order (compared with the scalar path's sums of the
// same rows of terms).
TEST(VectorMath, WinSumsMatchTheScalarPath) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t entrants : {1u, 3u, 8u, 11u, 17u}) {
    for (std::size_t len : {1u, 5u, 8u, 29u, 256u}) {
      const std::size_t stride = len + 3;
      std::vector<double> x(len), S(len), LS(entrants * stride), LD(entrants * stride), rate(entrants * stride);
      std::vector<double> loc(entrants), inv(entrants), lnc(entrants);
      for (std::size_t k = 0; k < len; ++k) x[k] = -9.0 + 18.0 * static_cast<double>(k) / std::max<std::size_t>(len, 2);
      for (std::size_t j = 0; j < entrants; ++j) {
        loc[j] = 0.5 * normal(rng);
        inv[j] = 1.0 / (0.7 + 0.5 * std::fabs(normal(rng)));
        lnc[j] = -std::log(inv[j]) + ln_sqrt_two_pi;
        on(vec::isa::scalar, [&] {
          vec::normal_terms(x.data(), len, loc[j], inv[j], lnc[j], &LS[j * stride], &LD[j * stride], nullptr);
        });
        for (std::size_t k = 0; k < len; ++k) rate[j * stride + k] = normal(rng);
      }
      for (std::size_t k = 0; k < len; ++k) S[k] = -60.0 * std::fabs(normal(rng));  // some terms cut off
      for (bool tabulated : {false, true}) {
        const auto run = [&] {
          std::vector<double> P(entrants), Q(entrants);
          vec::win_sums(x.data(), LS.data(), tabulated ? LD.data() : nullptr, tabulated ? rate.data() : nullptr,
                        stride, S.data(), len, entrants, loc.data(), inv.data(), lnc.data(), P.data(), Q.data());
          return std::make_pair(P, Q);
        };
        const auto ref = on(vec::isa::scalar, run);
        for (vec::isa level : vector_isas()) {
          const auto got = on(level, run);
          for (std::size_t j = 0; j < entrants; ++j) {
            // a few ulp of each exponent (about 60 here) per term
            EXPECT_NEAR(got.first[j], ref.first[j], 1e-13 * ref.first[j]) << entrants << " x " << len;
            double scale = 0.0;
            for (std::size_t k = 0; k < len; ++k) scale += std::fabs(x[k]) * inv[j] * inv[j] + std::fabs(rate[j * stride + k]);
            EXPECT_NEAR(got.second[j], ref.second[j], 1e-13 * ref.first[j] * scale) << entrants << " x " << len;
          }
        }
      }
    }
  }
}

TEST(VectorMath, FamilyRowsMatchThePointForms) {
  struct family_case {
    std::uint32_t id;
    std::vector<double> params;
  };
  const std::vector<family_case> cases = {
      {0, {}}, {1, {}}, {2, {}}, {3, {}}, {7, {0.5, 0.2, 1.1}}, {7, {3.0, -1.0, 4.0}},
      {8, {0.3, 2.0, 1.5, 0.1, 1.3}}};
  // An entrant at 0.3 with scale 1.2, on points x: z = (x - 0.3) / 1.2 as the
  // pass forms it, the log density less ln 1.2, the log survival added to a sum.
  const double loc = 0.3, inv = 1.0 / 1.2, log_sd = std::log(1.2);
  const std::vector<double> x = with_specials(span(-72.0, 72.0, 12001), {-6.9, 0.3, 28.86, 44.7});
  for (const family_case& c : cases) {
    const base_family fam = make_base_family(c.id, c.params);
    for (vec::isa level : vector_isas()) {
      std::vector<double> ls(x.size()), ld(x.size()), sc(x.size()), sum(x.size(), -2.5);
      bool handled = false;
      on(level, [&] {
        handled = vec::family_terms(c.id, fam.p.data(), x.data(), x.size(), loc, inv, log_sd, ls.data(),
                                    ld.data(), sc.data(), sum.data());
      });
      ASSERT_TRUE(handled) << c.id;
      for (std::size_t k = 0; k < x.size(); ++k) {
        const double z = (x[k] - loc) * inv;
        family_point p = evaluate_family(fam, z);
        p.log_density = p.log_density - log_sd;
        const auto near = [&](double got, double want, const char* what) {
          if (std::isnan(want) || std::isinf(want)) {
            EXPECT_EQ(ulp_distance(got, want), 0) << what << " family " << c.id << " z " << z;
            return;
          }
          EXPECT_NEAR(got, want, 8 * eps * std::max(1.0, std::fabs(want)))
              << what << " family " << c.id << " on " << vec::isa_name(level) << " z " << z;
        };
        near(ls[k], p.log_survival, "log survival");
        near(ld[k], p.log_density, "log density");
        near(sc[k], p.score, "score");
        near(sum[k], p.log_survival + -2.5, "log-survival sum");
      }
    }
  }
  // The special-function families have no row form: the caller goes point by point.
  double out[4] = {};
  const double zero = 0.0, params[6] = {2.0, 1.0, 0, 0, 0, 0};
  for (std::uint32_t id : {4u, 5u, 6u, 9u})
    EXPECT_FALSE(vec::family_terms(id, params, &zero, 1, 0.0, 1.0, 0.0, out, out + 1, out + 2, out + 3)) << id;
}

TEST(VectorMath, FlooredLogCdfRows) {
  const std::vector<double> x = with_specials(span(-60.0, 60.0, 4001), {6.0, -37.0});
  const auto run = [&] {
    std::vector<double> z(x.size()), l(x.size());
    vec::log_cdf_terms(x.data(), x.size(), 0.3, 1.0 / 1.1, -690.7755278982137, z.data(), l.data());
    return std::make_pair(z, l);
  };
  const auto ref = on(vec::isa::scalar, run);
  for (std::size_t k = 0; k < x.size(); ++k)
    if (!std::isnan(ref.second[k])) {
      EXPECT_GE(ref.second[k], -690.7755278982137);
    }
  for (vec::isa level : vector_isas()) {
    const auto got = on(level, run);
    for (std::size_t k = 0; k < x.size(); ++k)  // z is plain arithmetic: the same bits
      EXPECT_EQ(ulp_distance(got.first[k], ref.first[k]), 0) << vec::isa_name(level) << " at " << x[k];
    expect_log_probabilities_close(got.second, ref.second, ref.first, vec::isa_name(level));
  }
}

TEST(VectorMath, RowSumsAreSequentialInIndexOrder) {
  // Values whose sum depends on the order of addition: any regrouping shows.
  const std::size_t rows = 19, len = 37;
  std::vector<double> data(rows * 40);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double& v : data) v = u(rng) * std::pow(10.0, 16.0 * u(rng));
  std::vector<double> out(rows), more(rows);
  vec::row_sums(data.data(), 40, rows, len, out.data());
  for (std::size_t r = 0; r < rows; ++r) more[r] = 1e3 * static_cast<double>(r);
  vec::add_row_sums(data.data(), 40, rows, len, more.data());  // continuing from a start
  for (std::size_t r = 0; r < rows; ++r) {
    double s = 0.0, t = 1e3 * static_cast<double>(r);
    for (std::size_t k = 0; k < len; ++k) s = s + data[r * 40 + k], t = t + data[r * 40 + k];
    EXPECT_EQ(out[r], s) << r;
    EXPECT_EQ(more[r], t) << r;
  }
}
