"""The simulation baselines against NumPy: ghk_all_shares against a vectorised NumPy GHK of
the same algorithm (Acklam's inverse normal with one Halley step, NumPy's own generator), and
per_winner_reduced_rank against the same rectangles in NumPy; one thread against two, and the
one-value path (PLACINGS_SIMD=0) against the vector path on one thread."""

import os
import subprocess
import sys

import numpy as np
from scipy.special import erfc

import placings
from common import best_time, machine_line, random_field, time_in_subprocess

SQRT_HALF = 0.7071067811865476


def inverse_normal(h):
    """Acklam's rational approximation in its three regions, then one Halley step."""
    a = (-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
         1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00)
    b = (-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
         6.680131188771972e+01, -1.328068155288572e+01)
    c = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
         -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00)
    d = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00)

    def tail(q):
        return (((((c[0]*q + c[1])*q + c[2])*q + c[3])*q + c[4])*q + c[5]) / \
            ((((d[0]*q + d[1])*q + d[2])*q + d[3])*q + 1.0)

    x = np.empty_like(h)
    lower, upper = h < 0.02425, h > 0.97575
    central = ~(lower | upper)
    x[lower] = tail(np.sqrt(-2.0 * np.log(h[lower])))
    x[upper] = -tail(np.sqrt(-2.0 * np.log(1.0 - h[upper])))
    q = h[central] - 0.5
    r = q * q
    x[central] = (((((a[0]*r + a[1])*r + a[2])*r + a[3])*r + a[4])*r + a[5]) * q / \
        (((((b[0]*r + b[1])*r + b[2])*r + b[3])*r + b[4])*r + 1.0)
    e = 0.5 * erfc(x * -SQRT_HALF) - h
    w = (e * 2.5066282746310002) * np.exp(x * (x * 0.5))
    return x - w / ((x * 0.5) * w + 1.0)


def numpy_ghk_raw(mu, sigma, alternatives, r_draws, rng):
    """Unnormalised GHK estimates for the given alternatives together: stage t works on
    (alternatives x draws) arrays."""
    n = len(mu)
    m = n - 1
    alt = np.asarray(alternatives)
    others = np.array([[i for i in range(n) if i != b] for b in alt]).reshape(len(alt), m)
    delta = mu[others] - mu[alt][:, None]
    omega = (sigma[others[:, :, None], others[:, None, :]] - sigma[others, alt[:, None]][:, :, None]
             - sigma[alt[:, None], others][:, None, :] + sigma[alt, alt][:, None, None])
    omega += 1e-12 * np.eye(m)
    chol = np.linalg.cholesky(omega)
    eta = np.empty((m, len(alt), r_draws))
    logw = np.zeros((len(alt), r_draws))
    for t in range(m):
        acc = np.einsum("bl,lbr->br", chol[:, t, :t], eta[:t])
        bound = (-delta[:, t:t + 1] - acc) / chol[:, t, t:t + 1]
        p = 0.5 * erfc(bound * -SQRT_HALF)
        logw += np.log(np.maximum(p, 1e-300))
        h = np.clip(rng.random((len(alt), r_draws)) * p, 1e-300, 0.9999999999999999)
        eta[t] = inverse_normal(h)
    return np.exp(logw).mean(axis=1)


def numpy_ghk(mu, v, d, r_draws, seed, batched=False):
    """Shares by GHK in NumPy: alternative by alternative (vectorised over the draws), as
    the compiled kernel works, or all alternatives in one batch (vectorised over both)."""
    sigma = v @ v.T + np.diag(d)
    rng = np.random.default_rng(seed)
    if batched:
        raw = numpy_ghk_raw(mu, sigma, range(len(mu)), r_draws, rng)
    else:
        raw = np.concatenate([numpy_ghk_raw(mu, sigma, [b], r_draws, rng) for b in range(len(mu))])
    return raw / raw.sum()


def numpy_reduced_rank(mu, v, d, z):
    k = v.shape[1]
    sd = np.sqrt(d)
    out = np.empty(len(mu))
    for a in range(len(mu)):
        y = (sd[a] * z[:, k:k + 1] + ((mu[a] - mu) - z[:, :k] @ (v - v[a]).T)) / sd
        logs = np.log(np.maximum(0.5 * erfc(y * -SQRT_HALF), 1e-300))
        logs[:, a] = 0.0
        out[a] = np.exp(logs.sum(axis=1)).mean()
    return out


