"""block_race (table and streaming paths) and tree_race against the same lattice
sums written with NumPy/SciPy; one thread against two; peak memory of each path."""

import numpy as np
from scipy.special import log_ndtr

import placings
from common import best_time, machine_line, peak_rise_kib, time_in_subprocess

LN_SQRT_2PI = 0.9189385332046728


def rule(F):
    a, w = np.polynomial.hermite_e.hermegauss(F)
    return a, w / w.sum()


def block_case(n=1000, K=50, F=16, seed=0):
    rng = np.random.default_rng(seed)
    mu = rng.normal(scale=0.5, size=n)
    sd = rng.uniform(0.6, 1.4, size=n)
    v = rng.normal(scale=0.5, size=n)
    starts = (np.arange(K) * n // K).astype(np.int64)
    return (mu, sd, v, starts) + rule(F)


def tree_case(groups=8, per_group=8, per_block=16, F=16, seed=1):
    """64 blocks in a two-level tree: `groups` internal nodes of `per_group`
    blocks each, under one root."""
    K = groups * per_group
    n = K * per_block
    rng = np.random.default_rng(seed)
    mu = rng.normal(scale=0.5, size=n)
    sd = rng.uniform(0.6, 1.4, size=n)
    v = rng.normal(scale=0.4, size=n)
    starts = (np.arange(K) * per_block).astype(np.int64)
    parent = np.concatenate([K + np.arange(K) // per_group, np.full(groups, K + groups), [-1]]).astype(np.int64)
    lam = np.concatenate([np.zeros(K), rng.uniform(0.3, 0.6, size=groups), [0.5]])
    a, w = rule(F)
    return mu, sd, v, starts, parent, lam, a, w, 257, -9.0, 9.0


def numpy_block_race(mu, sd, v, starts, a, w, points, chunk=32):
    """The lattice sums of block_race (default window, floors and cuts included)."""
    half = np.abs(v) * np.abs(a).max() + 8 * sd
    lo, hi = (mu - half).min(), (mu + half).max()
    h = (hi - lo) / (points - 1)
    x = np.arange(points) * h + lo
    blocks = np.searchsorted(starts, np.arange(len(mu)), side="right") - 1
    lnc = np.log(sd) + LN_SQRT_2PI
    acc = np.zeros(len(mu))
    for s in range(0, points, chunk):
        z = (x[s:s + chunk, None, None] - mu[None, :, None] - v[None, :, None] * a) / sd[None, :, None]
        ell = log_ndtr(z)
        S = np.add.reduceat(ell, starts, axis=1)
        below = (w * np.exp(S)).sum(-1)
        G = np.where(below > 1e-300, np.log(np.maximum(below, 1e-300)), -690.0)
        R = (G.sum(1, keepdims=True) - G)[:, blocks]
        rest = S[:, blocks, :] - ell
        terms = np.where(rest > -690, np.exp(rest) * (w * np.exp(-0.5 * z * z - lnc[None, :, None])), 0.0)
        acc += np.where(R >= -690, terms.sum(-1) * np.exp(R), 0.0).sum(0)
    return np.maximum(h * acc, 0.0)


def numpy_tree_race(mu, sd, v, starts, parent, lam, a, w, points, lo, hi):
    """The lattice sums of tree_race: block table, inside and outside curves with
    clamped linear interpolation, entrant integration."""
    K, M = len(starts), len(parent)
    h = (hi - lo) / (points - 1)
    k = np.arange(points, dtype=float)
    x = k * h + lo
    blocks = np.searchsorted(starts, np.arange(len(mu)), side="right") - 1
    z = (x - (v[:, None] * a + mu[:, None])[:, :, None]) * (1 / sd)[:, None, None]
    ell = np.maximum(log_ndtr(z), -690.7755278982137)
    T = np.add.reduceat(ell, starts, axis=0)
    L = np.zeros((M, points))
    U = np.ones((M, points))
    L[:K] = (np.exp(np.minimum(T, 0)) * w[:, None]).sum(1)
    children = [[c for c in range(M) if parent[c] == m] for m in range(M)]
    depth = np.zeros(M, int)
    for m in range(M):
        p = parent[m]
        while p >= 0:
            depth[m] += 1
            p = parent[p]
    shift = lambda m, sign: (k + sign * (lam[m] * a / h)[:, None])  # (F, points)
    for m in sorted(range(K, M), key=lambda m: -depth[m]):
        prod = np.ones((len(a), points))
        for c in children[m]:
            prod *= np.interp(shift(m, 1), k, L[c])
        L[m] = np.maximum((prod * w[:, None]).sum(0), 0)
    for c in sorted(range(M), key=lambda m: depth[m]):
        p = parent[c]
        if p < 0:
            continue
        S = (np.interp(shift(p, -1), k, U[p]) * w[:, None]).sum(0)
        Q = np.prod([L[s] for s in children[p] if s != c], axis=0)
        U[c] = np.maximum(Q * S, 0)
    r = T[blocks] - ell
    g = -0.5 * z * z - (np.log(sd) + LN_SQRT_2PI)[:, None, None] + np.minimum(r, 0)
    terms = np.where(g > -745, np.exp(g), 0.0) * w[:, None] * U[blocks][:, None, :]
    return np.maximum(h * terms.sum((1, 2)), 0.0)


THREAD_CODE = """
import numpy as np, placings
from common import best_time
from bench_groups import block_case, tree_case
{setup}
print(best_time(lambda: {call}, repeat=5, min_total=1.0))
"""

CASES = [
    ("block_race, table", "args = block_case()", "placings.block_race(*args, points=257)"),
    ("block_race, streaming", "args = block_case()", "placings.block_race(*args, points=257, fast_max_entries=0)"),
    ("tree_race", "args = tree_case()", "placings.tree_race(*args)"),
]


def main():
    print(machine_line())
    block = block_case()
    tree = tree_case()
    refs = {
        "block_race, table": (lambda: numpy_block_race(*block, 257), lambda: placings.block_race(*block, points=257)),
        "block_race, streaming": (lambda: numpy_block_race(*block, 257),
                                  lambda: placings.block_race(*block, points=257, fast_max_entries=0)),
        "tree_race": (lambda: numpy_tree_race(*tree), lambda: placings.tree_race(*tree)),
    }
    print("block_race: n = 1000 in 50 blocks, F = 16, points = 257; "
          "tree_race: n = 1024 in 64 blocks (8 groups of 8 under a root), F = 16, points = 257")
    print(f"{'case':<24}{'numpy ms':>10}{'2 thr ms':>10}{'ratio':>8}{'1 thr ms':>10}{'1 to 2':>8}{'max |diff|':>12}")
    numpy_times = {}  # both block_race paths compute the same sums: one NumPy timing
    for name, setup, call in CASES:
        ref_fn, ours_fn = refs[name]
        diff = np.abs(ours_fn() - ref_fn()).max()
        kind = name.split(",")[0]
        if kind not in numpy_times:
            numpy_times[kind] = best_time(ref_fn, repeat=3, min_total=1.0)
        t_ref = numpy_times[kind]
        code = THREAD_CODE.format(setup=setup, call=call)
        t1 = time_in_subprocess(code, 1)
        t2 = time_in_subprocess(code, 2)
        print(f"{name:<24}{t_ref * 1e3:10.1f}{t2 * 1e3:10.2f}{t_ref / t2:8.1f}{t1 * 1e3:10.2f}{t1 / t2:8.2f}"
              f"{diff:12.2e}")

    print()
    print("block_race peak memory of one call (rise of the peak RSS, VmHWM, 2 threads)")
    print(f"{'n':>7}{'K':>6}{'F':>4}{'points':>8}{'table KiB':>11}{'streaming KiB':>15}")
    for n, K, F, points in ((1000, 50, 16, 257), (20000, 1000, 32, 17)):
        grown = [peak_rise_kib("from bench_groups import block_case\n"
                               "placings.block_race(*block_case(50, 5, 4), points=9)  # starts the pool\n"
                               f"args = block_case({n}, {K}, {F})",
                               f"placings.block_race(*args, points={points}, fast_max_entries={limit})",
                               threads=2)
                 for limit in (10**7, 0)]
        print(f"{n:>7}{K:>6}{F:>4}{points:>8}{grown[0]:11.0f}{grown[1]:15.0f}")


if __name__ == "__main__":
    main()
