// Choice of the instruction set for the row functions, made once: libmvec is
// opened at run time (a C library without it, or without its erfc, leaves the
// scalar path), each width is used only when the CPU has it and all five of
// its functions resolve, and PLACINGS_SIMD may cap the choice.
#include "vecmath/vector_math.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vecmath/vector_table.hpp"

namespace podium::vec {

namespace detail {
// Sends each dispatched row function through one published table of function pointers. A call goes
// through table(), which on first use has choose_isa() read the cap, resolve the library once and
// store the table for the narrower of the two; use_isa() can replace it later. The entry points
// below are filled before the release store of a table, so a thread that acquires the table sees
// them too. The row sums at the end do not use the table.
mvec_entry_points sse2_mvec{}, avx2_mvec{}, avx512_mvec{};
}  // namespace detail

namespace {

using detail::kernel_table;

// Guards both `widest` and the entry points; capped() passes through it before it reads `widest`.
std::once_flag resolved;
isa widest = isa::scalar;  // written once, under `resolved`
// Null until the first choice, then one of the four tables and never null again.
std::atomic<const kernel_table*> active{nullptr};
// Orders the writers of `active` only; readers rely on the acquire load.
std::mutex choice_mutex;

// Looks up prefix + name, e.g. "_ZGVbN2v_" + "erfc" gives "_ZGVbN2v_erfc". One missing symbol
// rejects the whole width; e may then be partly filled, but `widest` is not raised, so capped()
// keeps that table from being chosen.
bool resolve(void* library, const char* prefix, detail::mvec_entry_points& e) {
  const auto symbol = [&](const char* name) { return dlsym(library, (std::string(prefix) + name).c_str()); };
  e = {symbol("erfc"), symbol("exp"), symbol("log"), symbol("log1p"), symbol("expm1")};
  return e.erfc && e.exp && e.log && e.log1p && e.expm1;
}

// Widths are tried narrowest first and the first failure returns, so `widest` climbs one step at a
// time: AVX-512 is reached only after the AVX2 and fused multiply-add tests have passed.
void resolve_library() {
#if defined(__x86_64__)
  // Kept open for the life of the process.
  void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  // `widest` stays scalar, and call_once does not try again.
  if (!library) return;
  // Fills the data that __builtin_cpu_supports reads, in case this runs before the constructors
  // that normally do so.
  __builtin_cpu_init();
  if (!resolve(library, "_ZGVbN2v_", detail::sse2_mvec)) return;  // SSE2: every x86-64 CPU
  widest = isa::sse2;
  // The AVX2 and AVX-512 rows run the fused functions, which need fused multiply-add.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
      !resolve(library, "_ZGVdN4v_", detail::avx2_mvec))
    return;
  // Set before the AVX-512 test, so a failure there leaves AVX2 in use.
  widest = isa::avx2;
  if (!__builtin_cpu_supports("avx512f") || !resolve(library, "_ZGVeN8v_", detail::avx512_mvec)) return;
  widest = isa::avx512;
#endif
}

// Each level has its own table, which lets active_isa() turn an address back into a level.
const kernel_table* table_for(isa level) {
  switch (level) {
    case isa::avx512: return &detail::avx512_table;
    case isa::avx2: return &detail::avx2_table;
    case isa::sse2: return &detail::sse2_table;
    case isa::scalar: break;
  }
  return &detail::scalar_table;
}

// Relies on isa being declared narrowest first: with `widest` at avx2, a request for avx512 gives
// avx2 and a request for sse2 stays sse2. The call_once must come before the read of `widest`.
isa capped(isa level) {
  std::call_once(resolved, resolve_library);
  return level < widest ? level : widest;
}

// PLACINGS_SIMD: "0" or "scalar", "sse2" (or "sse"), "avx2", "avx512"; unset
// or anything else means no cap.
isa requested_cap() {
  // The match is exact and case-sensitive, so "AVX2" sets no cap. No cap is expressed as the top
  // level, which capped() then lowers to what is available.
  const char* text = std::getenv("PLACINGS_SIMD");
  if (!text) return isa::avx512;
  const std::string v(text);
  if (v == "0" || v == "scalar") return isa::scalar;
  if (v == "sse" || v == "sse2") return isa::sse2;
  if (v == "avx2") return isa::avx2;
  return isa::avx512;
}

// After the first call this costs one atomic load. The pointer is loaded again after choose_isa()
// because another thread may have made the choice.
const kernel_table& table() {
  const kernel_table* t = active.load(std::memory_order_acquire);
  if (!t) {
    choose_isa();
    t = active.load(std::memory_order_acquire);
  }
  return *t;
}

}  // namespace

