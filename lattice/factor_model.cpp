// Location table, per-entrant constants, default window and lattice.
#include "lattice/factor_model.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <cstdio>
#include <iterator>

#include <sys/sysinfo.h>

#include "vecmath/normal_base.hpp"
#include "pool/failure.hpp"

namespace podium {

namespace {
// Checks a factor model's input shapes and builds what the kernels read: per-entrant constants, a
// table of locations by node and entrant, and an evenly spaced lattice. The shape checks have to
// come before make_location_table, which indexes mu, v and f without testing their sizes. Its
// smallest and largest locations, with the largest sd, feed default_window, and make_lattice
// divides the resulting window into steps. The table's size goes through checked_product first, so
// an impossible request fails before allocation.
constexpr double max_double = std::numeric_limits<double>::max();

std::string count_text(std::size_t n) { return std::to_string(n); }

// sysinfo counts memory in units of mem_unit bytes, so the sum is scaled at the end. The result
// never exceeds 2^56, which is also the answer when the call fails.
std::uint64_t read_memory_limit() {
  constexpr std::uint64_t address_space = std::uint64_t{1} << 56;
  struct sysinfo info;
  if (sysinfo(&info) != 0) return address_space;
  const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  const std::uint64_t pages = static_cast<std::uint64_t>(info.totalram) + info.totalswap;
  // Dividing the cap keeps the test itself from wrapping; past it, pages * unit is at most 2^56.
  if (pages > address_space / unit) return address_space;
  return pages * unit;
}
}  // namespace

void check_length(std::span<const double> x, std::size_t needed, const char* name, const char* why) {
  if (x.size() < needed)
    fail(std::string("input '") + name + "' has " + count_text(x.size()) + " entries but " + why +
         " needs " + count_text(needed));
}

void check_factor_shapes(const factor_field& field) {
  const std::size_t n = field.entrants(), m = field.nodes(), q = field.factors();
  if (field.v.rows < n)
    fail("input 'v' has " + count_text(field.v.rows) + " rows but the field has " + count_text(n) +
         " entrants");
  // With q = 0 the location sum never reads f, so its column count does not matter.
  if (q >= 1 && field.f.cols < q)
    fail(std::string("input '") + field.nodes_name + "' has " + count_text(field.f.cols) +
         " columns but 'v' has " + count_text(q) + " factors: every factor node needs " + count_text(q));
  check_length(field.d, n, "d", "the field of 'mu'");
  check_length(field.w, m, "w", "the node table");
}

// Read once: every argument copy and table size is checked against it, and a
// system call per check was two thirds of a small call's time (7.5 us, now 2.6).
std::uint64_t table_memory_limit() {
  static const std::uint64_t limit = read_memory_limit();
  return limit;
}

std::string byte_text(long double bytes) {
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  std::size_t u = 0;
  // Example: 8053063680 bytes is divided three times, leaving 7.5 with u = 3, and prints "7.5
  // GiB". The second condition keeps u inside the table for sizes beyond the last unit.
  while (bytes >= 1024.0L && u + 1 < std::size(units)) {
    bytes /= 1024.0L;
    ++u;
  }
  char text[48];
  std::snprintf(text, sizeof text, u == 0 ? "%.0Lf %s" : "%.1Lf %s", bytes, units[u]);
  return text;
}

std::size_t checked_product(std::uint64_t a, std::uint64_t b, const char* what) {
  // Sizes are compared in doubles' bytes without forming a product that could
  // wrap; the text gives the exact count the caller's sizes asked for.
  const std::uint64_t limit = table_memory_limit() / sizeof(double);
  // With a limit of 10 doubles and a = 3, 10 / 3 is 3: b = 3 passes (9 entries) and b = 4 fails
  // (12). The test for a = 0 avoids a division by zero and lets an empty table through.
  if (a != 0 && b > limit / a) {
    const std::string count = b == 1 ? count_text(a) + " entries"
                              : a == 1 ? count_text(b) + " entries"
                                       : count_text(a) + " x " + count_text(b) + " entries";
    // The product may not fit in 64 bits here, so the message works in long double.
    const long double bytes = static_cast<long double>(a) * static_cast<long double>(b) * sizeof(double);
    fail(std::string("the ") + what + " of " + count + " (" + byte_text(bytes) +
         ") would be too large to allocate: this machine has " + byte_text(table_memory_limit() * 1.0L) +
         " of memory and swap");
  }
  return static_cast<std::size_t>(a * b);
}

entrant_scales make_entrant_scales(std::span<const double> d) {
  entrant_scales s;
  s.sd.resize(d.size());
  s.inv_sd.resize(d.size());
  s.log_norm_const.resize(d.size());
  s.largest_sd = -max_double;
  s.smallest_sd = max_double;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // A zero variance gives sd 0, inv_sd +infinity and a log constant of -infinity; a negative one
    // gives NaN in all three.
    const double sd = std::sqrt(d[i]);
    s.sd[i] = sd;
    s.inv_sd[i] = 1.0 / sd;
    s.log_norm_const[i] = std::log(sd) + ln_sqrt_two_pi;
    if (sd > s.largest_sd) s.largest_sd = sd;  // NaN compares false: skipped
    if (sd < s.smallest_sd) s.smallest_sd = sd;
  }
  return s;
}

location_table make_location_table(const factor_field& field) {
  location_table t;
  const std::size_t n = field.entrants(), m = field.nodes(), q = field.factors();
  t.nodes = m;
  t.entrants = n;
  t.loc.resize(checked_product(m, n, "location table (nodes x entrants)"));
  t.smallest = max_double;
  t.largest = -max_double;
  for (std::size_t r = 0; r < m; ++r) {
    const double* node = field.f.row(r);
    // Row r starts at r * n, the same layout that location_table::row reads.
    double* out = t.loc.data() + r * n;
    for (std::size_t i = 0; i < n; ++i) {
      const double* load = field.v.row(i);
      // Example: mu 1, loadings (2, 0.5) and node (3, 4) give 1 + 6 + 2 = 9.
      double x = field.mu[i];
      for (std::size_t k = 0; k < q; ++k) {
        const double term = load[k] * node[k];  // a product then a sum, never fused
        x = x + term;
      }
      out[i] = x;
      if (x < t.smallest) t.smallest = x;
      if (x > t.largest) t.largest = x;
    }
  }
  return t;
}

window default_window(double lo, double hi, const location_table& table, double largest_sd,
                      double pad_factor) {
  if (std::isfinite(lo) && std::isfinite(hi) && hi > lo) return {lo, hi};
  // Example: locations from -1 to 2, largest_sd 0.5 and pad_factor 8 give pad 4 and the window
  // [-5, 6].
  const double pad = pad_factor * largest_sd;
  return {table.smallest - pad, table.largest + pad};
}

field_lattice make_lattice(window win, std::uint64_t points) {
  // Both ends of the window are lattice points: [0, 10] with 11 points has 10 intervals and dx =
  // 1.
  const double intervals = static_cast<double>(points - 1);  // wraps for points = 0, as specified
  return {win.lo, (win.hi - win.lo) / intervals, points};
}

}  // namespace podium
