// The only translation unit that sees NumPy's C API. Its array interface is
// looked up on the first call that needs it, not at import, so importing the
// module never imports NumPy and one build serves NumPy 1.x and 2.x.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/python.hpp"

namespace placings {

// Copies of caller arrays, in logical index order, owned by the call.
struct float_table {
  std::vector<double> values;  // row-major
  std::size_t rows = 0, cols = 0;
};

// Each returns false with a TypeError set ("'{type}' object cannot be
// converted to '{label}'") when obj is not an ndarray of the wanted
// dimensions and element type; an import failure of NumPy throws.
bool copy_float_array(PyObject* obj, int ndim, float_table& out, const char* parameter);
bool copy_int64_array(PyObject* obj, std::vector<std::int64_t>& out, const char* parameter);

// False, with MemoryError "argument '{parameter}': ..." naming the size, when a
// copy of `entries` 8-byte values could never fit in the machine's memory
// (a broadcast view or a lazy sequence can claim any length for free).
bool copy_fits(std::uint64_t entries, const char* parameter);

// A new 1-D float64 array that takes over the vector's buffer.
PyObject* float_array(std::vector<double>&& values);

}  // namespace placings
