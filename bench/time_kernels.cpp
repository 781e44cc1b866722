// CPU time of the row functions and of the forward and separated passes at each instruction-set
// level the machine has, in one process (best of `rounds` calls; one thread).
// Usage: time_kernels [ROUNDS] [WHAT: r rows, t normal_terms, f forward, s separated] [LEVEL]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "factor/forward.hpp"
#include "factor/separated.hpp"
#include "vecmath/vector_math.hpp"

using namespace podium;

namespace {

// The process's CPU time: the passes run on the pool's worker.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class F>
double best_of(int rounds, F&& call) {
  double best = INFINITY;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpu_seconds();
    call();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

// A field as bench/common.py's random_field draws it (its own generator): q = 2.
struct random_field {
  std::vector<double> mu, v, d, f, w;
  random_field(std::size_t n, std::size_t m) {
    std::mt19937_64 gen(0);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> variance(0.6, 1.4);
    for (std::size_t i = 0; i < n; ++i) {
      mu.push_back(0.5 * normal(gen));
      v.push_back(0.3 * normal(gen));
      v.push_back(0.3 * normal(gen));
      d.push_back(variance(gen));
    }
    for (std::size_t r = 0; r < m; ++r) {
      f.push_back(normal(gen));
      f.push_back(normal(gen));
      w.push_back(1.0 / static_cast<double>(m));
    }
  }
  factor_field field() const {
    factor_field x;
    x.mu = mu;
    x.v = {v.data(), mu.size(), 2};
    x.d = d;
    x.f = {f.data(), w.size(), 2};
    x.w = w;
    return x;
  }
};

void time_rows(const char* level, int rounds) {
  constexpr std::size_t count = 512, calls = 2000;
  struct row {
    const char* name;
    double lo, hi;
    void (*fn)(const double*, double*, std::size_t);
  } rows[] = {{"log survival, z in [0, 8]", 0, 8, vec::log_survival},
              {"log survival, z in [-6, 0]", -6, 0, vec::log_survival},
              {"log survival, z in [-8, -6]", -8, -6, vec::log_survival},
              {"log survival, z in [-14, 14]", -14, 14, vec::log_survival},
              {"exp, x in [-700, 0]", -700, 0, vec::exp},
              {"erfc, x in [-5, 5]", -5, 5, vec::erfc}};
  std::vector<double> x(count), y(count);
  for (const row& r : rows) {
    for (std::size_t i = 0; i < count; ++i) x[i] = r.lo + (r.hi - r.lo) * (static_cast<double>(i) + 0.5) / count;
    const double t = best_of(rounds, [&] {
      for (std::size_t c = 0; c < calls; ++c) {
        r.fn(x.data(), y.data(), count);
        asm volatile("" ::"r"(y.data()) : "memory");
      }
    });
    std::printf("%-7s %-30s %7.3f ns per value\n", level, r.name, t / (calls * count) * 1e9);
  }
}

// The forward pass's own tabulation (normal_terms: log survival, log density, running sum) on
// rows of lattice points 0.05 sd apart, as in the forward pass, in each range of z.
void time_terms(const char* level, int rounds) {
  constexpr std::size_t count = 256, calls = 4000;
  const double ranges[][2] = {{-14, -6}, {-6, 0}, {0, 8}, {8, 20}, {-12, 2}};
  std::vector<double> x(count), ls(count), sum(count);
  for (const auto& r : ranges) {
    for (std::size_t i = 0; i < count; ++i) x[i] = r[0] + (r[1] - r[0]) * (static_cast<double>(i) + 0.5) / count;
    const double t = best_of(rounds, [&] {
      for (std::size_t c = 0; c < calls; ++c) {
        vec::normal_terms(x.data(), count, 0.0, 1.0, 0.9189385332046728, ls.data(), nullptr, sum.data());
        asm volatile("" ::"r"(ls.data()), "r"(sum.data()) : "memory");
      }
    });
    char label[64];
    std::snprintf(label, sizeof label, "normal_terms, z in [%g, %g]", r[0], r[1]);
    std::printf("%-7s %-30s %7.3f ns per value\n", level, label, t / (calls * count) * 1e9);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* what = argc > 2 ? argv[2] : "rfs";
  const char* only = argc > 3 ? argv[3] : nullptr;
  setenv("PLACINGS_NUM_THREADS", "1", 1);
  const random_field forward_field(200, 64), separated_field(2000, 32);
  for (vec::isa level : {vec::isa::scalar, vec::isa::sse2, vec::isa::avx2, vec::isa::avx512}) {
    vec::use_isa(level);
    const char* name = vec::isa_name(level);
    if (vec::active_isa() != level || (only && std::strcmp(only, name) != 0)) continue;
    if (std::strchr(what, 'r')) time_rows(name, rounds);
    if (std::strchr(what, 't')) time_terms(name, rounds);
    if (std::strchr(what, 'f')) {
      const double t = best_of(rounds, [&] { forward_kernel(forward_field.field(), 501, NAN, NAN); });
      std::printf("%-7s forward pass, n = 200, m = 64, points = 501: %8.3f ms, %6.2f ns per cell\n", name, t * 1e3,
                  t / (200.0 * 64 * 501) * 1e9);
    }
    if (std::strchr(what, 's')) {
      const double t = best_of(rounds, [&] { separated_kernel(separated_field.field(), 1501, 48, 14); });
      std::printf("%-7s separated pass, n = 2000, m = 32, points = 1501: %8.3f ms\n", name, t * 1e3);
    }
  }
  return 0;
}
