// Entry points of the min-wins factor race.
#include "factor/forward.hpp"
#include "module/entries.hpp"
#include "module/frame.hpp"

namespace placings {

namespace {

constexpr parameter forward_params[] = {
    required("mu", kind::a1), required("v", kind::a2), required("d", kind::a1),
    required("f", kind::a2),  required("w", kind::a1), optional_u("points", 501),
    optional_f("lo"),         optional_f("hi")};

podium::forward_result run_forward(const arguments& a) {
  const auto field = a.factor_field();
  return run_kernel([&] { return podium::forward_kernel(field, a.u64(5), a.f64(6), a.f64(7)); });
}

}  // namespace

PLACINGS_ENTRY(forward_and_slopes) {
  return entry("forward_and_slopes", forward_params, args, kwargs, [](arguments& a) {
    auto r = run_forward(a);
    return tuple_of(ref(float_array(std::move(r.p))), ref(float_array(std::move(r.slopes))),
                    ref(real(r.total)));
  });
}

PLACINGS_ENTRY(win_probabilities_factor) {
  return entry("win_probabilities_factor", forward_params, args, kwargs, [](arguments& a) {
    auto r = run_forward(a);
    return tuple_of(ref(float_array(std::move(r.p))), ref(real(r.total)));
  });
}

}  // namespace placings
