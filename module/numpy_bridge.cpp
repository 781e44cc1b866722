// NumPy access: lazy import of the array API, strided copies in, zero-copy
// results out.
#include "module/numpy_bridge.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL placings_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstring>

#include "module/errors.hpp"
#include "lattice/factor_model.hpp"
#include "pool/failure.hpp"

namespace placings {

namespace {

bool numpy_ready = false;

// Under the interpreter lock, once per process. Failure is an internal
// failure: the caller asked for arrays and there is no NumPy to make them.
void ensure_numpy() {
  if (numpy_ready) return;
  if (_import_array() < 0) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    ref t(type), v(value), tb(trace);
    std::string reason = str_of(v.get());
    podium::fail("Failed to access NumPy array API capsule: " + (reason.empty() ? "unknown error" : reason));
  }
  numpy_ready = true;
}

bool refuse(PyObject* obj, const char* label) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(obj).c_str(),
               label);
  return false;
}

// Any strides, order or offset: elements are read one by one in logical order
// (memcpy, since a view need not be aligned).
template <class T>
void copy_strided(PyArrayObject* arr, T* out) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp* dims = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  const char* base = static_cast<const char*>(PyArray_DATA(arr));
  const npy_intp rows = dims[0], cols = nd == 2 ? dims[1] : 1;
  const npy_intp row_stride = strides[0], col_stride = nd == 2 ? strides[1] : 0;
  // An empty table may still count up to 2^63 rows (shape (2**40, 0)): no walk.
  if (rows == 0 || cols == 0) return;
  for (npy_intp i = 0; i < rows; ++i)
    for (npy_intp j = 0; j < cols; ++j)
      std::memcpy(out++, base + i * row_stride + j * col_stride, sizeof(T));
}

bool is_array_of(PyObject* obj, int ndim, int type_num) {
  if (!PyArray_Check(obj)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != ndim) return false;
  PyArray_Descr* wanted = PyArray_DescrFromType(type_num);
  const bool same = PyArray_EquivTypes(PyArray_DESCR(arr), wanted);
  Py_DECREF(wanted);
  return same;
}

}  // namespace

bool copy_fits(std::uint64_t entries, const char* parameter) {
  const std::uint64_t limit = podium::table_memory_limit();
  if (entries <= limit / 8) return true;
  const std::string message = std::string("argument '") + parameter + "': a copy of " +
                              std::to_string(entries) + " entries (" + podium::byte_text(entries * 8.0L) +
                              ") would be too large to allocate: this machine has " +
                              podium::byte_text(limit * 1.0L) + " of memory and swap";
  PyErr_SetString(PyExc_MemoryError, message.c_str());
  return false;
}

bool copy_float_array(PyObject* obj, int ndim, float_table& out, const char* parameter) {
  ensure_numpy();
  if (!is_array_of(obj, ndim, NPY_DOUBLE))
    return refuse(obj, ndim == 1 ? "numpy.ndarray[float64, ndim=1]" : "numpy.ndarray[float64, ndim=2]");
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  out.rows = static_cast<std::size_t>(PyArray_DIMS(arr)[0]);
  out.cols = ndim == 2 ? static_cast<std::size_t>(PyArray_DIMS(arr)[1]) : 1;
  if (!copy_fits(static_cast<std::uint64_t>(PyArray_SIZE(arr)), parameter)) return false;
  out.values.resize(out.rows * out.cols);
  copy_strided(arr, out.values.data());
  return true;
}

bool copy_int64_array(PyObject* obj, std::vector<std::int64_t>& out, const char* parameter) {
  ensure_numpy();
  if (!is_array_of(obj, 1, NPY_INT64)) return refuse(obj, "numpy.ndarray[int64, ndim=1]");
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (!copy_fits(static_cast<std::uint64_t>(PyArray_SIZE(arr)), parameter)) return false;
  out.resize(static_cast<std::size_t>(PyArray_DIMS(arr)[0]));
  copy_strided(arr, out.data());
  return true;
}

PyObject* float_array(std::vector<double>&& values) {
  ensure_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  if (values.empty()) {
    PyObject* arr = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!arr) podium::fail("could not allocate a result array");
    return arr;
  }
  // The array borrows the vector's storage; a capsule owning the vector is
  // its base and frees it with the array.
  auto* owned = new std::vector<double>(std::move(values));
  ref capsule(PyCapsule_New(owned, nullptr, [](PyObject* cap) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(cap, nullptr));
  }));
  if (!capsule) {
    delete owned;
    PyErr_Clear();
    podium::fail("could not allocate a result array");
  }
  ref arr(PyArray_SimpleNewFromData(1, dims, NPY_DOUBLE, owned->data()));
  if (!arr) {
    PyErr_Clear();
    podium::fail("could not allocate a result array");
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0) {
    PyErr_Clear();
    podium::fail("could not allocate a result array");
  }
  return arr.release();
}

}  // namespace placings
