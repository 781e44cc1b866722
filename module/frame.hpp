// The three steps every entry point takes: bind and convert under the lock,
// run the kernel with the lock released (in the right pool for the process),
// build the result under the lock.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "module/arguments.hpp"
#include "module/errors.hpp"
#include "module/numpy_bridge.hpp"
#include "module/python.hpp"
#include "pool/failure.hpp"
#include "pool/process_pool.hpp"

namespace placings {

// The runtime hands a handler of abi::__forced_unwind a null object: the
// unwind is not a C++ exception. The handlers below only rethrow it, but the
// undefined-behaviour sanitizer's null check reports the binding of the
// reference, so the two functions that hold such a handler go without that
// sanitizer (on templates g++ honours only the whole group, not "null"). The
// functions they call keep their checks.
#define PLACINGS_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))

// Runs job() without the interpreter lock; a failure is rethrown after the
// lock is taken back. When the interpreter is shutting down, taking the lock
// back ends this thread with a forced unwind instead: nothing on the way out
// may hold a Python reference across this call or swallow that unwind.
template <class Job>
PLACINGS_CATCHES_FORCED_UNWIND
auto run_kernel(Job&& job) -> std::invoke_result_t<Job&> {
  using result_t = std::invoke_result_t<Job&>;
  std::optional<result_t> result;
  std::exception_ptr failure;
  podium::capture_thread_settings();  // the environment is read only under the lock
  PyThreadState* state = PyEval_SaveThread();
  try {
    result.emplace(podium::process_pool(job));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The body of a C entry point: nothing escapes but NULL with an exception set,
// except the forced unwind of a thread that the interpreter ends at shutdown
// (it must reach the thread's start routine, so this is not noexcept; catching
// it would also mean touching Python without the lock).
template <class Body>
PLACINGS_CATCHES_FORCED_UNWIND
PyObject* entry(const char* name, std::span<const parameter> params, PyObject* args, PyObject* kwargs,
                Body&& body) {
  try {
    arguments a(name, params, args, kwargs);
    return body(a);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// Result objects; a failed allocation is an internal failure.
inline PyObject* checked(PyObject* obj) {
  if (!obj) {
    PyErr_Clear();
    podium::fail("could not allocate a result object");
  }
  return obj;
}
inline PyObject* real(double x) { return checked(PyFloat_FromDouble(x)); }

// A tuple of owned items. Callers pass ref temporaries built in the call
// expression, so a failure part way releases the ones already made.
template <class... Items>
PyObject* tuple_of(Items&&... items) {
  ref t(checked(PyTuple_New(sizeof...(Items))));
  Py_ssize_t i = 0;
  (PyTuple_SetItem(t.get(), i++, items.release()), ...);
  return t.release();
}

}  // namespace placings
