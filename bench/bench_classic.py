"""classic_state_prices and classic_calibrate against the same formulas written with NumPy
(tables vectorised over entrants or samples), and how their time grows with n and L."""

import numpy as np

import placings
from common import best_time, machine_line, time_in_subprocess

LOWEST = -np.finfo(float).max


def shift_whole(f, k):
    """Rows of f moved by the whole shifts k (clamped), as distribution functions."""
    cells = len(f)
    k = np.clip(k, -(cells - 1), cells - 1)
    idx = np.arange(cells)[None, :] - k[:, None]
    out = f[np.clip(idx, 0, cells - 1)]
    out[idx < 0] = 0.0
    return out


def bracket(x, h):
    """(upper shift, weight on it, lower shift) for the offsets x under the window rule."""
    inside = (2.0 - h < x) & (x < h - 2.0)
    above = ~inside & (x >= h - 2.0)
    xs = np.where(inside, x, 0.0)
    lower = np.where(inside, np.floor(xs), np.where(above, h - 2, 1 - h)).astype(np.int64)
    upper = np.where(inside, np.ceil(xs), np.where(above, h - 1, 2 - h)).astype(np.int64)
    t = np.where(inside, xs - np.floor(xs), np.where(above, 0.0, 1.0))
    return upper, t, lower


def shift_fractional(f, x, h):
    inside = (2.0 - h < x) & (x < h - 2.0)
    above = ~inside & (x >= h - 2.0)
    xs = np.where(inside, x, 0.0)
    lo = np.where(inside, np.floor(xs), np.where(above, h - 2, 2 - h)).astype(np.int64)
    hi = np.where(inside, np.ceil(xs), lo).astype(np.int64)
    t = np.where(inside, xs - np.floor(xs), 0.0)[:, None]
    return t * shift_whole(f, hi) + (1 - t) * shift_whole(f, lo)


def field(tables):
    s = tables[0].copy()
    c = np.ones_like(s)
    for fj in tables[1:]:
        ps = np.diff(s, prepend=0.0)
        pj = np.diff(fj, prepend=0.0)
        a = ps * pj
        b = (1 - fj) * ps
        cc = (1 - s) * pj
        c = ((c + 1) * a + c * b + cc + 1e-18) / (a + b + cc + 1e-18)
        s = 1 - (1 - s) * (1 - fj)
    return s, c


def price_against_field(x, s, c):
    """Prices of the rows of x (entrants' shifted tables) against the field (s, c)."""
    p = np.diff(x, prepend=0.0, axis=1)
    u = 1 - x
    v = (1 - s + 1e-18) / (u + 1e-6)
    g = 1 - v
    q = np.diff(g, prepend=0.0, axis=1)
    below = np.arange(x.shape[1])[None, :] < np.argmax(p, axis=1)[:, None]
    k_below = (c * (u + p) * q + c * p * v - (v + q) * p + 1e-18) / ((u + p) * q + 1e-18)
    alpha = (v + 1e-18) / (q + 1e-6)
    beta = (u + 1e-18) / (p + 1e-6)
    k_from = c * alpha / (beta + 1) + c - (alpha + 1) / (beta + 1)
    k = np.where(below, k_below, k_from)
    level = np.maximum.accumulate(np.maximum(g, LOWEST), axis=1)
    before = np.concatenate([np.zeros((len(x), 1)), level[:, :-1]], axis=1)
    return ((level - before) * p / (k + 1) + (1 - level) * p).sum(axis=1)


def price_at_offsets(f, h, x, s, c, block=64):
    whole = x == np.trunc(x)
    upper, t, lower = bracket(x, h)
    last = len(f) - 1
    upper = np.where(whole, np.clip(np.nan_to_num(x), -last, last), upper).astype(np.int64)
    out = np.empty(len(x))
    for start in range(0, len(x), block):  # bounded temporaries
        sl = slice(start, start + block)
        out[sl] = price_against_field(shift_whole(f, upper[sl]), s, c)
    frac = np.flatnonzero(~whole)
    for start in range(0, len(frac), block):
        idx = frac[start:start + block]
        at_lower = price_against_field(shift_whole(f, lower[idx]), s, c)
        out[idx] = t[idx] * out[idx] + (1 - t[idx]) * at_lower
    return out


def numpy_state_prices(density, offsets):
    f = np.cumsum(density)
    h = (len(f) - 1) // 2
    x = np.asarray(offsets, float)
    s, c = field(shift_fractional(f, x, h))
    return price_at_offsets(f, h, x, s, c)


