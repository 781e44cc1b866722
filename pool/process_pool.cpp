// The per-process rule: the first process to call owns the shared pool; a
// child forked from it inherited the pool's bookkeeping but not its threads,
// so each of its calls runs on a private pool built for that call.
#include "pool/process_pool.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>

#include "pool/failure.hpp"

namespace podium {

namespace {
std::atomic<std::uint32_t> owner_pid{0};
}

bool owns_shared_pool() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::uint32_t old = 0;
  owner_pid.compare_exchange_strong(old, pid, std::memory_order_seq_cst);
  return old == 0 || old == pid;
}

void run_in_private_pool(void (*job)(void*), void* context) {
  std::shared_ptr<worker_pool> pool;
  try {
    pool = build_pool();
  } catch (const std::exception& e) {
    fail(std::string("could not build the worker pool for a forked child: ") + e.what());
  }
  run_in_pool(*pool, job, context);  // dropping `pool` tells its workers to stop
}

}  // namespace podium
