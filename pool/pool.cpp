// The worker pool: a queue of batches of indexed tasks served by sleeping
// worker threads. A thread that issues a parallel operation from inside a
// pool helps run its own batch, so nested operations cannot deadlock; a thread
// from outside (the Python caller) only waits. A child forked after the shared
// pool was built inherits its queue and mutex but none of its threads: there,
// each operation from outside runs on a private pool instead.
#include "pool/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "pool/failure.hpp"

namespace podium {

struct batch {
  batch(void (*t)(void*, std::size_t), void* c, std::size_t n) : task(t), context(c), count(n) {}
  void (*task)(void*, std::size_t);
  void* context;
  std::size_t count;
  std::size_t next = 0;  // guarded by the pool's mutex
  // Raised under the pool's mutex; read without it only by the submitter's
  // short spin. The submitter frees the batch once it reaches count.
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the task that set `failed`
};

class worker_pool {
 public:
  explicit worker_pool(std::size_t threads) : threads_(threads) {}

  std::size_t threads() const { return threads_; }

  // Claims one task of `only` (or of the front batch when `only` is null).
  // Returns false when there is nothing to claim.
  bool claim(batch* only, batch*& b, std::size_t& index);

  void submit(batch& b);
  void execute(batch& b, std::size_t index);
  void run_batch(batch& b, bool help);
  void worker_loop(std::size_t id);
  void stop();

  std::mutex mutex;
  std::condition_variable wake;      // work queued, or stopping
  std::condition_variable finished;  // some batch completed
  std::list<batch*> queue;
  bool stopping = false;
  // Whether the queue holds work: a hint read without the mutex by the
  // spinning threads, exact under it.
  std::atomic<bool> has_work{false};

 private:
  std::size_t threads_;
};

namespace {

thread_local worker_pool* this_thread_pool = nullptr;
thread_local std::size_t this_thread_worker = 0;

// Settings read by capture_thread_settings(): the count they give, 0 for none.
thread_local std::optional<std::size_t> captured_setting;

// The shared pool and the process that built it. Built on first use and never
// freed: its threads sleep until the process ends. A failed build leaves
// nothing behind, so a later call tries again.
struct shared_record {
  std::shared_ptr<worker_pool> pool;
  pid_t builder;
};
std::mutex shared_mutex;
std::atomic<shared_record*> shared{nullptr};

// The shared pool, or null when it belongs to the parent of this (forked)
// process: then neither it nor its mutex may be touched, since a parent
// thread may have held that mutex at the moment of the fork.
worker_pool* shared_pool_of_this_process() {
  shared_record* record = shared.load(std::memory_order_acquire);
  if (!record) {
    std::lock_guard<std::mutex> lock(shared_mutex);
    record = shared.load(std::memory_order_relaxed);
    if (!record) {
      record = new shared_record{build_pool(), ::getpid()};
      shared.store(record, std::memory_order_release);
    }
  }
  return record->builder == ::getpid() ? record->pool.get() : nullptr;
}

// Count of thread-count settings from the environment: 0 when they give none.
std::size_t thread_count_setting() {
  std::size_t n = 0;
  if (parse_thread_count(std::getenv("PLACINGS_NUM_THREADS"), n)) return n;  // 0: the default
  if (parse_thread_count(std::getenv("OMP_NUM_THREADS"), n) && n >= 1) return n;
  return 0;
}

// Spins while waiting() holds, for at most about 50 microseconds, yielding
// the processor now and then to a thread with work.
template <class Waiting>
void spin_while(Waiting waiting) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  for (unsigned round = 1; waiting(); ++round) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (round % 64 == 0) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::yield();
    }
  }
}

}  // namespace

bool worker_pool::claim(batch* only, batch*& b, std::size_t& index) {
  auto it = queue.begin();
  if (only) {
    while (it != queue.end() && *it != only) ++it;
  }
  if (it == queue.end()) return false;
  b = *it;
  index = b->next++;
  if (b->next >= b->count) {
    queue.erase(it);
    has_work.store(!queue.empty(), std::memory_order_relaxed);
  }
  return true;
}

