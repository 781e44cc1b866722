"""Harville's model and the discounted Harville model, the comparisons analysts make.

Harville's rule (the Plackett-Luce model with the win probabilities as strengths): the
winner is i with probability p_i, and each later place goes to a remaining runner in
proportion to its strength among those left. The discounted model of Lo and Bacon-Shone
takes the later places in proportion to q = p**lam / sum(p**lam) instead (lam = 1 is
Harville's): favourites' chances of the lesser places shrink, longshots' grow.

exacta[i, j] = p_i q_j / (1 - q_i); trifecta[i, j, l] = exacta[i, j] q_l / (1 - q_i - q_j).

Top-k membership needs every ordering of the first k; it is computed as an exponential race
instead: once the winner w is out, the later places are those of independent exponential
times with rates q (the race of Plackett-Luce), so

P(i in first k) = p_i + sum over w != i of p_w P(i among the first k - 1 of the race without w),

and the latter is the integral over i's time of its density times the chance that at most
k - 2 of the others come first. In log-time the integrand is smooth and decays at both ends;
a rectangle sum at spacing 0.25 has an error near exp(-pi**2 / 0.25), far below rounding.
"""

from __future__ import annotations

import math

import numpy as np

from ._runners import FloatArray

DEFAULT_DISCOUNT = 0.85
LOG_TIME_SPACING = 0.25


def later_strengths(p: FloatArray, lam: float) -> FloatArray:
    q: FloatArray = p ** lam
    strengths: FloatArray = q / q.sum()
    return strengths


def exacta(p: FloatArray, lam: float = 1.0) -> FloatArray:
    q = later_strengths(p, lam)
    table = p[:, None] * q[None, :] / (1.0 - q)[:, None]
    np.fill_diagonal(table, 0.0)
    return table


def trifecta(p: FloatArray, lam: float = 1.0) -> FloatArray:
    q = later_strengths(p, lam)
    n = len(p)
    left = 1.0 - q[:, None] - q[None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        third = np.where(left[:, :, None] > 0.0, q[None, None, :] / left[:, :, None], 0.0)
    table = exacta(p, lam)[:, :, None] * third
    i = np.arange(n)
    table[i, :, i] = 0.0
    table[:, i, i] = 0.0
    return np.asarray(table)


def top_k(p: FloatArray, k: int, lam: float = 1.0) -> FloatArray:
    """Each runner's chance of finishing in the first k."""
    n = len(p)
    if k <= 0:
        return np.zeros(n)
    if k >= n:
        return np.ones(n)
    if k == 1:
        return p.copy()
    q = later_strengths(p, lam)
    out = p.copy()
    for w in range(n):
        rest = np.delete(np.arange(n), w)
        out[rest] += p[w] * _race_top(q[rest], k - 1)
    return out


def _race_top(rates: FloatArray, m: int) -> FloatArray:
    """P(runner i among the first m) in an exponential race with the given rates."""
    n = len(rates)
    if m >= n:
        return np.ones(n)
    # Log-time lattice: below lo every runner's chance of having finished is under 1e-17,
    # above hi the slowest runner's survival is under e**-40.
    lo = math.log(1e-17 / float(rates.sum()))
    hi = math.log(40.0 / float(rates.min()))
    x = np.arange(lo, hi + LOG_TIME_SPACING, LOG_TIME_SPACING)
    t = np.exp(x)
    done = -np.expm1(-rates[:, None] * t[None, :])        # (n, points): finished by t
    left = np.exp(-rates[:, None] * t[None, :])
    density = rates[:, None] * t[None, :] * left            # d/dx of done
    # Counts of finishers before t among runners before i (prefix) and after i (suffix),
    # truncated at m - 1 (no more may come first).
    prefix = np.zeros((n, m, len(x)))
    suffix = np.zeros((n, m, len(x)))
    prefix[0, 0] = 1.0
    suffix[n - 1, 0] = 1.0
    for i in range(1, n):
        prefix[i] = prefix[i - 1] * left[i - 1]
        prefix[i, 1:] += prefix[i - 1, :-1] * done[i - 1]
        j = n - 1 - i
        suffix[j] = suffix[j + 1] * left[j + 1]
        suffix[j, 1:] += suffix[j + 1, :-1] * done[j + 1]
    # P(at most m - 1 others finished) = sum over a + b <= m - 1 of prefix[a] suffix[b].
    cumulative_suffix = np.cumsum(suffix, axis=1)
    fewer = np.einsum("iax,iax->ix", prefix, cumulative_suffix[:, ::-1, :])
    result: FloatArray = (density * fewer).sum(axis=1) * LOG_TIME_SPACING
    return result
