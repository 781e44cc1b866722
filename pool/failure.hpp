// The one way a kernel aborts: an internal_failure carrying a message, the
// thread it happened on and the source position, turned into a Python
// exception by the module frame.
#pragma once

#include <cstdint>
#include <source_location>  // defines __cpp_lib_source_location when it offers the type
#include <stdexcept>
#include <string>

namespace podium {

// The source position of a failure: std::source_location where the standard
// library offers it; otherwise (a compiler without the builtin it needs, such as
// clang 14 over libstdc++) the same three fields from the older builtins, which
// also take the caller's position when used as default arguments.
#ifdef __cpp_lib_source_location
using source_location = std::source_location;
#else
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           std::uint_least32_t line = __builtin_LINE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};
#endif

class internal_failure : public std::runtime_error {
 public:
  internal_failure(const std::string& message, source_location where, std::string thread)
      : std::runtime_error(message), where_(where), thread_(std::move(thread)) {}

  const source_location& where() const noexcept { return where_; }
  const std::string& thread() const noexcept { return thread_; }

 private:
  source_location where_;
  std::string thread_;
};

// A short label for the calling thread ("calling thread", "worker 2"), used in
// the diagnostic written when a failure surfaces.
std::string current_thread_label();

[[noreturn]] void fail(const std::string& message,
                       source_location where = source_location::current());

}  // namespace podium
