// Entry points of the top-k and rank family (independent normal performances).
#include "module/entries.hpp"
#include "module/frame.hpp"
#include "topk/rank_jacobian.hpp"
#include "topk/rank_marginals.hpp"
#include "topk/top_k.hpp"
#include "topk/top_k_jacobians.hpp"
#include "topk/top_k_window.hpp"

namespace placings {

namespace {

// (mu, sd, k or r, lo, hi, points), all required.
constexpr parameter top_k_params[] = {required("mu", kind::a1), required("sd", kind::a1),
                                      required("k", kind::u64),  required("lo", kind::f64),
                                      required("hi", kind::f64), required("points", kind::u64)};

// There is no lo or hi here because the window is the result of this entry; positions 3 and 4 hold
// delta and pad_sds instead.
constexpr parameter window_params[] = {required("mu", kind::a1), required("sd", kind::a1),
                                       required("k", kind::u64), optional_f("delta", 1e-12),
                                       optional_f("pad_sds", 2.0)};

// Without a k the later values move down by one: lo is at 2, hi at 3 and points at 4.
constexpr parameter rank_params[] = {required("mu", kind::a1), required("sd", kind::a1),
                                     required("lo", kind::f64), required("hi", kind::f64),
                                     required("points", kind::u64)};

// The positions and kinds match top_k_params, but position 2 must be accepted under the keyword r,
// so it needs its own table.
constexpr parameter rank_jacobian_params[] = {required("mu", kind::a1), required("sd", kind::a1),
                                              required("r", kind::u64),  required("lo", kind::f64),
                                              required("hi", kind::f64), required("points", kind::u64)};

}  // namespace

PLACINGS_ENTRY(top_k) {
  return entry("top_k", top_k_params, args, kwargs, [](arguments& a) {
    // The lambda reads a by reference without the lock. That works because a lives in entry()
    // until the body returns, and because the values were converted beforehand.
    auto q = run_kernel(
        [&] { return podium::top_k_kernel(a.vector(0), a.vector(1), a.u64(2), a.f64(3), a.f64(4), a.u64(5)); });
    return float_array(std::move(q));
  });
}

// Shares its table with top_k and top_k_jacobians, so a change to top_k_params changes all three
// entries.
PLACINGS_ENTRY(top_k_slopes) {
  return entry("top_k_slopes", top_k_params, args, kwargs, [](arguments& a) {
    auto r = run_kernel([&] {
      return podium::top_k_slopes_kernel(a.vector(0), a.vector(1), a.u64(2), a.f64(3), a.f64(4), a.u64(5));
    });
    return tuple_of(ref(float_array(std::move(r.memberships))), ref(float_array(std::move(r.slopes))));
  });
}

PLACINGS_ENTRY(top_k_window) {
  return entry("top_k_window", window_params, args, kwargs, [](arguments& a) {
    // The result is read as two plain numbers, so it can be const; the other entries need a
    // mutable result to move vectors out of.
    const auto w = run_kernel(
        [&] { return podium::top_k_window_kernel(a.vector(0), a.vector(1), a.u64(2), a.f64(3), a.f64(4)); });
    return tuple_of(ref(real(w.lo)), ref(real(w.hi)));
  });
}

PLACINGS_ENTRY(rank_marginals) {
  return entry("rank_marginals", rank_params, args, kwargs, [](arguments& a) {
    auto table = run_kernel(
        [&] { return podium::rank_marginals_kernel(a.vector(0), a.vector(1), a.f64(2), a.f64(3), a.u64(4)); });
    // float_array makes one-dimensional arrays only, so the table goes out flat. With n = 3 it has
    // 9 values, and row 1 starts at index 3.
    return float_array(std::move(table));
  });
}

PLACINGS_ENTRY(rank_marginal_jacobian) {
  return entry("rank_marginal_jacobian", rank_jacobian_params, args, kwargs, [](arguments& a) {
    // r is passed on as the caller gave it, counted from one; subtracting one here would select
    // the wrong rank.
    auto r = run_kernel([&] {
      return podium::rank_jacobian_kernel(a.vector(0), a.vector(1), a.u64(2), a.f64(3), a.f64(4), a.u64(5));
    });
    // Two arrays of different lengths: n marginals, then the flat n*n Jacobian.
    return tuple_of(ref(float_array(std::move(r.marginals))), ref(float_array(std::move(r.jacobian))));
  });
}

PLACINGS_ENTRY(top_k_jacobians) {
  return entry("top_k_jacobians", top_k_params, args, kwargs, [](arguments& a) {
    auto r = run_kernel([&] {
      return podium::top_k_jacobians_kernel(a.vector(0), a.vector(1), a.u64(2), a.f64(3), a.f64(4), a.u64(5));
    });
    // The order is part of the interface: the derivative by mu comes first, then the one by sd, as
    // the docstring promises.
    return tuple_of(ref(float_array(std::move(r.dmu))), ref(float_array(std::move(r.dsd))));
  });
}

}  // namespace placings
