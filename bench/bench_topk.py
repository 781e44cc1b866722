"""top_k, rank_marginals and the two Jacobians against NumPy computations of the same quantities.

The NumPy versions rebuild each entrant's others' count law by convolving the other entrants one
at a time, vectorised over the lattice (O(points n^3) for the call); the Jacobians then take one
more entrant out of that law with the same two-sided recursion, vectorised over rivals and points.
"""

import math
import os
import time

import numpy as np
from scipy.special import ndtr

import placings
from common import best_time, machine_line, peak_rise_kib, simd_levels, time_in_fresh_process

POINTS = 1000


def field(n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(scale=0.5, size=n), rng.uniform(0.6, 1.4, size=n)


def tables(mu, sd, lo, hi, points):
    h = (hi - lo) / (points - 1)
    x = np.arange(points) * h + lo
    z = (x[:, None] - mu[None, :]) / sd[None, :]
    return h, z, ndtr(z), np.exp(-0.5 * z * z) / (sd * math.sqrt(2 * math.pi))


def others_law(cdf, i):
    """points x n: P(exactly m of the entrants other than i are at or below x). Built as n x points
    so that every update runs over contiguous rows."""
    points, n = cdf.shape
    columns = np.ascontiguousarray(cdf.T)
    law = np.zeros((n, points))
    law[0] = 1.0
    for j in range(n):
        if j != i:
            F = columns[j]
            shifted = law[:-1] * F
            law *= 1.0 - F
            law[1:] += shifted
    return law.T


def numpy_rank_rows(mu, sd, lo, hi, points, entrants):
    h, _, cdf, pdf = tables(mu, sd, lo, hi, points)
    return np.stack([h * (others_law(cdf, i) * pdf[:, i:i + 1]).sum(axis=0) for i in entrants])


def rival_terms(o, cdf, targets):
    """For every rival j and point: P(exactly t of the entrants other than i and j at or below x),
    t in targets, by the forward recursion where F_j <= 1/2 and the backward one elsewhere."""
    n = o.shape[1]
    F = cdf.T
    G = 1.0 - F
    out = {}
    with np.errstate(divide="ignore", invalid="ignore"):  # the branch not taken may divide by 0
        a = np.clip(o[None, :, 0] / G, 0, 1)
        for m in range(0, max(targets) + 1):
            if m > 0:
                a = np.clip((o[None, :, m] - a * F) / G, 0, 1)
            if m in targets:
                out[m] = a
        b = np.clip(o[None, :, n - 1] / F, 0, 1)
        back = {n - 2: b}
        for m in range(n - 2, min(targets), -1):
            b = np.clip((o[None, :, m] - b * G) / F, 0, 1)
            back[m - 1] = b
    return {t: np.where(F <= G, out[t], back[t]) for t in targets}


def numpy_topk_jacobians(mu, sd, k, lo, hi, points):
    n = len(mu)
    h, z, cdf, pdf = tables(mu, sd, lo, hi, points)
    dmu, dsd = np.zeros((n, n)), np.zeros((n, n))
    for i in range(n):
        o = others_law(cdf, i)
        w = rival_terms(o, cdf, [k - 1])[k - 1] * pdf[None, :, i]
        dmu[i] = h * (w * pdf.T).sum(axis=1)
        dsd[i] = h * (w * z.T * pdf.T).sum(axis=1)
        dmu[i, i] = 0.0
        dmu[i, i] = -dmu[i].sum()
        dsd[i, i] = h * (o[:, :k].sum(axis=1) * (z[:, i] ** 2 - 1) * pdf[:, i] / sd[i]).sum()
    return dmu.ravel(), dsd.ravel()


def numpy_rank_jacobian(mu, sd, r, lo, hi, points):
    n = len(mu)
    h, _, cdf, pdf = tables(mu, sd, lo, hi, points)
    marginals, jac = np.zeros(n), np.zeros((n, n))
    for i in range(n):
        o = others_law(cdf, i)
        marginals[i] = h * (o[:, r - 1] * pdf[:, i]).sum()
        terms = rival_terms(o, cdf, [r - 1, r - 2])
        L = terms[r - 1] - terms[r - 2]
        jac[i] = h * (L * pdf.T * pdf[None, :, i]).sum(axis=1)
        jac[i, i] = 0.0
        jac[i, i] = -jac[i].sum()
    return marginals, jac.ravel()


def once(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


PEAK_SETUP = """
rng = np.random.default_rng(0)
n, k = {n}, {k}
mu, sd = rng.normal(scale=0.5, size=n), rng.uniform(0.6, 1.4, size=n)
lo, hi = placings.top_k_window(mu, sd, k)
"""

PEAK_CALLS = {
    "rank_marginal_jacobian": "placings.rank_marginal_jacobian(mu, sd, n // 2, lo, hi, {points})",
    "rank_marginals": "placings.rank_marginals(mu, sd, lo, hi, {points})",
}


def peak_mb(name, n, k):
    """Rise of the peak resident size during one call, in a fresh interpreter (Linux)."""
    call = PEAK_CALLS.get(name, f"placings.{name}(mu, sd, k, lo, hi, {{points}})").format(points=POINTS)
    return peak_rise_kib(PEAK_SETUP.format(n=n, k=k), call) / 1024.0


def main():
    print(machine_line())
    print(f"top-k family, points = {POINTS}, window from top_k_window, k = n // 4, "
          f"threads = {os.environ.get('PLACINGS_NUM_THREADS', 'default')}")
    times = {}
    for n in (20, 100, 400):
        mu, sd = field(n)
        k = max(1, n // 4)
        lo, hi = placings.top_k_window(mu, sd, k)
        t_topk = best_time(lambda: placings.top_k(mu, sd, k, lo, hi, POINTS), repeat=3)
        t_rank = best_time(lambda: placings.rank_marginals(mu, sd, lo, hi, POINTS), repeat=3)
        times[n] = (t_topk, t_rank)
        # NumPy: every entrant for n <= 100; for n = 400 a sample of entrants, scaled up
        # (each entrant costs the same), since the full run takes minutes.
        sample = list(range(n)) if n <= 100 else list(range(0, n, n // 8))
        t_np, rows = once(lambda: numpy_rank_rows(mu, sd, lo, hi, POINTS, sample))
        t_np *= n / len(sample)
        ours_rank = placings.rank_marginals(mu, sd, lo, hi, POINTS).reshape(n, n)[sample]
        ours_topk = placings.top_k(mu, sd, k, lo, hi, POINTS)[sample]
        d_rank = np.abs(ours_rank - rows).max()
        d_topk = np.abs(ours_topk - rows[:, :k].sum(axis=1)).max()
        note = "" if n <= 100 else f" (NumPy timed on {len(sample)} entrants, scaled)"
        print(f"n = {n:3d}: top_k {t_topk * 1e3:8.2f} ms, rank_marginals {t_rank * 1e3:8.2f} ms; "
              f"NumPy (others' law per entrant) {t_np * 1e3:9.1f} ms{note}")
        print(f"         ratio top_k {t_np / t_topk:7.1f}, rank_marginals {t_np / t_rank:7.1f}; "
              f"max |diff| top_k {d_topk:.1e}, ranks {d_rank:.1e}; peak rise top_k "
              f"{peak_mb('top_k', n, k):.1f} MB, rank_marginals {peak_mb('rank_marginals', n, k):.1f} MB "
              f"(tables {4 * POINTS * n * 8 / 2**20:.1f} MB)")
    for col, name in ((0, "top_k"), (1, "rank_marginals")):
        slope = math.log(times[400][col] / times[100][col]) / math.log(4.0)
        print(f"fitted exponent of {name} time in n between n = 100 and 400: {slope:.2f}")

    jtimes = {}
    for n in (20, 100):
        mu, sd = field(n)
        k, r = max(1, n // 4), n // 2
        lo, hi = placings.top_k_window(mu, sd, k)
        t_j = best_time(lambda: placings.top_k_jacobians(mu, sd, k, lo, hi, POINTS), repeat=2, min_total=0.05)
        t_r = best_time(lambda: placings.rank_marginal_jacobian(mu, sd, r, lo, hi, POINTS), repeat=2,
                        min_total=0.05)
        jtimes[n] = (t_j, t_r)
        t_np_j, (np_dmu, np_dsd) = once(lambda: numpy_topk_jacobians(mu, sd, k, lo, hi, POINTS))
        t_np_r, (np_m, np_jac) = once(lambda: numpy_rank_jacobian(mu, sd, r, lo, hi, POINTS))
        dmu, dsd = placings.top_k_jacobians(mu, sd, k, lo, hi, POINTS)
        m, jac = placings.rank_marginal_jacobian(mu, sd, r, lo, hi, POINTS)
        d_j = max(np.abs(dmu - np_dmu).max(), np.abs(dsd - np_dsd).max())
        d_r = max(np.abs(m - np_m).max(), np.abs(jac - np_jac).max())
        print(f"n = {n:3d}: top_k_jacobians {t_j * 1e3:8.1f} ms (NumPy {t_np_j * 1e3:8.1f} ms, ratio "
              f"{t_np_j / t_j:5.1f}, max |diff| {d_j:.1e}, peak rise {peak_mb('top_k_jacobians', n, k):.1f} MB); "
              f"rank_marginal_jacobian {t_r * 1e3:8.1f} ms (NumPy {t_np_r * 1e3:8.1f} ms, ratio "
              f"{t_np_r / t_r:5.1f}, max |diff| {d_r:.1e}, peak rise "
              f"{peak_mb('rank_marginal_jacobian', n, k):.1f} MB)")
    for col, name in ((0, "top_k_jacobians"), (1, "rank_marginal_jacobian")):
        slope = math.log(jtimes[100][col] / jtimes[20][col]) / math.log(5.0)
        print(f"fitted exponent of {name} time in n between n = 20 and 100: {slope:.2f}")
    # The Jacobians' lanes are built for the widest set the CPU has whatever the level; the level
    # sets the row functions of the field's tables.
    print("\ntop_k_jacobians, k = 3, points = 1001, one thread, at each instruction-set level (ms)")
    setup = ("rng = np.random.default_rng(0); mu = rng.normal(0, 0.5, {n}); sd = rng.uniform(0.6, 1.4, {n}); "
             "lo, hi = placings.top_k_window(mu, sd, 3)")
    print(f"{'level':>8}{'n = 16':>10}{'n = 40':>10}")
    for level in simd_levels():
        t = [time_in_fresh_process(setup.format(n=n), "placings.top_k_jacobians(mu, sd, 3, lo, hi, 1001)",
                                   {"PLACINGS_NUM_THREADS": "1", "PLACINGS_SIMD": level}, repeat=5)
             for n in (16, 40)]
        print(f"{level:>8}{t[0] * 1e3:10.3f}{t[1] * 1e3:10.3f}")


if __name__ == "__main__":
    main()
