// Module initialisation: the entry-point table with its docstrings (text
// signature, "--", body), registered in the order of __all__.
#include "vecmath/vector_math.hpp"
#include "pool/cache_sizes.hpp"
#include "module/entries.hpp"
#include "module/errors.hpp"

namespace placings {

namespace {

// Builds the Python module once per process and fills it from a static table. PyInit_placings
// first fixes the machine-dependent settings, then creates an empty module and passes each table
// row to add_function, which binds the function, lists it in __all__ and sets the attribute. Table
// order therefore becomes the order of __all__. A failing step returns null with a Python
// exception set, and the half-built module is released by its ref. Two statics outlive the call: a
// flag that refuses a second initialisation and a lasting reference to the module.
#define PLACINGS_METHOD(name, doc) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, doc}

// The rows are walked by a range-for and never handed to PyModuleDef, so there is no null row at
// the end; one would reach add_function as a function without a name. The array must be static,
// since each function object keeps a pointer to its row. The signatures in the docstrings are
// written by hand: a default such as rm=48 also stands in the entry's parameter table, and the two
// must be changed together.
PyMethodDef methods[] = {
    PLACINGS_METHOD(forward_and_slopes,
                    "forward_and_slopes(mu, v, d, f, w, points=501, lo=..., hi=...)\n--\n\n"
                    "Min-wins factor-race win probabilities (normalized), raw own-location\n"
                    "slopes of the unnormalized map (the inversion preconditioner), and the\n"
                    "pre-normalization total. slope_i = d p_raw_i / d mu_i."),
    PLACINGS_METHOD(ordered_prefixes,
                    "ordered_prefixes(mu, v, d, f, w, points=501, lo=..., hi=..., k=3)\n--\n\n"
                    "Ordered k-prefix (exacta / trifecta) probabilities on the field lattice:\n"
                    "(flat n^k array in C order, pre-normalization total). Mirrors\n"
                    "podium.factor.permutations.ordered_probabilities."),
    PLACINGS_METHOD(block_race,
                    "block_race(mu, sd, v, starts, a_nodes, a_weights, points=257, lo=..., hi=..., "
                    "fast_max_entries=10000000)\n--\n\n"),
    PLACINGS_METHOD(block_race_r,
                    "block_race_r(mu, sd, v, starts, nodes, weights, points=257, lo=..., hi=...)\n--\n\n"),
    PLACINGS_METHOD(jacobian_vector_product,
                    "jacobian_vector_product(mu, v, d, f, w, h, points=3001, form=\"ibp\")\n--\n\n"
                    "Jacobian-vector product of the min-wins map. form \"ibp\" is the\n"
                    "continuum weighted-Laplacian derivative; form \"grid\" is the exact\n"
                    "derivative of the frozen-grid rectangle sum. Mirrors\n"
                    "oddsmith.jacobian_vector_product."),
    PLACINGS_METHOD(win_probabilities_factor_separated,
                    "win_probabilities_factor_separated(mu, v, d, f, w, points=1501, rm=48, rs=14)\n--\n\n"
                    "Chebyshev-separated forward pass: O(Q r (N + L)) per the exp20\n"
                    "prototype, with exponential convergence in (rm, rs). Returns\n"
                    "(normalized shares, pre-normalization total)."),
    PLACINGS_METHOD(ghk_all_shares,
                    "ghk_all_shares(mu, v, d, r_draws=1000, seed=9)\n--\n\n"
                    "All-alternative GHK shares (per-alternative sequential importance\n"
                    "sampling), parallel over alternatives, normalized by the sum. The\n"
                    "like-for-like compiled version of the Python baseline."),
    PLACINGS_METHOD(win_probabilities_factor,
                    "win_probabilities_factor(mu, v, d, f, w, points=501, lo=..., hi=...)\n--\n\n"
                    "Back-compatible forward-only entry point: (normalized p, total)."),
    PLACINGS_METHOD(tree_race,
                    "tree_race(mu, sd, v, starts, parent, lam, a_nodes, a_weights, points, lo, hi)\n--\n\n"),
    PLACINGS_METHOD(top_k,
                    "top_k(mu, sd, k, lo, hi, points)\n--\n\n"
                    "Top-k membership probabilities, normal base; see podium::top_k_kernel."),
    PLACINGS_METHOD(top_k_slopes,
                    "top_k_slopes(mu, sd, k, lo, hi, points)\n--\n\n"
                    "Top-k memberships and their own translation slopes, normal base;\n"
                    "see podium::top_k_slopes_kernel (the inversion preconditioner)."),
    PLACINGS_METHOD(top_k_window,
                    "top_k_window(mu, sd, k, delta=1e-12, pad_sds=2.0)\n--\n\n"
                    "Top-k lattice window (lo, hi), normal base; see\n"
                    "podium::top_k_window_kernel."),
    PLACINGS_METHOD(rank_marginals,
                    "rank_marginals(mu, sd, lo, hi, points)\n--\n\n"
                    "Full rank marginals as a row-major flat (n*n) array, normal base;\n"
                    "see podium::rank_marginals_kernel."),
    PLACINGS_METHOD(rank_marginal_jacobian,
                    "rank_marginal_jacobian(mu, sd, r, lo, hi, points)\n--\n\n"
                    "One exact-rank marginal (r ONE-BASED) and its flat (n*n)\n"
                    "mu-Jacobian, normal base; see podium::rank_jacobian_kernel."),
    PLACINGS_METHOD(top_k_jacobians,
                    "top_k_jacobians(mu, sd, k, lo, hi, points)\n--\n\n"
                    "Both top-k Jacobians (dq/dmu, dq/dsigma) as row-major flat (n*n)\n"
                    "arrays, normal base; see podium::top_k_jacobians_kernel."),
    PLACINGS_METHOD(forward_and_slopes_base,
                    "forward_and_slopes_base(mu, v, d, f_nodes, w, points, lo, hi, base_id, params)\n--\n\n"
                    "Base-generic forward pass: probabilities and own-slopes for any of\n"
                    "the shipped base families; see podium::forward_kernel_base."),
    PLACINGS_METHOD(classic_state_prices,
                    "classic_state_prices(density, offsets)\n--\n\n"
                    "state_prices_from_offsets: field from the shifted base density, then\n"
                    "implicit prices AT those offsets (unnormalized, as the reference)."),
    PLACINGS_METHOD(classic_calibrate,
                    "classic_calibrate(density, prices, offset_samples, guess, n_iter=3)\n--\n\n"
                    "solve_for_implied_offsets: the reference fixed-point iteration --\n"
                    "interpolation table offset -> price rebuilt against the current field."),
    PLACINGS_METHOD(per_winner_reduced_rank,
                    "per_winner_reduced_rank(mu, v, d, z)\n--\n\n"
                    "Per-winner reduced-rank alternative (lpRR protocol), compiled:\n"
                    "max-wins winner probabilities, one rectangle per winner over common\n"
                    "draws z of shape (R, k+1). O(N^2 R k) by design -- the benchmark\n"
                    "alternative, not the engine."),
};

// The method slot is null because add_function registers the functions instead, which is also what
// fills __all__. The size 0 means that the module has no per-module state.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "placings", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Read and written only in PyInit_placings, which the importer calls with the interpreter lock
// held, so a plain bool is enough.
bool initialised = false;
// Stays null until every function has been added; from then on it owns one reference.
PyObject* module_object = nullptr;

// Creates the function bound to the module, appends its __name__ to __all__
// and sets the attribute of that name.
bool add_function(PyObject* module, PyMethodDef* def) {
  // A new reference, released on return; the function object takes its own.
  ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // Passing the module as self makes it the first C argument of each call, and the module name
  // becomes the function's __module__.
  ref fn(PyCFunction_NewEx(def, module, module_name.get()));
  if (!fn) return false;
  // Read back from the function, so that the __all__ entry and the attribute use the same string
  // object.
  ref name(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return false;
  ref all(PyObject_GetAttrString(module, "__all__"));
  // True for the first row, since a fresh module has no __all__. The lookup has then left an
  // exception pending, which must be cleared before more Python calls are made. Later rows find
  // the list and append to it.
  if (!all) {
    PyErr_Clear();
    all = ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  // A wrong type sets no exception while a failed append does. Clearing first brings both cases to
  // the same state before InternalFailure is raised.
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) < 0) {
    PyErr_Clear();
    raise_internal_failure("could not append __name__ to __all__", "calling thread", __FILE__, __LINE__,
                           __func__);
    return false;
  }
  // SetAttr takes its own references, so both refs may let go afterwards. By now the name is
  // already in __all__; if this fails, the caller gives up the whole module, so the mismatch is
  // not seen.
  return PyObject_SetAttr(module, name.get(), fn.get()) == 0;
}

}  // namespace

}  // namespace placings

// The importer looks this function up by its unmangled name, "PyInit_" plus the module name, hence
// the C linkage and the default visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_placings() {
  using namespace placings;
  if (initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "placings may only be initialised once per interpreter process");
    return nullptr;
  }
  // Set before the steps that can fail, so a failed attempt also counts: a later call gets the
  // ImportError above.
  initialised = true;
  // The row functions' instruction set and the cache sizes are chosen once; here
  // PLACINGS_SIMD and PLACINGS_L2_BYTES are read while the interpreter lock is held.
  podium::vec::choose_isa();
  // The result is ignored on purpose. The call forces the function's static to be initialised now,
  // so that a later l2_bytes() on any thread only reads it and never reaches getenv.
  podium::machine_cache_sizes();
  ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // On failure the exception is already set, and leaving the function drops the only reference
  // held here.
  for (PyMethodDef& def : methods)
    if (!add_function(module.get(), &def)) return nullptr;
  // Borrowed until the next line takes a reference. The count is then two: release() below hands
  // one to the importer and the other stays with module_object.
  module_object = module.get();
  Py_INCREF(module_object);  // kept for the life of the process
  return module.release();
}
