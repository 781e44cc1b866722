// Raising internal failures; the thread label comes from the pool.
#include "pool/failure.hpp"

namespace podium {

void fail(const std::string& message, source_location where) {
  throw internal_failure(message, where, current_thread_label());
}

}  // namespace podium
