"""Times kernels of two builds of the module against each other in one process, to
show what a change of build or link options costs. Each folder holds a
placings.abi3.so; both are loaded side by side (each with its own worker pool) and
every kernel is timed on A and on B in alternation, many times, so that both see the
same load of a shared machine: printed are each build's best time and the median of
the paired ratios B/A.
Usage: compare_builds.py DIR_A DIR_B [PAIRS] [THREADS]"""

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
    rng = np.random.default_rng(0)
    n, q, m = 16, 2, 16
    mu, v, d = rng.normal(0, 0.5, n), rng.normal(0, 0.3, (n, q)), rng.uniform(0.6, 1.4, n)
    f, w = rng.normal(size=(m, q)), np.full(m, 1.0 / m)
    sd = np.sqrt(d)
    lo, hi = placings.top_k_window(mu, sd, 3)
    return {
        "forward_and_slopes": lambda: placings.forward_and_slopes(mu, v, d, f, w, 1001),
        "ordered_prefixes k=3": lambda: placings.ordered_prefixes(mu[:10], v[:10], d[:10], f, w, 501, k=3),
        "top_k": lambda: placings.top_k(mu, sd, 3, lo, hi, 2001),
        "rank_marginals": lambda: placings.rank_marginals(mu, sd, lo - 4, hi + 4, 2001),
        "ghk_all_shares": lambda: placings.ghk_all_shares(mu, v, d, 2000, 9),
    }


def once(fn, calls=3):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def main(a, b, pairs="40", threads="1"):
    os.environ["PLACINGS_NUM_THREADS"] = threads  # read when each module's pool starts
    ka, kb = kernels(load(a)), kernels(load(b))
    print(f"{threads} thread(s), {pairs} alternating pairs per kernel "
          f"(A = {os.path.basename(a.rstrip('/'))}, B = {os.path.basename(b.rstrip('/'))}):")
    print(f"  {'kernel':22} {'best A':>10} {'best B':>10}  median B/A")
    for name in ka:
        ka[name](), kb[name]()
        ta, tb = [], []
        for i in range(int(pairs)):
            first, second = (ka, kb) if i % 2 == 0 else (kb, ka)
            t1, t2 = once(first[name]), once(second[name])
            ta.append(t1 if first is ka else t2)
            tb.append(t2 if first is ka else t1)
        ratio = statistics.median(y / x for x, y in zip(ta, tb))
        print(f"  {name:22} {min(ta) * 1e3:7.3f} ms {min(tb) * 1e3:7.3f} ms  {ratio:.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:])
