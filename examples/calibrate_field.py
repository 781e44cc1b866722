"""Calibrate a factor field to market win prices.

Given target win probabilities, find the locations mu of a min-wins factor field
(lowest performance wins) whose win probabilities match them. Newton's method in mu:
each step solves J delta = target - p(mu) matrix-free by preconditioned conjugate
gradients on `jacobian_vector_product`, with the own slopes of `forward_and_slopes`
as a diagonal preconditioner.

Why conjugate gradients fit: the continuum ("ibp") Jacobian of the raw win
probabilities is a weighted Laplacian, J[i, k] = integral of f_i f_k prod_{l != i, k} S_l
for k != i (>= 0: a rival moving back helps i) and J[i, i] = -sum_k J[i, k]. It is
symmetric, negative semi-definite, and J 1 = 0: a common shift of mu changes nothing.
So -J is positive definite on the mean-zero subspace, the residual (a difference of two
probability vectors) lies in it, and CG keeps every step there: the mean of mu is the
pinned degree of freedom. The Jacobian of the normalised probabilities p = p_raw / T is
(J - p 1'J) / T = J / T, since 1'J = 0.

    python examples/calibrate_field.py --entrants 16 --tol 1e-10
"""

import argparse
import time

import numpy as np

import placings


def fair_probabilities(odds, method="power"):
    """Win probabilities from decimal odds, with the bookmaker's margin removed.

    The implied probabilities 1/odds add up to 1 + overround. "proportional" divides
    them by their sum; "power" raises them to the power c that makes them sum to one
    (c > 1 when there is a margin), which takes relatively more margin off the
    longshots, as bookmakers tend to load it there.
    """
    implied = 1.0 / np.asarray(odds, dtype=float)
    if method == "proportional":
        return implied / implied.sum()
    if method != "power":
        raise ValueError(f"unknown margin method {method!r}")
    # sum(implied**c) falls strictly in c (every implied < 1): Newton on log-space from c = 1.
    log_implied = np.log(implied)
    c = 1.0
    for _ in range(100):
        terms = implied ** c
        step = (terms.sum() - 1.0) / (terms * log_implied).sum()
        c -= step
        if abs(step) < 1e-15:
            break
    p = implied ** c
    return p / p.sum()


def conjugate_gradient(apply_a, b, inv_diag, rtol, max_iter):
    """Preconditioned CG for A x = b with A symmetric positive (semi-)definite."""
    x = np.zeros_like(b)
    r = b.copy()
    z = inv_diag * r
    direction = z.copy()
    rz = r @ z
    b_norm = np.linalg.norm(b)
    for it in range(1, max_iter + 1):
        a_dir = apply_a(direction)
        alpha = rz / (direction @ a_dir)
        x += alpha * direction
        r -= alpha * a_dir
        if np.linalg.norm(r) <= rtol * b_norm:
            break
        z = inv_diag * r
        rz_new = r @ z
        direction = z + (rz_new / rz) * direction
        rz = rz_new
    return x - x.mean(), it


