// Worker pool: thread-count rule, parallel operations, failures carried back.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "factor/forward.hpp"
#include "pool/failure.hpp"
#include "pool/pool.hpp"
#include "pool/process_pool.hpp"

using namespace podium;

TEST(ThreadCount, ParsesUnsignedDecimalWithOptionalPlus) {
  struct { const char* text; bool ok; std::size_t value; } cases[] = {
      {"4", true, 4}, {"+3", true, 3}, {"0", true, 0}, {"", false, 0}, {"-2", false, 0},
      {"2x", false, 0}, {" 2", false, 0}, {"+", false, 0}, {"++1", false, 0},
      {"99999999999999999999999", false, 0}};
  for (const auto& c : cases) {
    std::size_t v = 0;
    EXPECT_EQ(parse_thread_count(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  std::size_t v = 0;
  EXPECT_FALSE(parse_thread_count(nullptr, v));
}

TEST(ThreadCount, EnvironmentRule) {
  const std::size_t cpus = [] {
    unsetenv("PLACINGS_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
    return default_thread_count();
  }();
  EXPECT_GE(cpus, 1u);
  struct { const char* ours; const char* omp; std::size_t expected; } cases[] = {
      {"3", "5", 3}, {"+2", nullptr, 2}, {"0", "5", cpus},  // 0 means the default, not OMP
      {"junk", "5", 5}, {nullptr, "7", 7}, {nullptr, "0", cpus}, {nullptr, "x", cpus}};
  for (const auto& c : cases) {
    if (c.ours) setenv("PLACINGS_NUM_THREADS", c.ours, 1); else unsetenv("PLACINGS_NUM_THREADS");
    if (c.omp) setenv("OMP_NUM_THREADS", c.omp, 1); else unsetenv("OMP_NUM_THREADS");
    EXPECT_EQ(default_thread_count(), c.expected) << (c.ours ? c.ours : "-") << " " << (c.omp ? c.omp : "-");
  }
  unsetenv("PLACINGS_NUM_THREADS");
  unsetenv("OMP_NUM_THREADS");
}

// Settings captured on a thread (as the Python frame does under the lock)
// hold for that thread's pool builds, whatever the environment says later;
// other threads still read the environment.
TEST(ThreadCount, CapturedSettingsHoldForTheCapturingThread) {
  std::size_t captured = 0, later_elsewhere = 0;
  std::thread([&] {
    setenv("PLACINGS_NUM_THREADS", "3", 1);
    capture_thread_settings();
    setenv("PLACINGS_NUM_THREADS", "5", 1);
    captured = default_thread_count();
    std::thread([&] { later_elsewhere = default_thread_count(); }).join();
  }).join();
  unsetenv("PLACINGS_NUM_THREADS");
  EXPECT_EQ(captured, 3u);
  EXPECT_EQ(later_elsewhere, 5u);
}

TEST(Pool, ReduceMapChunksJoin) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    auto sum = parallel_reduce(
        n, [] { return std::size_t{0}; },
        [](std::size_t b, std::size_t e, std::size_t& acc) {
          for (std::size_t i = b; i < e; ++i) acc += i;
        },
        [](std::size_t& l, std::size_t& r) { l += r; });
    EXPECT_EQ(sum, n == 0 ? 0 : n * (n - 1) / 2) << n;
    auto sq = parallel_map(n, [](std::size_t i) { return i * i; });
    ASSERT_EQ(sq.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(sq[i], i * i);
  }
  std::vector<int> data(103, 0);
  parallel_chunks(std::span<int>(data), 10, [](std::size_t c, std::span<int> part) {
    for (int& x : part) x = static_cast<int>(c);
  });
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], static_cast<int>(i / 10));
  int a = 0, b = 0;
  join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
}

TEST(Pool, NestedOperationsComplete) {
  auto outer = parallel_map(8, [](std::size_t i) {
    auto inner = parallel_map(50, [i](std::size_t j) { return i * j; });
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(outer[i], i * 1225);
}

TEST(Pool, FailureOnWorkerReachesCallerAndPoolStaysUsable) {
  for (int round = 0; round < 3; ++round) {
    try {
      parallel_map(100, [](std::size_t i) -> int {
        if (i == 37) fail("node 37 broke");
        return 0;
      });
      FAIL() << "expected a failure";
    } catch (const internal_failure& e) {
      EXPECT_STREQ(e.what(), "node 37 broke");
      EXPECT_NE(e.thread().find("worker"), std::string::npos);
      EXPECT_GT(e.where().line(), 0u);
    }
    // Other exception types are carried as they are.
    EXPECT_THROW(join([] { throw std::runtime_error("x"); }, [] {}), std::runtime_error);
    auto ok = parallel_map(10, [](std::size_t i) { return i; });
    EXPECT_EQ(ok[9], 9u);
  }
}

TEST(Pool, ConcurrentCallersShareThePool) {
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto v = parallel_map(64, [](std::size_t i) { return i; });
        if (v[63] == 63) ++good;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 200);
}

TEST(Pool, PrivatePoolRunsJobOnItsWorkers) {
  auto pool = build_pool(2);
  struct ctx_t { std::string label; std::size_t threads; std::size_t sum; } ctx{};
  run_in_pool(*pool, [](void* c) {
    auto* x = static_cast<ctx_t*>(c);
    x->label = current_thread_label();
    x->threads = current_thread_count();
    auto v = parallel_map(100, [](std::size_t i) { return i; });
    x->sum = std::accumulate(v.begin(), v.end(), std::size_t{0});
  }, &ctx);
  EXPECT_NE(ctx.label.find("worker"), std::string::npos);
  EXPECT_EQ(ctx.threads, 2u);
  EXPECT_EQ(ctx.sum, 4950u);
}

// A child forked after the parent used the shared pool has none of its
// threads; process_pool must give it a private pool and complete.
TEST(ProcessPool, ForkedChildCompletes) {
  auto first = process_pool([] { return parallel_map(16, [](std::size_t i) { return i; })[15]; });
  EXPECT_EQ(first, 15u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang ends the child instead of the suite
    std::size_t total = 0;
    for (int k = 0; k < 3; ++k)
      total += process_pool([] {
        auto v = parallel_map(1000, [](std::size_t i) { return i; });
        return std::accumulate(v.begin(), v.end(), std::size_t{0});
      });
    _exit(total == 3 * 499500 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A kernel called straight from C++ (no process_pool) in a child forked after
// the parent built the shared pool: the inherited pool has no threads, so its
// parallel operations must run on private pools instead of waiting forever.
TEST(ProcessPool, ForkedChildCallingAKernelDirectlyCompletes) {
  const std::vector<double> mu = {-0.2, 0.1, 0.3}, v = {0.3, -0.1, 0.2}, d = {1.0, 0.8, 1.2};
  const std::vector<double> f = {-1.0, -0.3, 0.3, 1.0}, w = {0.2, 0.3, 0.3, 0.2};
  const factor_field field{mu, {v.data(), 3, 1}, d, {f.data(), 4, 1}, w};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const forward_result parent = forward_kernel(field, 301, nan, nan);  // builds the shared pool
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang ends the child instead of the suite
    bool same = true;
    for (int k = 0; k < 3; ++k) {
      const forward_result r = forward_kernel(field, 301, nan, nan);
      same = same && r.p == parent.p;  // the same bits for any pool
    }
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
