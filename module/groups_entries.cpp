// Entry points of the group-structured races: block race, block race with a
// vector block component, tree race.
#include "groups/block_race.hpp"
#include "groups/tree_race.hpp"
#include "module/entries.hpp"
#include "module/frame.hpp"

namespace placings {

namespace {

constexpr parameter block_params[] = {
    required("mu", kind::a1),      required("sd", kind::a1),        required("v", kind::a1),
    required("starts", kind::i1),  required("a_nodes", kind::a1),   required("a_weights", kind::a1),
    optional_u("points", 257),     optional_f("lo"),                optional_f("hi"),
    optional_u("fast_max_entries", 10000000)};

constexpr parameter block_r_params[] = {
    required("mu", kind::a1),     required("sd", kind::a1),    required("v", kind::a2),
    required("starts", kind::i1), required("nodes", kind::a2), required("weights", kind::a1),
    optional_u("points", 257),    optional_f("lo"),            optional_f("hi")};

constexpr parameter tree_params[] = {
    required("mu", kind::a1),      required("sd", kind::a1),        required("v", kind::a1),
    required("starts", kind::i1),  required("parent", kind::i1),    required("lam", kind::a1),
    required("a_nodes", kind::a1), required("a_weights", kind::a1), required("points", kind::u64),
    required("lo", kind::f64),     required("hi", kind::f64)};

}  // namespace

PLACINGS_ENTRY(block_race) {
  return entry("block_race", block_params, args, kwargs, [](arguments& a) {
    auto p = run_kernel([&] {
      return podium::block_race_kernel(a.vector(0), a.vector(1), a.vector(2), a.integers(3), a.vector(4),
                                       a.vector(5), a.u64(6), a.f64(7), a.f64(8), a.u64(9));
    });
    return float_array(std::move(p));
  });
}

PLACINGS_ENTRY(block_race_r) {
  return entry("block_race_r", block_r_params, args, kwargs, [](arguments& a) {
    auto p = run_kernel([&] {
      return podium::block_race_r_kernel(a.vector(0), a.vector(1), a.matrix(2), a.integers(3), a.matrix(4),
                                         a.vector(5), a.u64(6), a.f64(7), a.f64(8));
    });
    return float_array(std::move(p));
  });
}

PLACINGS_ENTRY(tree_race) {
  return entry("tree_race", tree_params, args, kwargs, [](arguments& a) -> PyObject* {
    // Inputs outside the race's model (a cycle, a block as a parent, several
    // roots, entrants in no block) would be priced silently wrong or never
    // finish: refused here, before any work, as bad argument values.
    if (const auto fault = podium::tree_model_fault(a.integers(3), a.integers(4), a.vector(0).size())) {
      PyErr_Format(PyExc_ValueError, "tree_race(): %s", fault->c_str());
      return nullptr;
    }
    auto p = run_kernel([&] {
      return podium::tree_race_kernel(a.vector(0), a.vector(1), a.vector(2), a.integers(3), a.integers(4),
                                      a.vector(5), a.vector(6), a.vector(7), a.u64(8), a.f64(9), a.f64(10));
    });
    return float_array(std::move(p));
  });
}

}  // namespace placings
