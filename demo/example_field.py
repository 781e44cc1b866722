"""The built-in example field: a dozen entrants on two common factors."""

import numpy as np


def gauss_hermite_grid(nodes_per_factor, factors=2):
    """Tensor-product Gauss-Hermite rule for independent standard normal factors."""
    x, wts = np.polynomial.hermite_e.hermegauss(nodes_per_factor)
    wts = wts / wts.sum()
    grids = np.meshgrid(*([x] * factors), indexing="ij")
    weight_grids = np.meshgrid(*([wts] * factors), indexing="ij")
    f = np.column_stack([g.ravel() for g in grids])
    w = np.prod(np.column_stack([g.ravel() for g in weight_grids]), axis=1)
    return f, w


# The race card: decimal win odds as a bookmaker offers them (overround about 15.5%).
EXAMPLE_ODDS = [4.0, 5.0, 6.5, 8.0, 10.0, 12.0, 15.0, 17.0, 23.0, 29.0, 41.0, 67.0]


def example_field(nodes_per_factor=8):
    names = ["Aster", "Bramble", "Cinder", "Dorado", "Ember", "Fathom",
             "Gale", "Halcyon", "Ibis", "Juniper", "Kestrel", "Lumen"]
    mu = np.array([-0.55, -0.40, -0.30, -0.20, -0.10, 0.0,
                   0.05, 0.15, 0.25, 0.35, 0.50, 0.70])
    # Loadings on a "going" factor and a "pace" factor.
    v = np.array([[0.30, 0.10], [0.25, -0.15], [0.10, 0.30], [0.35, 0.05],
                  [-0.20, 0.25], [0.15, -0.30], [0.05, 0.05], [-0.30, 0.10],
                  [0.20, 0.20], [-0.10, -0.25], [0.25, -0.05], [0.00, 0.35]])
    d = np.array([0.80, 0.90, 0.70, 1.00, 0.85, 0.95,
                  0.75, 1.10, 0.90, 0.80, 1.05, 0.95])
    f, w = gauss_hermite_grid(nodes_per_factor)
    return names, mu, v, d, f, w


def simulate_winners(mu, v, d, draws, seed=1):
    """Monte Carlo of the factor model: the lowest performance wins."""
    rng = np.random.default_rng(seed)
    counts = np.zeros(len(mu))
    batch = 200_000
    done = 0
    while done < draws:
        b = min(batch, draws - done)
        factors = rng.standard_normal((b, v.shape[1]))
        perf = mu + factors @ v.T + np.sqrt(d) * rng.standard_normal((b, len(mu)))
        counts += np.bincount(perf.argmin(axis=1), minlength=len(mu))
        done += b
    p = counts / draws
    return p, np.sqrt(p * (1 - p) / draws)
