// Runs one job (a kernel invocation) in the right pool for this process: the
// shared pool normally, a private pool in a child forked after this process
// already used the shared pool (whose threads the child did not inherit).
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "pool/pool.hpp"

namespace podium {

// Records the owner process on the first call; true when this process may use
// the shared pool (it is the owner, or the first caller).
bool owns_shared_pool();

// Runs job(context) on a freshly built private pool, then drops that pool.
void run_in_private_pool(void (*job)(void*), void* context);

template <class Job>
auto process_pool(Job&& job) -> std::invoke_result_t<Job&> {
  using result_t = std::invoke_result_t<Job&>;
  if (owns_shared_pool()) return job();
  if constexpr (std::is_void_v<result_t>) {
    run_in_private_pool([](void* c) { (*static_cast<std::remove_reference_t<Job>*>(c))(); },
                        static_cast<void*>(&job));
  } else {
    struct slot_t {
      std::remove_reference_t<Job>* job;
      std::optional<result_t> result;
    } slot{&job, std::nullopt};
    run_in_private_pool([](void* c) {
      auto* s = static_cast<slot_t*>(c);
      s->result.emplace((*s->job)());
    }, static_cast<void*>(&slot));
    return std::move(*slot.result);
  }
}

}  // namespace podium
