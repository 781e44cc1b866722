"""ordered_prefixes k = 3 against the same trifecta table written with NumPy/SciPy."""

import numpy as np
from scipy.special import log_ndtr, ndtr

import placings
from common import best_time, numpy_lattice, peak_rise_kib, random_field


def numpy_trifecta(mu, v, d, f, w, points):
    n = len(mu)
    sd, loc, x, dx, lnc = numpy_lattice(mu, v, d, f, points)
    out = np.zeros((n, n, n))
    off = ~np.eye(n, dtype=bool)
    for r in range(len(w)):
        z = (x[None, :] - loc[r][:, None]) / sd[:, None]
        ls = log_ndtr(-z)
        ld = -0.5 * z * z - lnc[:, None]
        cdf = ndtr(z)
        S = ls.sum(axis=0)
        # G[a, b, t]: a and b below x_t with a ahead of b (running sum, current point at half weight)
        mass = np.exp(ld)[None, :, :] * cdf[:, None, :]
        G = (np.cumsum(mass, axis=2) - 0.5 * mass) * dx
        # third entrant c at x_t, every other entrant above
        top = np.exp(ld + S[None, :] - ls)  # n x points
        e = top[None, None, :, :] / np.exp(ls)[:, None, None, :] / np.exp(ls)[None, :, None, :]
        block = np.einsum("abct,abt->abc", e, G) * dx
        mask = off[:, :, None] & off[:, None, :] & off[None, :, :]
        out += w[r] * np.where(mask, block, 0.0)
    return out.ravel()


def main():
    n, m, points = 20, 32, 501
    args = random_field(n, 2, m)
    ours, _ = placings.ordered_prefixes(*args, points=points, k=3)
    ref = numpy_trifecta(*args, points)
    diff = np.abs(ours - ref).max()
    t_ours = best_time(lambda: placings.ordered_prefixes(*args, points=points, k=3), repeat=3)
    t_ref = best_time(lambda: numpy_trifecta(*args, points), repeat=2)
    print(f"ordered_prefixes k = 3: n = {n}, q = 2, m = {m}, points = {points}")
    peak = peak_rise_kib(f"from common import random_field\nargs = random_field({n}, 2, {m})",
                         f"placings.ordered_prefixes(*args, points={points}, k=3)")
    print(f"placings {t_ours * 1e3:.2f} ms, numpy/scipy {t_ref * 1e3:.2f} ms, "
          f"ratio {t_ref / t_ours:.1f}, max |diff| {diff:.2e}, peak memory rise {peak} KiB")


if __name__ == "__main__":
    main()
