// Turning failures into Python exceptions: the argument prefix for conversion
// TypeErrors, and InternalFailure for everything that aborts a kernel.
#pragma once

#include <string>

#include "module/python.hpp"

namespace placings {

// Sets a Python exception for the C++ exception being handled (called from
// inside a catch block). Internal failures get a diagnostic on stderr first.
void set_python_error_from_current_exception() noexcept;

// Raises InternalFailure(message) with a diagnostic naming where it happened.
void raise_internal_failure(const std::string& message, const std::string& thread,
                            const char* file, unsigned line, const char* function) noexcept;

// The pending exception, if it is exactly a TypeError, becomes a new
// TypeError "argument '{parameter}': {message}" with the same __cause__.
void prefix_type_error(const char* parameter) noexcept;

// str(obj) as UTF-8; empty (with the error cleared) when that fails.
std::string str_of(PyObject* obj);

// The qualified name of obj's type: "list", "numpy.ndarray".
std::string type_name(PyObject* obj);

}  // namespace placings
