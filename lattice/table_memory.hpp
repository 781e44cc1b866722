// Memory for the large lattice tables of a call: allocated without being
// touched and, past a few megabytes, on transparent huge pages where the
// system offers them, so that first writing a table of many megabytes costs a
// few page faults instead of thousands.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace podium {

struct free_table {
  void operator()(double* p) const { std::free(p); }
};

using table_ptr = std::unique_ptr<double[], free_table>;

// An uninitialised table of `count` doubles (the caller writes every entry
// before reading it). Throws std::bad_alloc when it cannot be had.
inline table_ptr make_table(std::size_t count) {
  constexpr std::size_t huge = std::size_t{2} << 20;
  const std::size_t bytes = count * sizeof(double);
  if (bytes >= 2 * huge) {
    const std::size_t rounded = (bytes + huge - 1) / huge * huge;
    if (void* p = std::aligned_alloc(huge, rounded)) {
      madvise(p, rounded, MADV_HUGEPAGE);  // advice only: ignored where unsupported
      return table_ptr(static_cast<double*>(p));
    }
    throw std::bad_alloc();
  }
  void* p = std::malloc(bytes > 0 ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return table_ptr(static_cast<double*>(p));
}

}  // namespace podium
