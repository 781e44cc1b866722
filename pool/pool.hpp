// Fork-join worker pool: one shared pool per process, private pools for forked
// children, and the few parallel operations the kernels use. Failures thrown
// on any worker are carried back to the thread that waits for the operation.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace podium {

class worker_pool;

// Thread count of a pool built with default settings: PLACINGS_NUM_THREADS,
// then OMP_NUM_THREADS, then the CPUs in the process's affinity mask, then 1.
// The settings are those captured on this thread, if any, else the
// environment as it is now.
std::size_t default_thread_count();

// Reads the thread-count settings now and keeps them for the pools that this
// thread builds later. The Python frame calls it while it holds the
// interpreter lock, since another Python thread may change the environment
// whenever the lock is free, and the C library's environment is not safe to
// read during a change.
void capture_thread_settings();

// Parses a thread-count setting: an unsigned decimal integer with an optional
// leading '+'. Returns false for anything else (empty, sign '-', junk, overflow).
bool parse_thread_count(const char* text, std::size_t& value);

// Builds a pool with default settings; throws internal_failure when threads
// cannot be started. Dropping the last reference tells the workers to stop;
// nobody waits for them to exit.
std::shared_ptr<worker_pool> build_pool(std::size_t threads = default_thread_count());

// Runs job() on a worker of `pool` and blocks until it has finished; a
// failure inside the job is rethrown here.
void run_in_pool(worker_pool& pool, void (*job)(void*), void* context);

// Thread count of the pool that parallel operations issued from this thread go
// to: the pool this thread works for, else the shared pool (built on demand),
// else, in a child forked after the shared pool was built, the private pool
// that each operation gets there.
std::size_t current_thread_count();

namespace detail {
// The primitive under every parallel operation: task(context, i) for every i
// in [0, count), on the current pool, blocking until all have run. After the
// first failure the remaining tasks are skipped and the failure is rethrown.
void run_indexed(std::size_t count, void (*task)(void*, std::size_t), void* context);

template <class F>
void run_indexed(std::size_t count, F&& f) {
  auto trampoline = [](void* c, std::size_t i) { (*static_cast<std::remove_reference_t<F>*>(c))(i); };
  run_indexed(count, +trampoline, static_cast<void*>(&f));
}

// Pieces for a range of n indices: at least as many as workers (a few more,
// so that uneven pieces balance), never more than n.
std::size_t piece_count(std::size_t n);
}  // namespace detail

// Parallel loop over [0, n) with a reduction. `body(begin, end, acc)` folds a
// contiguous piece, in increasing index order, into an accumulator made by
// `make()`; `combine(left, right)` adds the right neighbour into the left.
// Pieces are combined pairwise in index order, so for a given thread count
// the result does not depend on scheduling.
template <class Make, class Body, class Combine>
auto parallel_reduce(std::size_t n, Make make, Body body, Combine combine) -> decltype(make()) {
  using acc_t = decltype(make());
  const std::size_t pieces = detail::piece_count(n);
  if (pieces <= 1) {
    acc_t acc = make();
    if (n > 0) body(std::size_t{0}, n, acc);
    return acc;
  }
  std::vector<acc_t> accs(pieces);
  detail::run_indexed(pieces, [&](std::size_t p) {
    const std::size_t begin = n * p / pieces, end = n * (p + 1) / pieces;
    acc_t acc = make();
    body(begin, end, acc);
    accs[p] = std::move(acc);
  });
  for (std::size_t stride = 1; stride < pieces; stride *= 2)
    for (std::size_t left = 0; left + stride < pieces; left += 2 * stride)
      combine(accs[left], accs[left + stride]);
  return std::move(accs[0]);
}

// Parallel loop over [0, n) in contiguous pieces (as many as parallel_reduce
// makes): body(begin, end) once per piece, so a piece can size its scratch
// once for all its indices.
template <class Body>
void parallel_pieces(std::size_t n, Body body) {
  const std::size_t pieces = detail::piece_count(n);
  if (pieces <= 1) {
    if (n > 0) body(std::size_t{0}, n);
    return;
  }
  detail::run_indexed(pieces, [&](std::size_t p) { body(n * p / pieces, n * (p + 1) / pieces); });
}

// Parallel indexed map collected in index order: out[i] = fn(i).
template <class F>
auto parallel_map(std::size_t n, F fn) -> std::vector<decltype(fn(std::size_t{}))> {
  using value_t = decltype(fn(std::size_t{}));
  std::vector<value_t> out(n);
  const std::size_t pieces = detail::piece_count(n);
  detail::run_indexed(pieces, [&](std::size_t p) {
    for (std::size_t i = n * p / pieces, end = n * (p + 1) / pieces; i < end; ++i) out[i] = fn(i);
  });
  return out;
}

// Parallel iteration over disjoint chunks of `chunk` elements (the last may be
// shorter): fn(chunk_index, span_of_chunk).
template <class T, class F>
void parallel_chunks(std::span<T> data, std::size_t chunk, F fn) {
  if (chunk == 0 || data.empty()) return;
  const std::size_t chunks = (data.size() + chunk - 1) / chunk;
  detail::run_indexed(chunks, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    fn(c, data.subspan(begin, std::min(chunk, data.size() - begin)));
  });
}

// Runs a() and b() in parallel and waits for both.
template <class A, class B>
void join(A&& a, B&& b) {
  detail::run_indexed(2, [&](std::size_t i) {
    if (i == 0) a(); else b();
  });
}

}  // namespace podium
