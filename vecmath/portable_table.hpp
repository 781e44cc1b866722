// Inside the dispatch of the portable functions: one table of row functions per instruction
// set. Only the files of vecmath/portable_* include this.
#pragma once

#include <cstddef>

namespace podium::portable::detail {

using row_fn = void (*)(const double*, double*, std::size_t);

struct row_table {
  row_fn exp, log, erfc;
};

extern const row_table scalar_rows, sse2_rows, avx2_rows, avx512_rows;

}  // namespace podium::portable::detail
