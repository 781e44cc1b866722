// Python.h under the stable ABI, and a small owning reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace placings {

// Owns one strong reference.
class ref {
 public:
  ref() = default;
  explicit ref(PyObject* p) : p_(p) {}  // steals
  ref(const ref&) = delete;
  ref& operator=(const ref&) = delete;
  ref(ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ref& operator=(ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown after a Python exception has been set; the entry point returns NULL.
struct python_error {};

}  // namespace placings
