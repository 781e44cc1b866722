"""Times kernels of two builds of the module against each other in one process, to
show what a change of build or link options costs. Each folder holds a
placings.abi3.so; both are loaded side by side (each with its own worker pool) and
every kernel is timed on A and on B in alternation, many times, so that both see the
same load of a shared machine: printed are each build's best time and the median of
the paired ratios B/A. Kernels one of the builds lacks are left out; ONLY, a comma-separated
list of name prefixes, keeps the kernels that start with one of them. PLACINGS_L2_BYTES and
PLACINGS_SIMD apply to both builds (where the build reads them).
Usage: compare_builds.py DIR_A DIR_B [PAIRS] [THREADS] [ONLY]"""

import importlib
import os
import statistics
import sys
import time

import numpy as np


def load(folder):
    """The placings.abi3.so of `folder`, imported under its own name beside any other build:
    the import cache forgets it straight after, so the next folder's file is loaded anew."""
    sys.path.insert(0, os.path.abspath(folder))
    importlib.invalidate_caches()
    try:
        return importlib.import_module("placings")
    finally:
        sys.path.pop(0)
        sys.modules.pop("placings", None)


def kernels(placings):
    """The timed calls, by name; a call of an entry point the build lacks is left out."""
    rng = np.random.default_rng(0)
    n, q, m = 16, 2, 16
    mu, v, d = rng.normal(0, 0.5, n), rng.normal(0, 0.3, (n, q)), rng.uniform(0.6, 1.4, n)
    f, w = rng.normal(size=(m, q)), np.full(m, 1.0 / m)
    sd = np.sqrt(d)
    # Fields as bench_revision.py draws them for the top-k Jacobians (k = 3, 1001 points) and for
    # the separated pass (n = 2000, m = 32, 1501 points).
    mu40, sd40 = rng.normal(0, 0.5, 40), rng.uniform(0.6, 1.4, 40)
    big = np.random.default_rng(0)
    sep = (big.normal(scale=0.5, size=2000), big.normal(scale=0.3, size=(2000, 2)), big.uniform(0.6, 1.4, 2000),
           big.normal(size=(32, 2)), np.full(32, 1.0 / 32))
    calls = {"forward_and_slopes": lambda: placings.forward_and_slopes(mu, v, d, f, w, 1001),
             "ordered_prefixes k=3": lambda: placings.ordered_prefixes(mu[:10], v[:10], d[:10], f, w, 501, k=3)}
    if hasattr(placings, "top_k_window"):
        lo, hi = placings.top_k_window(mu, sd, 3)
        lo40, hi40 = placings.top_k_window(mu40, sd40, 3)
        calls.update({
            "top_k": lambda: placings.top_k(mu, sd, 3, lo, hi, 2001),
            "rank_marginals": lambda: placings.rank_marginals(mu, sd, lo - 4, hi + 4, 2001),
            "top_k_jacobians n=16": lambda: placings.top_k_jacobians(mu, sd, 3, lo, hi, 1001),
            "top_k_jacobians n=40": lambda: placings.top_k_jacobians(mu40, sd40, 3, lo40, hi40, 1001)})
    calls.update({"ghk_all_shares": lambda: placings.ghk_all_shares(mu, v, d, 2000, 9),
                  "win_probabilities_factor_separated n=2000": lambda: placings.win_probabilities_factor_separated(*sep)})
    return {name: call for name, call in calls.items() if hasattr(placings, name.split()[0])}


def once(fn, calls=3):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def main(a, b, pairs="40", threads="1", only=""):
    os.environ["PLACINGS_NUM_THREADS"] = threads  # read when each module's pool starts
    ka, kb = kernels(load(a)), kernels(load(b))
    keep = [p for p in only.split(",") if p]
    ka = {name: call for name, call in ka.items()
          if name in kb and (not keep or any(name.startswith(p) for p in keep))}
    print(f"{threads} thread(s), {pairs} alternating pairs per kernel "
          f"(A = {os.path.basename(a.rstrip('/'))}, B = {os.path.basename(b.rstrip('/'))}):")
    print(f"  {'kernel':42} {'best A':>10} {'best B':>10}  median B/A")
    for name in ka:
        ka[name](), kb[name]()
        ta, tb = [], []
        for i in range(int(pairs)):
            first, second = (ka, kb) if i % 2 == 0 else (kb, ka)
            t1, t2 = once(first[name]), once(second[name])
            ta.append(t1 if first is ka else t2)
            tb.append(t2 if first is ka else t1)
        ratio = statistics.median(y / x for x, y in zip(ta, tb))
        print(f"  {name:42} {min(ta) * 1e3:7.3f} ms {min(tb) * 1e3:7.3f} ms  {ratio:.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:])