def calibrate(target, v, d, f, w, mu0=None, tol=1e-10, max_newton=30, points=501,
              jvp_points=None, log=print):
    """Locations mu whose normalised win probabilities match `target` to `tol`.

    Returns (mu, history) with one (max abs residual, CG steps) pair per Newton step.
    mu is centred (mean zero); the default lattice window is used throughout, and the
    Jacobian-vector products use the forward pass's lattice unless `jvp_points` is given.
    """
    jvp_points = points if jvp_points is None else jvp_points
    target = np.asarray(target, dtype=float)
    n = len(target)
    if mu0 is None:
        # A rough start: better-priced entrants a little further forward.
        mu0 = -0.3 * (np.log(target) - np.log(target).mean())
    mu = np.array(mu0, dtype=float) - np.mean(mu0)
    history = []

    p, slopes, total = placings.forward_and_slopes(mu, v, d, f, w, points)
    residual = target - p
    for newton in range(max_newton + 1):
        size = np.abs(residual).max()
        if log:
            log(f"  Newton {newton:2d}: max |p - target| = {size:.3e}")
        if size <= tol:
            history.append((size, 0))
            return mu, history
        if newton == max_newton:
            break

        # Solve (-J/T) delta = -residual. The own slopes (dp_raw_i/dmu_i < 0) are the
        # diagonal of J up to the window's edge terms.
        def apply_a(direction, mu=mu, total=total):
            return -placings.jacobian_vector_product(mu, v, d, f, w, direction, jvp_points) / total

        inv_diag = total / -slopes
        forcing = min(0.1, size)
        delta, cg_steps = conjugate_gradient(apply_a, -residual, inv_diag, forcing, 4 * n)
        history.append((size, cg_steps))

        # Backtrack on the largest residual; far from the solution a full step can overshoot.
        step = 1.0
        while True:
            trial = mu + step * delta
            p, slopes, total = placings.forward_and_slopes(trial, v, d, f, w, points)
            if np.abs(target - p).max() < size or step < 1e-3:
                break
            step *= 0.5
        mu = trial
        residual = target - p
    raise RuntimeError(f"no convergence in {max_newton} Newton steps "
                       f"(max residual {np.abs(residual).max():.3e})")


def market(n, seed=3):
    """A synthetic market: n entrants' decimal odds with about 18% overround."""
    rng = np.random.default_rng(seed)
    strength = np.sort(rng.gamma(1.2, 1.0, n))[::-1] + 0.05
    fair = strength / strength.sum()
    return 1.0 / (fair ** 0.95 * 1.18 / (fair ** 0.95).sum())


def factor_field(n, factors=1, nodes=16, seed=7):
    """Loadings, variances and a tensor Gauss-Hermite rule for independent normal factors."""
    rng = np.random.default_rng(seed)
    v = 0.3 * rng.standard_normal((n, factors))
    d = rng.uniform(0.6, 1.2, n)
    x, wx = np.polynomial.hermite_e.hermegauss(nodes)
    grids = np.meshgrid(*([x] * factors), indexing="ij")
    weights = np.meshgrid(*([wx / wx.sum()] * factors), indexing="ij")
    f = np.column_stack([g.ravel() for g in grids])
    w = np.prod(np.column_stack([g.ravel() for g in weights]), axis=1)
    return v, d, f, w


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entrants", type=int, default=16)
    parser.add_argument("--factors", type=int, default=1)
    parser.add_argument("--nodes", type=int, default=16, help="Gauss-Hermite nodes per factor")
    parser.add_argument("--tol", type=float, default=1e-10)
    parser.add_argument("--margin", choices=["power", "proportional"], default="power")
    args = parser.parse_args(argv)

    odds = market(args.entrants)
    target = fair_probabilities(odds, args.margin)
    v, d, f, w = factor_field(args.entrants, args.factors, args.nodes)
    print(f"{args.entrants} entrants, overround {(1 / odds).sum() - 1:.1%} removed "
          f"({args.margin}); {len(w)} factor nodes")
    start = time.perf_counter()
    mu, history = calibrate(target, v, d, f, w, tol=args.tol)
    elapsed = time.perf_counter() - start
    p, _, _ = placings.forward_and_slopes(mu, v, d, f, w)
    print(f"converged in {len(history) - 1} Newton steps "
          f"({sum(h[1] for h in history)} Jacobian-vector products), {elapsed * 1e3:.0f} ms")
    print(f"{'entrant':>7}{'odds':>8}{'target':>10}{'mu':>10}")
    for i in range(args.entrants):
        print(f"{i:7d}{odds[i]:8.2f}{target[i]:10.5f}{mu[i]:10.4f}")
    return {"target": target, "mu": mu, "history": history, "field": (v, d, f, w),
            "residual": np.abs(p - target).max()}


if __name__ == "__main__":
    main()
