// Binding follows the interpreter's rules for positional-or-keyword
// parameters, with its messages; conversion errors that are TypeErrors get
// the "argument '{name}': " prefix, anything else passes unchanged.
#include "module/arguments.hpp"

#include <algorithm>

#include "module/errors.hpp"

namespace placings {

namespace {

// Turns a Python call's positional and keyword arguments into owned C++ values. The arguments
// constructor first has bind match the given values to parameter slots, and only then converts
// them in parameter order, filling defaults where a slot is empty. Converters report failure by
// returning false with a Python exception set; the constructor then adds the parameter's name to
// type errors and throws python_error. Binding errors are thrown from bind itself, so they do not
// get that prefix.
[[noreturn]] void raise() { throw python_error{}; }

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the "and".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Strong references to the bound values: a conversion runs Python code
// (__index__, __float__, a sequence's __len__ and __iter__) that may empty
// the caller's keyword dict or drop the last other reference to a value not
// yet converted.
std::vector<ref> bind(const char* function, std::span<const parameter> params, PyObject* args,
                      PyObject* kwargs) {
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  const std::size_t total = params.size();
  std::size_t needed = 0;
  for (const auto& p : params) needed += p.required ? 1 : 0;
  // This has to come before the copy loop below, which writes one slot per positional value and
  // relies on given <= total.
  if (static_cast<std::size_t>(given) > total) {
    const char* verb = given == 1 ? "was" : "were";
    if (needed == total)
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", function,
                   total, given, verb);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                   function, needed, total, given, verb);
    raise();
  }
  // PyTuple_GetItem and PyDict_Next hand out borrowed references, so the count is raised before
  // ref takes ownership.
  const auto own = [](PyObject* borrowed) {
    Py_INCREF(borrowed);
    return ref(borrowed);
  };
  std::vector<ref> bound(total);
  for (Py_ssize_t i = 0; i < given; ++i) bound[static_cast<std::size_t>(i)] = own(PyTuple_GetItem(args, i));
  if (kwargs) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &item)) {
      // total means "no match". A key that is not a str also ends there, because the loop stops
      // before comparing it.
      std::size_t index = total;
      for (std::size_t i = 0; i < total && PyUnicode_Check(key); ++i)
        if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) index = i;
      if (index == total) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function, key);
        raise();
      }
      // The slot may already hold a positional value, as when the first parameter is mu and the
      // call is f(1, mu=2).
      if (bound[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     params[index].name);
        raise();
      }
      bound[index] = own(item);
    }
  }
  // Names are gathered first so that one message lists all the missing arguments.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < total; ++i)
    if (!bound[i] && params[i].required) missing.push_back(params[i].name);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", function,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 quoted_list(missing).c_str());
    raise();
  }
  return bound;
}

bool to_sequence(PyObject* obj, float_table& out, const char* parameter) {
  // A str passes PySequence_Check, so it has to be refused before that test.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a sequence of floats");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(obj).c_str());
    return false;
  }
  // The length is only a capacity hint. A length that no copy could ever hold is
  // refused before any item is read, as the interpreter's own list() refuses it;
  // otherwise at most max_reserved items are set aside ahead (more grow as read),
  // so a sequence reporting more items than it yields costs nothing.
  constexpr Py_ssize_t max_reserved = Py_ssize_t{1} << 20;
  const Py_ssize_t hint = PySequence_Size(obj);
  // A failing __len__ only loses the hint. Its exception must be cleared, or the check after the
  // loop would take it for a failed iteration.
  if (hint < 0) PyErr_Clear();
  else if (!copy_fits(static_cast<std::uint64_t>(hint), parameter)) return false;
  else out.values.reserve(static_cast<std::size_t>(std::min(hint, max_reserved)));
  ref iter(PyObject_GetIter(obj));
  if (!iter) return false;
  while (PyObject* raw = PyIter_Next(iter.get())) {
    ref item(raw);
    const double x = PyFloat_AsDouble(item.get());
    // -1.0 is both an ordinary value and the error mark, so only a pending exception tells them
    // apart.
    if (x == -1.0 && PyErr_Occurred()) return false;
    out.values.push_back(x);
  }
  // PyIter_Next returns null at the end and on an error alike; a pending exception means the
  // iteration failed.
  if (PyErr_Occurred()) return false;
  out.rows = out.values.size();
  out.cols = 1;
  return true;
}

bool to_unsigned(PyObject* obj, std::uint64_t& out) {
  ref owned;
  // A bool is an int subclass and skips this step. Other objects must offer __index__, which float
  // lacks, so 3.0 is a TypeError. owned keeps the new int alive until it has been read.
  if (!PyLong_Check(obj)) {
    owned = ref(PyNumber_Index(obj));
    if (!owned) return false;
    obj = owned.get();
  }
  // Negative values and those above 2^64 - 1 set OverflowError. The maximum itself equals the
  // error mark, hence the second test below.
  const unsigned long long x = PyLong_AsUnsignedLongLong(obj);
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = x;
  return true;
}

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(obj).c_str());
    return false;
  }
  // data points into this bytes object, so it has to live until the copy is made. Copying by size
  // keeps embedded null characters.
  ref bytes(PyUnicode_AsUTF8String(obj));
  if (!bytes) return false;
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* obj, const parameter& p, value& out) {
  switch (p.type) {
    case kind::a1: return copy_float_array(obj, 1, out.table, p.name);
    case kind::a2: return copy_float_array(obj, 2, out.table, p.name);
    case kind::i1: return copy_int64_array(obj, out.integers, p.name);
    case kind::seq: return to_sequence(obj, out.table, p.name);
    case kind::u64: return to_unsigned(obj, out.u);
    case kind::u32:
      if (!to_unsigned(obj, out.u)) return false;
      // 4294967295 passes and 4294967296 fails, so the narrowing cast in arguments::u32 loses
      // nothing.
      if (out.u > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      return true;
    case kind::f64:
      out.f = PyFloat_AsDouble(obj);
      return !(out.f == -1.0 && PyErr_Occurred());
    case kind::text: return to_text(obj, out.text);
  }
  return false;
}

// Copies all three scalar defaults whatever the kind, since the accessors read only the member
// they need; the table and integers stay empty.
void fill_default(const parameter& p, value& out) {
  out.u = p.u_default;
  out.f = p.f_default;
  out.text = p.t_default;
}

}  // namespace

arguments::arguments(const char* function, std::span<const parameter> params, PyObject* args,
                     PyObject* kwargs) {
  const std::vector<ref> bound = bind(function, params, args, kwargs);
  values_.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // An empty slot is an optional parameter here, because bind has already thrown for a missing
    // required one.
    if (!bound[i]) {
      fill_default(params[i], values_[i]);
      continue;
    }
    if (!convert(bound[i].get(), params[i], values_[i])) {
      prefix_type_error(params[i].name);
      raise();
    }
  }
}

}  // namespace placings
