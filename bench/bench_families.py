"""Cost of each base family per (node, entrant, lattice point) cell, against the normal
(forward_and_slopes_base); families 4 to 6 evaluate special functions point by point."""

import numpy as np

import placings
from common import best_time, machine_line, peak_rise_kib, random_field

FAMILIES = [
    (0, "normal", []),
    (1, "Gumbel (min)", []),
    (2, "logistic", []),
    (3, "Laplace", []),
    (4, "generalized normal", [1.5, 1.2]),
    (5, "Student t", [5.0, 0.8]),
    (6, "skew-normal", [2.0, -0.5, 1.1]),
    (7, "type I gen. logistic", [1.5, 0.3, 1.1]),
    (8, "normal mixture", [0.3, 1.5, 0.5, 0.1, 1.0]),
]


def main():
    print(machine_line())
    n, m, points = 20, 32, 501
    mu, v, d, f, w = random_field(n, 2, m)
    cells = n * m * points
    nan = float("nan")
    print(f"forward_and_slopes_base: n = {n}, q = 2, m = {m}, points = {points} "
          f"({cells:,} cells)")
    print(f"{'id':>3}  {'family':<22}{'ns / cell':>10}{'vs normal':>11}")
    base = None
    for base_id, name, params in FAMILIES:
        t = best_time(lambda: placings.forward_and_slopes_base(mu, v, d, f, w, points, nan, nan,
                                                               base_id, params), repeat=7, min_total=1.0)
        per_cell = t / cells * 1e9
        base = base or per_cell
        print(f"{base_id:>3}  {name:<22}{per_cell:10.2f}{per_cell / base:11.2f}")
    peak = peak_rise_kib(f"from common import random_field\nargs = random_field({n}, 2, {m})",
                         f"placings.forward_and_slopes_base(*args, {points}, float('nan'), float('nan'), 8,"
                         f" [0.3, 1.5, 0.5, 0.1, 1.0])")
    print(f"peak memory rise of one call (family 8): {peak} KiB")


if __name__ == "__main__":
    main()
