// The factor kernels on every instruction set this machine offers against the
// scalar reference path, and the same bits for any number of workers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "factor/forward.hpp"
#include "factor/forward_base.hpp"
#include "factor/jacobian_vector_product.hpp"
#include "factor/ordered_prefixes.hpp"
#include "factor/separated.hpp"
#include "vecmath/vector_math.hpp"
#include "vector_paths.hpp"
#include "pool/pool.hpp"

using namespace podium;
using test_paths::on;
using test_paths::vector_isas;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

struct random_field {
  std::vector<double> mu, v, d, f, w;
  std::size_t q;
  factor_field view() const { return {mu, {v.data(), mu.size(), q}, d, {f.data(), w.size(), q}, w}; }
};

// n entrants on q factors with m nodes; `spread` moves the locations apart so
// that long shots whose wins sit far in the tails are present too.
random_field make_field(std::size_t n, std::size_t q, std::size_t m, double spread, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.5, 1.6);
  random_field fd{{}, {}, {}, {}, {}, q};
  for (std::size_t i = 0; i < n; ++i) fd.mu.push_back(spread * z(rng));
  for (std::size_t i = 0; i < n * q; ++i) fd.v.push_back(0.3 * z(rng));
  for (std::size_t i = 0; i < n; ++i) fd.d.push_back(u(rng));
  for (std::size_t i = 0; i < m * q; ++i) fd.f.push_back(z(rng));
  for (std::size_t r = 0; r < m; ++r) fd.w.push_back(1.0 / static_cast<double>(m));
  return fd;
}


// One output of a kernel. Probabilities are sums of positive terms and are
// compared relative to themselves; slopes and Jacobian products mix signs, so
// cancellation leaves them an error relative to their largest entry.
struct output {
  std::string name;
  std::vector<double> values;
  bool signed_sum = false;
};
using outputs = std::vector<output>;

void expect_close(const outputs& got, const outputs& ref, double rel, const std::string& what,
                  double signed_rel = 0.0) {
  if (signed_rel == 0.0) signed_rel = rel;
  ASSERT_EQ(got.size(), ref.size()) << what;
  for (std::size_t o = 0; o < ref.size(); ++o) {
    const auto &a = got[o].values, &b = ref[o].values;
    ASSERT_EQ(a.size(), b.size()) << what;
    double largest = 0.0;
    for (double v : b) largest = std::max(largest, std::fabs(v));
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (a[i] == b[i]) continue;
      const double bound = ref[o].signed_sum ? signed_rel * largest : rel * std::fabs(b[i]);
      EXPECT_NEAR(a[i], b[i], std::max(bound, 1e-300)) << what << ": " << ref[o].name << "[" << i << "]";
    }
  }
}

bool operator==(const output& a, const output& b) { return a.values == b.values; }

outputs forward_outputs(const forward_result& r) {
  return {{"p", r.p}, {"slopes", r.slopes, true}, {"total", {r.total}}};
}

struct kernel_case {
  std::string name;
  std::function<outputs(const factor_field&)> run;
};

