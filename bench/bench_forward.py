"""forward_and_slopes: time per (node, entrant, lattice point) cell on one core; against the
same lattice sums in NumPy/SciPy (one thread against one and against two) and against this
library's own scalar path
(PLACINGS_SIMD=0); one thread against two, also with a single factor node; peak memory; and
a log-log plot of time per call against n and against points (forward_scaling.png)."""

import os
import sys

import numpy as np
from scipy.special import log_ndtr

import placings
from common import (best_time, machine_line, numpy_lattice, peak_rise_kib, random_field, simd_levels,
                    time_in_fresh_process)


def numpy_forward(mu, v, d, f, w, points):
    sd, loc, x, dx, lnc = numpy_lattice(mu, v, d, f, points)
    p_raw = np.zeros(len(mu))
    slopes = np.zeros(len(mu))
    for r in range(len(w)):
        z = (x[None, :] - loc[r][:, None]) / sd[:, None]
        ls = log_ndtr(-z)
        ld = -0.5 * z * z - lnc[:, None]
        e = ld + ls.sum(axis=0) - ls
        g = np.where(e > -745, np.exp(e), 0.0)
        p_raw += g.sum(axis=1) * w[r] * dx
        slopes += (z / sd[:, None] * g).sum(axis=1) * w[r] * dx
    total = p_raw.sum()
    return p_raw / total, slopes, total


def timed(n, m, points, threads, simd=None):
    env = {"PLACINGS_NUM_THREADS": str(threads)}
    if simd is not None:
        env["PLACINGS_SIMD"] = simd
    return time_in_fresh_process(f"args = random_field({n}, 2, {m})",
                                 f"placings.forward_and_slopes(*args, points={points})", env)


def main():
    print(machine_line())
    print(f"instruction set: {os.environ.get('PLACINGS_SIMD', 'widest available')}; "
          f"q = 2 factors, times are best of several calls")
    print("\nforward_and_slopes, m = 64 nodes, points = 501")
    print(f"{'n':>5}{'ns/cell 1 thr':>15}{'NumPy ms':>10}{'1 thr ms':>10}{'NumPy/1 thr':>13}{'2 thr ms':>10}"
          f"{'NumPy/2 thr':>13}{'scalar 1 thr ms':>17}{'scalar/vector':>15}{'max |diff|':>12}{'peak KiB':>10}")
    for n in (20, 200):
        m, points = 64, 501
        args = random_field(n, 2, m)
        ours = placings.forward_and_slopes(*args, points=points)
        ref = numpy_forward(*args, points)
        diff = max(np.abs(ours[0] - ref[0]).max(), np.abs(ours[1] - ref[1]).max())
        t_numpy = best_time(lambda: numpy_forward(*args, points), repeat=5, min_total=1.0)
        t1 = timed(n, m, points, 1)
        t2 = timed(n, m, points, 2)
        t_scalar = timed(n, m, points, 1, "0")
        peak = peak_rise_kib(f"from common import random_field\nargs = random_field({n}, 2, {m})",
                             f"placings.forward_and_slopes(*args, points={points})", threads=2)
        print(f"{n:>5}{t1 / (n * m * points) * 1e9:15.2f}{t_numpy * 1e3:10.1f}{t1 * 1e3:10.2f}{t_numpy / t1:13.1f}"
              f"{t2 * 1e3:10.2f}{t_numpy / t2:13.1f}{t_scalar * 1e3:17.1f}{t_scalar / t1:15.1f}{diff:12.1e}{peak:10}")

    by_level("forward_and_slopes", 200, 64, 501)

    print("\none factor node (an independent field), n = 200, points = 20001")
    t1 = timed(200, 1, 20001, 1)
    t2 = timed(200, 1, 20001, 2)
    print(f"1 thread {t1 * 1e3:.2f} ms, 2 threads {t2 * 1e3:.2f} ms, speed-up {t1 / t2:.2f}")

    plot(os.path.join(os.path.dirname(os.path.abspath(__file__)), "forward_scaling.png"))


def by_level(name, n, m, points):
    """One thread at each PLACINGS_SIMD level the machine has, against the NumPy/SciPy pass."""
    args = random_field(n, 2, m)
    t_numpy = best_time(lambda: numpy_forward(*args, points), repeat=5, min_total=1.0)
    print(f"\n{name}, n = {n}, m = {m}, points = {points}, one thread, at each instruction-set level "
          f"(NumPy/SciPy pass {t_numpy * 1e3:.1f} ms)")
    print(f"{'level':>8}{'ms':>9}{'ns/cell':>9}{'NumPy/this':>12}{'scalar/this':>13}{'narrower/this':>15}")
    times = []
    for level in simd_levels():
        t = timed(n, m, points, 1, level)
        narrower = f"{times[-1] / t:15.2f}" if times else f"{'':>15}"
        times.append(t)
        print(f"{level:>8}{t * 1e3:9.2f}{t / (n * m * points) * 1e9:9.2f}{t_numpy / t:12.1f}{times[0] / t:13.2f}"
              f"{narrower}")


def plot(path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\n(matplotlib missing: no plot)")
        return
    ns = [10, 20, 50, 100, 200, 500, 1000, 2000]
    by_n = []
    for n in ns:
        args = random_field(n, 2, 16)
        by_n.append(best_time(lambda: placings.forward_and_slopes(*args, points=501), repeat=3))
    pts = [101, 201, 501, 1001, 2001, 5001, 10001, 20001]
    args = random_field(100, 2, 16)
    by_points = [best_time(lambda: placings.forward_and_slopes(*args, points=p), repeat=3) for p in pts]
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    for ax, xs, ys, label, title in ((axes[0], ns, by_n, "n entrants", "points = 501, m = 16"),
                                     (axes[1], pts, by_points, "lattice points", "n = 100, m = 16")):
        ax.loglog(xs, np.array(ys) * 1e3, "o-", label="forward_and_slopes")
        ref = np.array(xs, dtype=float) / xs[-1] * ys[-1] * 1e3
        ax.loglog(xs, ref, "--", color="grey", label="linear growth")
        ax.set_xlabel(label)
        ax.set_ylabel("ms per call (2 threads)")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    slope_n = np.polyfit(np.log(ns[3:]), np.log(by_n[3:]), 1)[0]
    slope_p = np.polyfit(np.log(pts[3:]), np.log(by_points[3:]), 1)[0]
    print(f"\nplot: {path}; fitted log-log slopes (upper half): {slope_n:.2f} in n, {slope_p:.2f} in points")


if __name__ == "__main__":
    sys.exit(main())
