// Exception mapping for the module frame.
#include "module/errors.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "pool/failure.hpp"

namespace placings {

namespace {

// Created once per process on first use; deliberately not a module attribute,
// and derived from BaseException so that `except Exception` lets it through.
PyObject* internal_failure_type() {
  static PyObject* type = nullptr;
  if (!type) type = PyErr_NewException("placings.InternalFailure", PyExc_BaseException, nullptr);
  return type;
}

const char* base_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') name = p + 1;
  return name;
}

}  // namespace

void raise_internal_failure(const std::string& message, const std::string& thread, const char* file,
                            unsigned line, const char* function) noexcept {
  std::fprintf(stderr, "placings: internal failure on %s at %s:%u (%s): %s\n", thread.c_str(),
               base_name(file), line, function, message.c_str());
  std::fflush(stderr);
  PyObject* type = internal_failure_type();
  if (!type) return;  // the creation error is pending instead
  PyErr_SetString(type, message.c_str());
}

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const python_error&) {
    // already set
  } catch (const podium::internal_failure& e) {
    raise_internal_failure(e.what(), e.thread(), e.where().file_name(), e.where().line(),
                           e.where().function_name());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    // A container asked for more elements than it can ever hold: the
    // allocation failure it is, with the container's own text.
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    raise_internal_failure(e.what(), "an unknown thread", "unknown", 0, "unknown");
  } catch (...) {
    raise_internal_failure("unknown exception", "an unknown thread", "unknown", 0, "unknown");
  }
}

void prefix_type_error(const char* parameter) noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, trace);
    return;
  }
  PyErr_NormalizeException(&type, &value, &trace);
  ref old_type(type), old_value(value), old_trace(trace);
  ref text(old_value ? PyObject_Str(old_value.get()) : PyUnicode_FromString(""));
  if (!text) return;
  ref message(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  ref fresh(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!fresh) return;
  if (old_value) {
    if (PyObject* cause = PyException_GetCause(old_value.get()))
      PyException_SetCause(fresh.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, fresh.get());
}

std::string str_of(PyObject* obj) {
  ref text(obj ? PyObject_Str(obj) : nullptr);
  ref bytes(text ? PyUnicode_AsUTF8String(text.get()) : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return PyBytes_AsString(bytes.get());
}

std::string type_name(PyObject* obj) {
  ref type(PyObject_Type(obj));
  ref qual(type ? PyObject_GetAttrString(type.get(), "__qualname__") : nullptr);
  ref mod(type ? PyObject_GetAttrString(type.get(), "__module__") : nullptr);
  PyErr_Clear();
  const std::string q = str_of(qual.get()), m = str_of(mod.get());
  if (q.empty()) return "?";
  return (m.empty() || m == "builtins") ? q : m + "." + q;
}

}  // namespace placings
