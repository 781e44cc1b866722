// Entry points of the min-wins factor race.
#include "factor/forward.hpp"
#include "factor/forward_base.hpp"
#include "factor/jacobian_vector_product.hpp"
#include "factor/ordered_prefixes.hpp"
#include "factor/separated.hpp"
#include "module/entries.hpp"
#include "module/frame.hpp"

namespace placings {

namespace {

// Exposes the factor-race kernels to Python. A parameter table fixes the names, order and defaults
// of an entry's arguments, and the entry's body then picks values by position, so a table and its
// indices must change together. The tables agree on their first five positions, which lets
// factor_field() serve every body without an index; the explicit indices start at 5. Python
// objects are touched only before and after run_kernel, because the interpreter lock is released
// inside it.
constexpr parameter forward_params[] = {
    required("mu", kind::a1), required("v", kind::a2), required("d", kind::a1),
    required("f", kind::a2),  required("w", kind::a1), optional_u("points", 501),
    optional_f("lo"),         optional_f("hi")};

podium::forward_result run_forward(const arguments& a) {
  // Built before run_kernel releases the lock. The lambda may hold it by reference because
  // run_kernel returns only after the job has finished.
  const auto field = a.factor_field();
  return run_kernel([&] { return podium::forward_kernel(field, a.u64(5), a.f64(6), a.f64(7)); });
}

constexpr parameter prefix_params[] = {
    required("mu", kind::a1), required("v", kind::a2), required("d", kind::a1),
    required("f", kind::a2),  required("w", kind::a1), optional_u("points", 501),
    optional_f("lo"),         optional_f("hi"),        optional_u("k", 3)};

// The extra vector h takes position 5 here, so points moves to 6 and form to 7.
constexpr parameter jvp_params[] = {
    required("mu", kind::a1), required("v", kind::a2), required("d", kind::a1),
    required("f", kind::a2),  required("w", kind::a1), required("h", kind::a1),
    optional_u("points", 3001), optional_t("form", "ibp")};

constexpr parameter separated_params[] = {
    required("mu", kind::a1), required("v", kind::a2), required("d", kind::a1),
    required("f", kind::a2),  required("w", kind::a1), optional_u("points", 1501),
    optional_u("rm", 48),     optional_u("rs", 14)};

constexpr parameter base_params[] = {
    required("mu", kind::a1),     required("v", kind::a2), required("d", kind::a1),
    required("f_nodes", kind::a2), required("w", kind::a1), required("points", kind::u64),
    required("lo", kind::f64),    required("hi", kind::f64), required("base_id", kind::u32),
    required("params", kind::seq)};

}  // namespace

PLACINGS_ENTRY(forward_and_slopes) {
  return entry("forward_and_slopes", forward_params, args, kwargs, [](arguments& a) {
    auto r = run_forward(a);
    // The arguments may be evaluated in any order; that is harmless because each one reads or
    // moves a different member of r.
    return tuple_of(ref(float_array(std::move(r.p))), ref(float_array(std::move(r.slopes))),
                    ref(real(r.total)));
  });
}

PLACINGS_ENTRY(win_probabilities_factor) {
  return entry("win_probabilities_factor", forward_params, args, kwargs, [](arguments& a) {
    // Runs the same kernel as forward_and_slopes, so it costs the same; the slopes are simply
    // dropped with r.
    auto r = run_forward(a);
    return tuple_of(ref(float_array(std::move(r.p))), ref(real(r.total)));
  });
}

PLACINGS_ENTRY(ordered_prefixes) {
  // The return type is spelled out because the body returns both nullptr and a PyObject*, which
  // deduction would reject.
  return entry("ordered_prefixes", prefix_params, args, kwargs, [](arguments& a) -> PyObject* {
    // Only prefixes of one to three places have a meaning in the C-order table.
    const std::uint64_t k = a.u64(8);
    // Tested before the field is built and while the lock is held, as PyErr_Format requires: k = 0
    // or k = 4 ends here with a ValueError and no kernel run.
    if (k < 1 || k > 3) {
      PyErr_Format(PyExc_ValueError, "ordered_prefixes(): k must be 1, 2 or 3, not %llu",
                   static_cast<unsigned long long>(k));
      return nullptr;
    }
    const auto field = a.factor_field();
    auto r = run_kernel(
        [&] { return podium::ordered_prefixes_kernel(field, a.u64(5), a.f64(6), a.f64(7), k); });
    return tuple_of(ref(float_array(std::move(r.table))), ref(real(r.total)));
  });
}

PLACINGS_ENTRY(jacobian_vector_product) {
  return entry("jacobian_vector_product", jvp_params, args, kwargs, [](arguments& a) {
    const auto field = a.factor_field();
    // Only the exact text "grid" gives true; the default "ibp" gives false.
    const bool grid = a.text(7) == "grid";
    auto r = run_kernel(
        [&] { return podium::jacobian_vector_product_kernel(field, a.vector(5), a.u64(6), grid); });
    return float_array(std::move(r));
  });
}

PLACINGS_ENTRY(win_probabilities_factor_separated) {
  return entry("win_probabilities_factor_separated", separated_params, args, kwargs, [](arguments& a) {
    const auto field = a.factor_field();
    auto r = run_kernel([&] { return podium::separated_kernel(field, a.u64(5), a.u64(6), a.u64(7)); });
    return tuple_of(ref(float_array(std::move(r.p))), ref(real(r.total)));
  });
}

PLACINGS_ENTRY(forward_and_slopes_base) {
  return entry("forward_and_slopes_base", base_params, args, kwargs, [](arguments& a) {
    // Not const, unlike in the other entries, because the next line changes it.
    auto field = a.factor_field();
    // This table calls the argument at position 3 "f_nodes" rather than "f", and the field has to
    // carry the same name. It must be set before the kernel receives the field.
    field.nodes_name = "f_nodes";
    auto r = run_kernel([&] {
      return podium::forward_kernel_base(field, a.u64(5), a.f64(6), a.f64(7), a.u32(8), a.vector(9));
    });
    return tuple_of(ref(float_array(std::move(r.p))), ref(float_array(std::move(r.slopes))),
                    ref(real(r.total)));
  });
}

}  // namespace placings