std::vector<kernel_case> kernel_cases() {
  const auto direction = [](std::size_t n, double phase) {
    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = std::sin(phase + static_cast<double>(i));
    return h;
  };
  std::vector<kernel_case> cases = {
      {"forward", [](const factor_field& f) { return forward_outputs(forward_kernel(f, 301, nan_, nan_)); }},
      {"jvp grid",
       [=](const factor_field& f) {
         return outputs{{"Jh", jacobian_vector_product_kernel(f, direction(f.entrants(), 1.0), 301, true), true}};
       }},
      {"jvp ibp",
       [=](const factor_field& f) {
         return outputs{{"Jh", jacobian_vector_product_kernel(f, direction(f.entrants(), 2.0), 301, false), true}};
       }},
      {"separated",
       [](const factor_field& f) {
         const auto r = separated_kernel(f, 301, 24, 6);
         return outputs{{"shares", r.p}, {"total", {r.total}}};
       }},
  };
  for (std::uint64_t k = 1; k <= 3; ++k)
    cases.push_back({"prefixes k=" + std::to_string(k), [k](const factor_field& f) {
                       const auto r = ordered_prefixes_kernel(f, 201, nan_, nan_, k);
                       return outputs{{"table", r.table}, {"total", {r.total}}};
                     }});
  const std::vector<std::pair<std::uint32_t, std::vector<double>>> families = {
      {0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {1.5, 0.9}}, {5, {6.0, 0.8}}, {6, {2.0, 0.1, 1.2}},
      {7, {1.5, 0.3, 1.1}}, {8, {0.3, 2.0, 1.5, 0.1, 1.3}}};
  for (const auto& [id, params] : families)
    cases.push_back({"base " + std::to_string(id), [id = id, params = params](const factor_field& f) {
                       return forward_outputs(forward_kernel_base(f, 301, nan_, nan_, id, params));
                     }});
  return cases;
}

}  // namespace

// A moderate field: every value is a sum of terms whose exponents are small,
// and the paths agree to 1e-14 relative.
TEST(KernelPaths, VectorPathsAgreeWithTheScalarPath) {
  const random_field fd = make_field(11, 2, 5, 0.4, 1);
  for (const kernel_case& c : kernel_cases()) {
    const auto ref = on(vec::isa::scalar, [&] { return c.run(fd.view()); });
    for (vec::isa level : vector_isas())
      expect_close(on(level, [&] { return c.run(fd.view()); }), ref, 1e-14,
                   c.name + " on " + vec::isa_name(level));
  }
}

// Locations several sd apart: the long shots' wins (down to 1e-70) are
// exponentials of large log sums, where an ulp of the sum is a relative error
// near 1e-14, and the paths agree to that. A long shot's slope is a sum of
// terms of both signs far larger than itself, so slopes and Jacobian products
// agree to 1e-12 of their largest entry. The separated pass is only this
// accurate on either path: far from a node pair its log survival is near
// -z^2/2, a few thousand, and the interpolation weights (of both signs)
// amplify that sum's last-bit differences.
TEST(KernelPaths, LongShotsAgreeToo) {
  for (double spread : {3.0, 8.0}) {
    const random_field fd = make_field(9, 1, 3, spread, 2);
    for (const kernel_case& c : kernel_cases()) {
      if (c.name.rfind("base", 0) == 0 && c.name != "base 0") continue;  // families: covered above
      const double rel = c.name == "separated" ? 1e-8 : 2e-14;
      const auto ref = on(vec::isa::scalar, [&] { return c.run(fd.view()); });
      for (vec::isa level : vector_isas())
        expect_close(on(level, [&] { return c.run(fd.view()); }), ref, rel,
                     c.name + " on " + vec::isa_name(level) + ", spread " + std::to_string(spread), 1e-12);
    }
  }
}

// Units of (node, block) are folded in one fixed order, so the number of
// workers changes nothing, not even the last bit; a single node still spreads
// over the workers.
TEST(KernelPaths, SameBitsForAnyNumberOfWorkers) {
  for (std::size_t m : {1u, 6u}) {
    const random_field fd = make_field(13, 2, m, 0.5, 3);
    for (const kernel_case& c : kernel_cases()) {
      const auto here = c.run(fd.view());
      for (std::size_t threads : {1u, 2u, 3u}) {
        auto pool = build_pool(threads);
        struct job_t {
          const kernel_case* c;
          factor_field field;
          outputs out;
        } job{&c, fd.view(), {}};
        run_in_pool(*pool, [](void* p) {
          auto* j = static_cast<job_t*>(p);
          j->out = j->c->run(j->field);
        }, &job);
        EXPECT_TRUE(job.out == here) << c.name << " with " << threads << " workers, m = " << m;
      }
    }
  }
}