void choose_isa() {
  std::lock_guard<std::mutex> lock(choice_mutex);
  // Checked again under the lock, so a thread that arrives late cannot overwrite a table already
  // stored by another thread or by use_isa(). Relaxed is enough here because the mutex orders the
  // writers.
  if (active.load(std::memory_order_relaxed)) return;
  active.store(table_for(capped(requested_cap())), std::memory_order_release);
}

// Makes the first-use choice if none has been made, then finds the level by comparing table
// addresses; no separate level is stored that could disagree with the table.
isa active_isa() {
  const kernel_table& t = table();
  for (isa level : {isa::avx512, isa::avx2, isa::sse2})
    if (&t == table_for(level)) return level;
  return isa::scalar;
}

// Asks for the top level, so the answer is `widest` itself; PLACINGS_SIMD plays no part.
isa widest_available_isa() { return capped(isa::avx512); }

isa use_isa(isa level) {
  // Must come before the lock: on first use active_isa() enters choose_isa(), which takes the same
  // non-recursive mutex and would deadlock.
  const isa previous = active_isa();
  std::lock_guard<std::mutex> lock(choice_mutex);
  // Only the machine's limit applies here, not PLACINGS_SIMD. Passing the returned level back in
  // restores the earlier table.
  active.store(table_for(capped(level)), std::memory_order_release);
  return previous;
}

const char* isa_name(isa level) {
  switch (level) {
    case isa::avx512: return "avx512";
    case isa::avx2: return "avx2";
    case isa::sse2: return "sse2";
    case isa::scalar: break;
  }
  return "scalar";
}

// Each forwarder fetches the table once per row, not per element, so a switch by use_isa() takes
// effect from the next call.
void erfc(const double* x, double* out, std::size_t count) { table().erfc(x, out, count); }
void exp(const double* x, double* out, std::size_t count) { table().exp(x, out, count); }
void log(const double* x, double* out, std::size_t count) { table().log(x, out, count); }
void log1p(const double* x, double* out, std::size_t count) { table().log1p(x, out, count); }
void expm1(const double* x, double* out, std::size_t count) { table().expm1(x, out, count); }
void log_survival(const double* z, double* out, std::size_t count) { table().log_survival(z, out, count); }
void log_normal_cdf(const double* t, double* out, std::size_t count) {
  table().log_normal_cdf(t, out, count);
}
void exp_above_cutoff(const double* x, double* out, std::size_t count) {
  table().exp_above_cutoff(x, out, count);
}

void log_cdf_terms(const double* x, std::size_t count, double loc, double inv, double floor, double* z,
                   double* l) {
  table().log_cdf_terms(x, count, loc, inv, floor, z, l);
}

void normal_terms(const double* x, std::size_t count, double loc, double inv, double log_norm_const,
                  double* ls, double* ld, double* sum_ls) {
  table().normal_terms(x, count, loc, inv, log_norm_const, ls, ld, sum_ls);
}

void win_sums(const double* x, const double* ls_rows, const double* ld_rows, const double* rate_rows,
              std::size_t stride, const double* sum_ls, std::size_t count, std::size_t entrants,
              const double* loc, const double* inv, const double* log_norm_const, double* P, double* Q) {
  table().win_sums(x, ls_rows, ld_rows, rate_rows, stride, sum_ls, count, entrants, loc, inv, log_norm_const,
                   P, Q);
}

void hazard_terms(const double* ld, const double* ls, std::size_t count, double* lam, double weight,
                  double* weighted_sum, double* plain_sum) {
  table().hazard_terms(ld, ls, count, lam, weight, weighted_sum, plain_sum);
}

