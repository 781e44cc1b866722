"""forward_and_slopes against the same lattice sums written with NumPy/SciPy, and one
thread against two."""

import numpy as np
from scipy.special import log_ndtr

import placings
from common import best_time, numpy_lattice, random_field, time_in_subprocess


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


THREAD_CODE = """
import numpy as np, placings
from common import best_time, random_field
args = random_field({n}, 2, 64)
print(best_time(lambda: placings.forward_and_slopes(*args, points=501), repeat=7, min_total=1.0))
"""


def main():
    print("forward_and_slopes: q = 2, m = 64 nodes, points = 501")
    print(f"{'n':>6}{'placings ms':>14}{'numpy ms':>12}{'ratio':>9}{'max |diff|':>13}"
          f"{'1 thread ms':>13}{'numpy/1 thr':>13}{'2 threads ms':>14}{'speed-up':>10}")
    for n in (20, 200):
        args = random_field(n, 2, 64)
        ours = placings.forward_and_slopes(*args, points=501)
        ref = numpy_forward(*args, 501)
        diff = max(np.abs(ours[0] - ref[0]).max(), np.abs(ours[1] - ref[1]).max())
        t_ours = best_time(lambda: placings.forward_and_slopes(*args, points=501))
        t_ref = best_time(lambda: numpy_forward(*args, 501), repeat=5, min_total=1.0)
        t1 = time_in_subprocess(THREAD_CODE.format(n=n), 1)
        t2 = time_in_subprocess(THREAD_CODE.format(n=n), 2)
        print(f"{n:>6}{t_ours * 1e3:14.3f}{t_ref * 1e3:12.3f}{t_ref / t_ours:9.1f}{diff:13.2e}"
              f"{t1 * 1e3:13.3f}{t_ref / t1:13.2f}{t2 * 1e3:14.3f}{t1 / t2:10.2f}")


if __name__ == "__main__":
    main()
