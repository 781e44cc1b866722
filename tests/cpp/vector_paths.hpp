// The instruction-set paths of the row functions this machine offers, and a
// way to run a piece of a test on one of them.
#pragma once

#include <vector>

#include "vecmath/vector_math.hpp"

namespace test_paths {

inline std::vector<podium::vec::isa> vector_isas() {
  using podium::vec::isa;
  std::vector<isa> out;
  for (isa level : {isa::sse2, isa::avx2, isa::avx512})
    if (level <= podium::vec::widest_available_isa()) out.push_back(level);
  return out;
}

// fn() on the given path, then back to the path in use before.
template <class F>
auto on(podium::vec::isa level, F fn) {
  struct restore {
    podium::vec::isa previous;
    ~restore() { podium::vec::use_isa(previous); }
  } guard{podium::vec::use_isa(level)};
  return fn();
}

}  // namespace test_paths
