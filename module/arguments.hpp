// Argument binding and conversion for the entry points: positional and
// keyword binding with the interpreter's messages, then one conversion per
// parameter kind into owned, contiguous values.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "lattice/factor_model.hpp"
#include "module/numpy_bridge.hpp"
#include "module/python.hpp"

namespace placings {

enum class kind {
  a1,   // 1-D float64 ndarray
  a2,   // 2-D float64 ndarray
  i1,   // 1-D int64 ndarray
  seq,  // any sequence but str, items read as floats
  u64,  // unsigned 64-bit integer (bool accepted, float refused)
  u32,  // unsigned 32-bit integer
  f64,  // float
  text  // str
};

inline constexpr double absent = std::numeric_limits<double>::quiet_NaN();

struct parameter {
  const char* name;
  kind type;
  bool required = true;
  std::uint64_t u_default = 0;
  double f_default = absent;
  const char* t_default = "";
};

constexpr parameter required(const char* name, kind type) { return {name, type}; }
constexpr parameter optional_u(const char* name, std::uint64_t value, kind type = kind::u64) {
  return {name, type, false, value};
}
constexpr parameter optional_f(const char* name, double value = absent) {
  return {name, kind::f64, false, 0, value};
}
constexpr parameter optional_t(const char* name, const char* value) {
  return {name, kind::text, false, 0, absent, value};
}

// One converted argument; only the member of its kind is used.
struct value {
  float_table table;                  // a1 (cols = 1), a2, seq (cols = 1)
  std::vector<std::int64_t> integers;  // i1
  std::uint64_t u = 0;                 // u64, u32
  double f = 0;                        // f64
  std::string text;                    // text
};

class arguments {
 public:
  // Binds and converts in parameter order; on the first failure a Python
  // exception is set and python_error is thrown.
  arguments(const char* function, std::span<const parameter> params, PyObject* args, PyObject* kwargs);

  std::span<const double> vector(std::size_t i) const { return values_[i].table.values; }
  podium::matrix_view matrix(std::size_t i) const {
    const auto& t = values_[i].table;
    return {t.values.data(), t.rows, t.cols};
  }
  std::span<const std::int64_t> integers(std::size_t i) const { return values_[i].integers; }
  std::uint64_t u64(std::size_t i) const { return values_[i].u; }
  std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(values_[i].u); }
  double f64(std::size_t i) const { return values_[i].f; }
  const std::string& text(std::size_t i) const { return values_[i].text; }

  // mu, v, d, f, w at positions first .. first + 4.
  podium::factor_field factor_field(std::size_t first = 0) const {
    return {vector(first), matrix(first + 1), vector(first + 2), matrix(first + 3), vector(first + 4)};
  }

 private:
  std::vector<value> values_;
};

}  // namespace placings
