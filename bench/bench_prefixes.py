"""ordered_prefixes k = 3 against the same trifecta table written with NumPy/SciPy."""

import numpy as np
from scipy.special import log_ndtr, ndtr

import placings
from common import best_time, machine_line, numpy_lattice, peak_rise_kib, random_field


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
    print(machine_line())
    print("ordered_prefixes k = 3 against the same table in NumPy/SciPy (default threads)")
    print(f"{'case':<26}{'placings ms':>13}{'NumPy ms':>11}{'ratio':>8}{'max |diff|':>12}{'peak KiB':>10}")
    for n, q, m in ((16, 1, 12), (20, 2, 32)):
        points = 501
        args = random_field(n, q, m)
        ours, _ = placings.ordered_prefixes(*args, points=points, k=3)
        ref = numpy_trifecta(*args, points)
        diff = np.abs(ours - ref).max()
        t_ours = best_time(lambda: placings.ordered_prefixes(*args, points=points, k=3), repeat=5)
        t_ref = best_time(lambda: numpy_trifecta(*args, points), repeat=2)
        peak = peak_rise_kib(f"from common import random_field\nargs = random_field({n}, {q}, {m})",
                             f"placings.ordered_prefixes(*args, points={points}, k=3)")
        print(f"{f'n = {n}, q = {q}, m = {m}':<26}{t_ours * 1e3:13.2f}{t_ref * 1e3:11.1f}{t_ref / t_ours:8.1f}"
              f"{diff:12.2e}{peak:10}")


if __name__ == "__main__":
    main()