def time_scalar_path(code):
    """Like time_in_subprocess on one thread, with the vector paths switched off."""
    env = dict(os.environ, PLACINGS_NUM_THREADS="1", PLACINGS_SIMD="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return float(out.stdout.strip())


def field(n, k):
    mu, v, d, _, _ = random_field(n, k, 1)
    return mu, v, d


GHK_CODE = """
import placings
from common import best_time, random_field
mu, v, d, _, _ = random_field({n}, 2, 1)
print(best_time(lambda: placings.ghk_all_shares(mu, v, d, {r}, 9), repeat=3, min_total={total}))
"""

RR_CODE = """
import numpy as np, placings
from common import best_time, random_field
mu, v, d, _, _ = random_field(50, 3, 1)
z = np.random.default_rng(1).standard_normal((10000, 4))
print(best_time(lambda: placings.per_winner_reduced_rank(mu, v, d, z), repeat=3, min_total=1.0))
"""


def main():
    print(machine_line())
    print(f"load average at the start: {os.getloadavg()[0]:.2f}")
    print("ghk_all_shares against NumPy GHK of the same algorithm (NumPy's own generator), per")
    print("alternative (vectorised over draws) and batched (vectorised over alternatives and draws);")
    print("random field with 2 factors; times in ms; ratios are NumPy time / placings time;")
    print("'scalar' is one thread on the one-value path (PLACINGS_SIMD=0)")
    print(f"{'n':>4}{'R':>7}{'np per-alt':>12}{'np batched':>12}{'scalar':>9}{'1 thread':>10}{'2 threads':>11}"
          f"{'per-alt/1':>11}{'per-alt/2':>11}{'batch/2':>9}{'2 vs 1':>8}{'max |diff|':>12}")
    for n in (10, 30):
        for r in (1000, 10000):
            mu, v, d = field(n, 2)
            ours = placings.ghk_all_shares(mu, v, d, r, 9)
            ref = numpy_ghk(mu, v, d, r, 9)
            total = 0.5 if n * n * r < 2_000_000 else 2.0
            t_alt = best_time(lambda: numpy_ghk(mu, v, d, r, 9), repeat=3, min_total=total)
            t_batch = best_time(lambda: numpy_ghk(mu, v, d, r, 9, batched=True), repeat=3,
                                min_total=total)
            code = GHK_CODE.format(n=n, r=r, total=total)
            t0 = time_scalar_path(code)
            t1 = time_in_subprocess(code, 1)
            t2 = time_in_subprocess(code, 2)
            print(f"{n:>4}{r:>7}{t_alt * 1e3:12.1f}{t_batch * 1e3:12.1f}{t0 * 1e3:9.1f}{t1 * 1e3:10.1f}"
                  f"{t2 * 1e3:11.1f}{t_alt / t1:11.2f}{t_alt / t2:11.2f}{t_batch / t2:9.2f}"
                  f"{t1 / t2:8.2f}{np.abs(ours - ref).max():12.2e}")
    print("(max |diff|: two independent simulations, so only statistical agreement is expected)")
    print()
    print("per_winner_reduced_rank: n = 50, R = 10,000, K = 3, against the same rectangles in NumPy")
    mu, v, d = field(50, 3)
    z = np.random.default_rng(1).standard_normal((10000, 4))
    diff = np.abs(placings.per_winner_reduced_rank(mu, v, d, z) - numpy_reduced_rank(mu, v, d, z)).max()
    t_np = best_time(lambda: numpy_reduced_rank(mu, v, d, z), repeat=3, min_total=1.0)
    t0 = time_scalar_path(RR_CODE)
    t1 = time_in_subprocess(RR_CODE, 1)
    t2 = time_in_subprocess(RR_CODE, 2)
    print(f"{'numpy':>10}{'scalar':>9}{'1 thread':>10}{'2 threads':>11}{'numpy/1':>9}{'numpy/2':>9}{'2 vs 1':>8}"
          f"{'max |diff|':>12}")
    print(f"{t_np * 1e3:10.1f}{t0 * 1e3:9.1f}{t1 * 1e3:10.1f}{t2 * 1e3:11.1f}{t_np / t1:9.2f}{t_np / t2:9.2f}"
          f"{t1 / t2:8.2f}{diff:12.2e}")
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
