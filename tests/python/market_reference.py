"""Independent reference values of a normal field's markets, by composite Gauss-Legendre
quadrature in NumPy/SciPy (no lattice, no kernel): the yardstick of the pricing tests.

Runner i performs mu_i + loadings_i . F + sd_i Z_i (lowest wins); the factors are
integrated by a Gauss-Hermite rule of its own size, each conditional field of independent
normals by 16-point Gauss-Legendre panels a quarter of the smallest sd wide:

- win_i = int f_i(x) prod_{o != i} S_o(x) dx;
- top-k_i = int f_i(x) P(at most k - 1 others below x) dx (Poisson-binomial counts);
- exacta[i, j] = int f_j(y) F_i(y) prod_{o != i, j} S_o(y) dy;
- trifecta[i, j, l] = int f_l(z) H_ij(z) prod_{o != i, j, l} S_o(z) dz with
  H_ij(z) = P(X_i < X_j < z) = int_{-inf}^z f_j(y) F_i(y) dy, itself by Gauss-Legendre on
  the panels below z and a mapped rule on the part-panel up to z.

For Harville's models, every finishing order and its probability (`harville_orders`).
"""

import itertools

import numpy as np
from scipy.special import log_ndtr, ndtr

from conftest import hermite_rule

GL_NODES, GL_WEIGHTS = np.polynomial.legendre.leggauss(16)


def _panels(lo, hi, width):
    edges = np.linspace(lo, hi, int(np.ceil((hi - lo) / width)) + 1)
    a, b = edges[:-1, None], edges[1:, None]
    x = (0.5 * (b - a) * GL_NODES + 0.5 * (a + b)).ravel()
    wx = (0.5 * (b - a) * GL_WEIGHTS).ravel()
    return edges, x, wx


def _conditional_fields(mu, sd, loadings, nodes):
    """(locations (m, n), weights (m,)) of the Gauss-Hermite rule over the factors."""
    loadings = np.zeros((len(mu), 0)) if loadings is None else np.asarray(loadings, float).reshape(len(mu), -1)
    q = loadings.shape[1]
    if q == 0:
        return mu[None, :], np.ones(1)
    f, w = hermite_rule(q, nodes)
    return mu[None, :] + f @ loadings.T, w


def markets(mu, sd, loadings=None, ks=(2, 3), nodes=120, trifecta=True):
    """(win, {k: top-k}, exacta, trifecta or None) of the field, by quadrature."""
    mu = np.asarray(mu, float)
    n = len(mu)
    sd = np.broadcast_to(np.asarray(sd, float), (n,))
    locs, weights = _conditional_fields(mu, sd, loadings, nodes)
    win, exacta = np.zeros(n), np.zeros((n, n))
    top = {k: np.zeros(n) for k in ks}
    tri = np.zeros((n, n, n)) if trifecta else None
    for loc, weight in zip(locs, weights):
        lo, hi = loc.min() - 12 * sd.max(), loc.max() + 12 * sd.max()
        edges, x, wx = _panels(lo, hi, 0.25 * sd.min())
        z = (x[None, :] - loc[:, None]) / sd[:, None]              # (n, points)
        log_s = log_ndtr(-z)
        cdf = ndtr(z)
        dens = np.exp(-0.5 * z * z) / (np.sqrt(2 * np.pi) * sd[:, None])
        log_all = log_s.sum(axis=0)
        win += weight * (dens * np.exp(log_all - log_s)) @ wx
        # exacta[i, j]: j at y, i below, the rest above.
        ex = np.einsum("jx,ix,ijx->ij", dens, cdf,
                       np.exp(log_all[None, None, :] - log_s[:, None, :] - log_s[None, :, :]) * wx)
        np.fill_diagonal(ex, 0.0)
        exacta += weight * ex
        for k in ks:
            top[k] += weight * _top_k(dens, cdf, wx, k)
        if trifecta:
            tri += weight * _trifecta(loc, sd, edges, x, wx, dens, log_s, log_all)
    return win, top, exacta, tri


def _top_k(dens, cdf, wx, k):
    n = dens.shape[0]
    out = np.zeros(n)
    for i in range(n):
        counts = np.zeros((k, dens.shape[1]))
        counts[0] = 1.0
        for o in range(n):
            if o == i:
                continue
            counts[1:] = counts[1:] * (1 - cdf[o]) + counts[:-1] * cdf[o]
            counts[0] = counts[0] * (1 - cdf[o])
        out[i] = (dens[i] * counts.sum(axis=0)) @ wx
    return out


def _trifecta(loc, sd, edges, x, wx, dens, log_s, log_all):
    n = len(loc)
    # H_ij at every outer node: whole panels below it, then the part-panel up to it.
    per_panel = len(GL_NODES)
    panel_of = np.repeat(np.arange(len(edges) - 1), per_panel)
    start = edges[panel_of]
    # Mapped rule on [start, x] for every outer node.
    y = (0.5 * (x - start))[:, None] * GL_NODES[None, :] + (0.5 * (x + start))[:, None]
    wy = (0.5 * (x - start))[:, None] * GL_WEIGHTS[None, :]
    zy = (y[None, :, :] - loc[:, None, None]) / sd[:, None, None]
    dens_y = np.exp(-0.5 * zy * zy) / (np.sqrt(2 * np.pi) * sd[:, None, None])
    cdf_y = ndtr(zy)
    cdf = ndtr((x[None, :] - loc[:, None]) / sd[:, None])
    out = np.zeros((n, n, n))
    for i in range(n):
        for j in range(n):
            if i == j:
                continue
            full = (dens[j] * cdf[i] * wx).reshape(-1, per_panel).sum(axis=1)
            below = np.concatenate([[0.0], np.cumsum(full)])[panel_of]
            part = (dens_y[j] * cdf_y[i] * wy).sum(axis=1)
            h = below + part
            rest = np.exp(log_all[None, :] - log_s[i] - log_s[j] - log_s)   # (l, points)
            out[i, j] = (dens * rest * h[None, :]) @ wx
            out[i, j, [i, j]] = 0.0
    return out


def harville_orders(p, lam=1.0):
    """Every finishing order and its probability under the discounted Harville model: the
    winner in proportion to p, each later place in proportion to p**lam among those left."""
    q = p ** lam / (p ** lam).sum()
    for order in itertools.permutations(range(len(p))):
        prob, left = p[order[0]], 1.0 - q[order[0]]
        for runner in order[1:-1]:
            prob *= q[runner] / left
            left -= q[runner]
        yield order, prob