def lookup(p, table, samples):
    """The halving search of the lookup, vectorised: count of leading entries <= p."""
    out = np.empty(len(p))
    last = len(table) - 1
    l = np.searchsorted(table, p, side="right")
    for q, pq in enumerate(p):
        if pq <= table[0]:
            out[q] = samples[0]
        elif pq >= table[last] or np.isnan(pq) or l[q] > last:
            out[q] = samples[last]
        else:
            a, b = table[l[q] - 1], table[l[q]]
            out[q] = samples[l[q] - 1] if b - a <= 0 else \
                samples[l[q] - 1] + (samples[l[q]] - samples[l[q] - 1]) * (pq - a) / (b - a)
    return out


def numpy_calibrate(density, prices, samples, guess, n_iter):
    f = np.cumsum(density)
    h = (len(f) - 1) // 2
    samples = np.asarray(samples, float)
    offsets = np.asarray(prices, float)
    current = np.asarray(guess, float)
    for _ in range(n_iter):
        s, c = field(shift_fractional(f, current, h))
        table = price_at_offsets(f, h, samples, s, c)
        offsets = lookup(np.asarray(prices, float), table, samples)
        current = offsets
    return offsets


def setup(n, cells, seed=0):
    rng = np.random.default_rng(seed)
    x = np.arange(cells) - (cells - 1) / 2
    density = np.exp(-0.5 * (x / (cells / 12)) ** 2)
    density /= density.sum()
    offsets = rng.uniform(-1, 1, n) * cells / 40
    return density, offsets


THREAD_CODE = """
import numpy as np, placings
from common import best_time
from bench_classic import setup
density, offsets = setup(20, {cells})
density, offsets = list(density), list(offsets)
print(best_time(lambda: placings.classic_state_prices(density, offsets), repeat=5, min_total=0.5))
"""


def main():
    print(machine_line())
    print("classic_state_prices: arguments as lists; time per call")
    print(f"{'n':>5}{'L':>8}{'placings ms':>14}{'numpy ms':>11}{'ratio':>8}{'max |diff|':>13}"
          f"{'ns / (n L)':>12}")
    for n, cells in [(20, 1001), (20, 10001), (5, 10001), (80, 10001), (20, 100001)]:
        density, offsets = setup(n, cells)
        d_list, o_list = list(density), list(offsets)
        ours = np.array(placings.classic_state_prices(d_list, o_list))
        ref = numpy_state_prices(density, offsets)
        diff = np.abs(ours - ref).max()
        t_ours = best_time(lambda: placings.classic_state_prices(d_list, o_list))
        t_ref = best_time(lambda: numpy_state_prices(density, offsets), repeat=3, min_total=0.5)
        print(f"{n:>5}{cells:>8}{t_ours * 1e3:14.3f}{t_ref * 1e3:11.3f}{t_ref / t_ours:8.1f}{diff:13.2e}"
              f"{t_ours / (n * cells) * 1e9:12.2f}")

    print("\nclassic_state_prices, n = 20: one thread against two")
    for cells in (1001, 10001):
        t1 = time_in_subprocess(THREAD_CODE.format(cells=cells), 1)
        t2 = time_in_subprocess(THREAD_CODE.format(cells=cells), 2)
        print(f"  L = {cells:>6}: 1 thread {t1 * 1e3:8.3f} ms, 2 threads {t2 * 1e3:8.3f} ms, "
              f"speed-up {t1 / t2:4.2f}")

    print("\nclassic_calibrate: T = 200 samples, n = 20, n_iter = 3")
    print(f"{'L':>8}{'placings ms':>14}{'numpy ms':>11}{'ratio':>8}{'max |diff|':>13}")
    for cells in (1001, 10001):
        density, truth = setup(20, cells, seed=1)
        prices = placings.classic_state_prices(list(density), list(truth))
        span = cells / 20
        samples = list(np.linspace(span, -span, 200))
        guess = [0.0] * 20
        d_list = list(density)
        ours = np.array(placings.classic_calibrate(d_list, prices, samples, guess, 3))
        ref = numpy_calibrate(density, prices, samples, guess, 3)
        diff = np.abs(ours - ref).max()
        t_ours = best_time(lambda: placings.classic_calibrate(d_list, prices, samples, guess, 3), repeat=3)
        t_ref = best_time(lambda: numpy_calibrate(density, prices, samples, guess, 3), repeat=3,
                          min_total=0.5)
        print(f"{cells:>8}{t_ours * 1e3:14.3f}{t_ref * 1e3:11.3f}{t_ref / t_ours:8.1f}{diff:13.2e}")


if __name__ == "__main__":
    main()