void exp_difference_terms(const double* u, const double* add, const double* const* d,
                          std::size_t differences, const double* factor, std::size_t count, double* out) {
  table().exp_difference_terms(u, add, d, differences, factor, count, out);
}

void scaled_add(double a, const double* x, double* y, std::size_t count) {
  table().scaled_add(a, x, y, count);
}

void jvp_terms(const double* x, const double* ls, const double* ld, const double* lam, const double* sum_ls,
               const double* H, const double* Lambda, std::size_t count, double loc, double h, double inv_d,
               bool grid, double* out) {
  table().jvp_terms(x, ls, ld, lam, sum_ls, H, Lambda, count, loc, h, inv_d, grid, out);
}

void exp_difference_columns(const double* base, const double* rows, const double* factor, std::size_t stride,
                            std::size_t points, std::size_t entrants, double* out, const double* base_exp,
                            const double* rows_exp) {
  table().exp_difference_columns(base, rows, factor, stride, points, entrants, out, base_exp, rows_exp);
}

void running_integral_columns(const double* density, const double* weight, std::size_t stride,
                              std::size_t points, std::size_t entrants, double dx, double* out) {
  table().running_integral_columns(density, weight, stride, points, entrants, dx, out);
}

void column_products(const double* v, const double* h, std::size_t stride, std::size_t points, std::size_t rows,
                     std::size_t cols, double scale, double* out, std::size_t out_stride) {
  table().column_products(v, h, stride, points, rows, cols, scale, out, out_stride);
}

// The result must be checked: the scalar table returns false for every family.
bool family_terms(unsigned id, const double* params, const double* x, std::size_t count, double loc,
                  double inv, double log_sd, double* ls, double* ld, double* score, double* sum_ls) {
  return table().family_terms(id, params, x, count, loc, inv, log_sd, ls, ld, score, sum_ls);
}

namespace {

// R rows at once: R independent chains keep the adder busy while each row is
// still summed strictly in index order, continuing from out[a].
template <std::size_t R>
void sum_rows(const double* p, std::size_t stride, std::size_t count, double* out) {
  // Local running sums, loaded from out and stored back once at the end.
  double s[R];
  for (std::size_t a = 0; a < R; ++a) s[a] = out[a];
  // Points outside, rows inside: this is what interleaves the chains. Swapping the loops would
  // give the same sums but run one chain at a time.
  for (std::size_t k = 0; k < count; ++k)
    for (std::size_t a = 0; a < R; ++a) s[a] = s[a] + p[a * stride + k];
  for (std::size_t a = 0; a < R; ++a) out[a] = s[a];
}

}  // namespace

void add_row_sums(const double* rows, std::size_t stride, std::size_t row_count, std::size_t count,
                  double* out) {
  // Takes rows in blocks of 8, then the rest in one block. For 19 rows, two blocks bring r to 16
  // and case 3 finishes. The switch is needed because R is a compile-time constant. The grouping
  // does not affect any row's sum, as each row has its own chain.
  std::size_t r = 0;
  for (; r + 8 <= row_count; r += 8) sum_rows<8>(rows + r * stride, stride, count, out + r);
  const double* p = rows + r * stride;
  switch (row_count - r) {
    case 7: return sum_rows<7>(p, stride, count, out + r);
    case 6: return sum_rows<6>(p, stride, count, out + r);
    case 5: return sum_rows<5>(p, stride, count, out + r);
    case 4: return sum_rows<4>(p, stride, count, out + r);
    case 3: return sum_rows<3>(p, stride, count, out + r);
    case 2: return sum_rows<2>(p, stride, count, out + r);
    case 1: return sum_rows<1>(p, stride, count, out + r);
    default: return;
  }
}

void row_sums(const double* rows, std::size_t stride, std::size_t row_count, std::size_t count,
              double* out) {
  // add_row_sums() continues from what out holds, so it must start at zero; with count 0 the
  // result is 0.0.
  for (std::size_t r = 0; r < row_count; ++r) out[r] = 0.0;
  add_row_sums(rows, stride, row_count, count, out);
}

}  // namespace podium::vec