// Runs one task. The completion count is raised under the pool's mutex, and
// only the pool's condition variable is touched after it: the batch lives on
// the submitter's stack and may be gone as soon as the count is complete.
void worker_pool::execute(batch& b, std::size_t index) {
  if (!b.failed.load(std::memory_order_acquire)) {
    try {
      b.task(b.context, index);
    } catch (...) {
      bool expected = false;
      if (b.failed.compare_exchange_strong(expected, true)) b.error = std::current_exception();
    }
  }
  bool last;
  {
    std::lock_guard<std::mutex> lock(mutex);
    last = b.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == b.count;
  }
  if (last) finished.notify_all();
}

void worker_pool::submit(batch& b) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(&b);
    has_work.store(true, std::memory_order_release);
  }
  if (b.count == 1) wake.notify_one(); else wake.notify_all();
}

void worker_pool::run_batch(batch& b, bool help) {
  submit(b);
  if (help) {
    for (;;) {
      batch* claimed;
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!claim(&b, claimed, index)) break;
      }
      execute(*claimed, index);
    }
  }
  // Most batches of a kernel are short and follow each other closely: waiting
  // a moment before sleeping saves the wake-up, which in a virtual machine
  // can cost more than a batch.
  spin_while([&] { return b.finished.load(std::memory_order_acquire) != b.count; });
  {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return b.finished.load(std::memory_order_relaxed) == b.count; });
  }
  if (b.error) std::rethrow_exception(b.error);
}

void worker_pool::worker_loop(std::size_t id) {
  this_thread_pool = this;
  this_thread_worker = id;
  for (;;) {
    batch* claimed;
    std::size_t index;
    spin_while([&] { return !has_work.load(std::memory_order_acquire); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (!claim(nullptr, claimed, index)) return;  // stopping and idle
    }
    execute(*claimed, index);
  }
}

void worker_pool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
}

bool parse_thread_count(const char* text, std::size_t& value) {
  if (!text) return false;
  if (*text == '+') ++text;
  const char* end = text + std::strlen(text);
  if (text == end || *text < '0' || *text > '9') return false;
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end;
}

void capture_thread_settings() { captured_setting = thread_count_setting(); }

std::size_t default_thread_count() {
  const std::size_t n = captured_setting ? *captured_setting : thread_count_setting();
  if (n >= 1) return n;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::shared_ptr<worker_pool> build_pool(std::size_t threads) {
  // Workers keep the pool alive through their own reference; the owner's
  // reference going away only tells them to stop.
  auto pool = std::make_shared<worker_pool>(threads);
  std::size_t started = 0;
  try {
    for (; started < threads; ++started) {
      std::thread([pool, started] { pool->worker_loop(started); }).detach();
    }
  } catch (const std::system_error& e) {
    pool->stop();
    fail(std::string("could not start worker threads: ") + e.what());
  }
  return std::shared_ptr<worker_pool>(pool.get(), [pool](worker_pool*) mutable {
    pool->stop();
    pool.reset();
  });
}

void run_in_pool(worker_pool& pool, void (*job)(void*), void* context) {
  struct job_t {
    void (*job)(void*);
    void* context;
  } j{job, context};
  batch b{[](void* c, std::size_t) {
            auto* jj = static_cast<job_t*>(c);
            jj->job(jj->context);
          },
          &j, 1};
  pool.run_batch(b, this_thread_pool == &pool);
}

std::size_t current_thread_count() {
  if (this_thread_pool) return this_thread_pool->threads();
  if (worker_pool* pool = shared_pool_of_this_process()) return pool->threads();
  return default_thread_count();  // what the private pool of each operation gets
}

std::string current_thread_label() {
  if (!this_thread_pool) return "calling thread";
  return "worker " + std::to_string(this_thread_worker) + " of " +
         std::to_string(this_thread_pool->threads());
}

namespace detail {

void run_indexed(std::size_t count, void (*task)(void*, std::size_t), void* context) {
  if (count == 0) return;
  batch b{task, context, count};
  if (this_thread_pool) return this_thread_pool->run_batch(b, true);
  if (worker_pool* pool = shared_pool_of_this_process()) return pool->run_batch(b, false);
  // A forked child: this operation gets a private pool, dropped afterwards
  // without waiting for its workers to exit.
  auto pool = build_pool();
  pool->run_batch(b, false);
}

std::size_t piece_count(std::size_t n) {
  if (n <= 1) return n;
  const std::size_t threads = current_thread_count();
  if (threads <= 1) return 1;
  const std::size_t wanted = 4 * threads;
  return n < wanted ? n : wanted;
}

}  // namespace detail

}  // namespace podium
