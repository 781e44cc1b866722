// The one way a kernel aborts: an internal_failure carrying a message, the
// thread it happened on and the source position, turned into a Python
// exception by the module frame.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace podium {

class internal_failure : public std::runtime_error {
 public:
  internal_failure(const std::string& message, std::source_location where, std::string thread)
      : std::runtime_error(message), where_(where), thread_(std::move(thread)) {}

  const std::source_location& where() const noexcept { return where_; }
  const std::string& thread() const noexcept { return thread_; }

 private:
  std::source_location where_;
  std::string thread_;
};

// A short label for the calling thread ("calling thread", "worker 2"), used in
// the diagnostic written when a failure surfaces.
std::string current_thread_label();

[[noreturn]] void fail(const std::string& message,
                       std::source_location where = std::source_location::current());

}  // namespace podium
