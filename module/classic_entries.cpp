// Entry points of the classic single-density model. Unlike the others they
// keep the interpreter lock for the whole call: the kernel runs on the calling
// thread, and only its parallel maps go to the worker pool (through
// process_pool, inside the kernel), so other Python threads wait meanwhile.
#include "classic/calibrate.hpp"
#include "classic/state_prices.hpp"
#include "module/entries.hpp"
#include "module/frame.hpp"

namespace placings {

namespace {

constexpr parameter state_price_params[] = {required("density", kind::seq), required("offsets", kind::seq)};

constexpr parameter calibrate_params[] = {
    required("density", kind::seq), required("prices", kind::seq), required("offset_samples", kind::seq),
    required("guess", kind::seq), optional_u("n_iter", 3)};

// A new list of Python floats.
PyObject* float_list(const std::vector<double>& values) {
  ref list(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), real(values[i]));
  return list.release();
}

}  // namespace

PLACINGS_ENTRY(classic_state_prices) {
  return entry("classic_state_prices", state_price_params, args, kwargs, [](arguments& a) {
    return float_list(podium::classic_state_prices_kernel(a.vector(0), a.vector(1)));
  });
}

PLACINGS_ENTRY(classic_calibrate) {
  return entry("classic_calibrate", calibrate_params, args, kwargs, [](arguments& a) {
    return float_list(
        podium::classic_calibrate_kernel(a.vector(0), a.vector(1), a.vector(2), a.vector(3), a.u64(4)));
  });
}

}  // namespace placings
