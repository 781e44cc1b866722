"""Harville's model and the discounted Harville model, the comparisons analysts make.

Harville's rule (the Plackett-Luce model with the win probabilities as strengths): the
winner is i with probability p_i, and each later place goes to a remaining runner in
proportion to its strength among those left. The discounted model of Lo and Bacon-Shone
takes the later places in proportion to q = p**lam instead (lam = 1 is Harville's; any
lam with 0 < lam <= 1e6): favourites' chances of the lesser places shrink, longshots' grow.

exacta[i, j] = p_i q_j / sum over l != i of q_l;
trifecta[i, j, l] = exacta[i, j] q_l / sum over m not in {i, j} of q_m.

The denominators are sums of the other runners' strengths, never 1 - q_i by subtraction
(all rounding when a favourite's q_i is near 1), and each is formed from strengths divided
by the largest one it holds before the power lam, (p_l / max p)**lam: every term is in
[0, 1] and the sum at least 1, so no lam over- or underflows it into inf or 0 / 0.

Top-k membership needs every ordering of the first k; it is computed as an exponential race
instead: once the winner w is out, the later places are those of independent exponential
times with rates q (the race of Plackett-Luce), so

P(i in first k) = p_i + sum over w != i of p_w P(i among the first k - 1 of the race without w),

and the latter is the integral over i's time of its density times the chance that at most
k - 2 of the others come first. In log-time the integrand is smooth and decays at both ends;
a rectangle sum at spacing 0.25 has an error near exp(-pi**2 / 0.25), far below rounding.
The lattice is the union of each runner's own window in log-time, so it stays short however
far apart lam spreads the rates.

Accuracy, measured against sums over every finishing prefix in 60-digit decimals: exacta
and trifecta cells within 1e-13 relative, top-k within 1e-15 absolute plus 1e-13 relative,
for a near-certain favourite and for lam from 1e-9 to 1e6.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._runners import FloatArray, shown

DEFAULT_DISCOUNT = 0.85
# The discount's range is 0 < lam <= 1e6: far beyond any fitted value, and well inside where
# the race's log-time lattice (spacing 1/4) still holds lam times the widest log ratio of two
# win probabilities (up to 745 lam) exactly, below 2**51 quarters.
MAX_DISCOUNT = 1e6
LOG_TIME_SPACING = 0.25
# Runner i's log-time density exp(u - e**u), u = x + log rate_i, is below 4e-18 of its mass
# beyond these offsets from -log rate_i (e**-40 to the left, exp(4 - e**4) to the right).
_EARLY, _LATE = -40.0, 4.0


def check_discount(lam: Any) -> float:
    """lam as a float, or a ValueError (TypeError for no number) naming it."""
    if isinstance(lam, (bool, np.bool_)) or not isinstance(lam, numbers.Real):
        raise TypeError(f"lam must be a number, got {shown(lam)}")
    try:
        value = float(lam)
    except OverflowError:
        value = math.inf
    if not 0.0 < value <= MAX_DISCOUNT:
        raise ValueError(f"lam must be positive and at most 1e6, got {shown(lam)}")
    return value


def _shares(p: FloatArray, lam: float, mask: NDArray[np.bool_]) -> FloatArray:
    """Each runner's share q_l / sum q of the later place among those where mask is true
    (over the last axis; all zero where none is left)."""
    kept = np.where(mask, p, 0.0)
    top = kept.max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        strength = np.where(mask, (kept / top) ** lam, 0.0)
        total = strength.sum(axis=-1, keepdims=True)
        shares: FloatArray = np.where(total > 0.0, strength / total, 0.0)
    return shares


def exacta(p: FloatArray, lam: float = 1.0) -> FloatArray:
    n = len(p)
    table: FloatArray = p[:, None] * _shares(p, lam, ~np.eye(n, dtype=bool))
    return table


def trifecta(p: FloatArray, lam: float = 1.0) -> FloatArray:
    n = len(p)
    i = np.arange(n)
    left = np.ones((n, n, n), dtype=bool)
    left[i, :, i] = False
    left[:, i, i] = False
    table: FloatArray = exacta(p, lam)[:, :, None] * _shares(p, lam, left)
    return table


def top_k(p: FloatArray, k: int, lam: float = 1.0) -> FloatArray:
    """Each runner's chance of finishing in the first k."""
    n = len(p)
    if k <= 0:
        return np.zeros(n)
    if k >= n:
        return np.ones(n)
    if k == 1:
        return p.copy()
    out = p.copy()
    log_p = np.log(p)
    for w in range(n):
        rest = np.delete(np.arange(n), w)
        # Log-rates relative to the fastest left: exact for any lam, where the rates
        # themselves would underflow to 0 and lose the runners that must fill the places.
        log_rates = lam * (log_p[rest] - log_p[rest].max())
        out[rest] += p[w] * _race_top(log_rates, k - 1)
    result: FloatArray = np.minimum(out, 1.0)  # a sure place may round above 1
    return result


def _race_top(log_rates: FloatArray, m: int) -> FloatArray:
    """P(runner i among the first m) in an exponential race with the given log-rates."""
    n = len(log_rates)
    if m >= n:
        return np.ones(n)
    # The lattice covers each runner's own window on one grid of the spacing; runners far
    # apart in rate get windows apart, so the points stay at most n windows in number.
    steps = np.arange(np.floor(_EARLY / LOG_TIME_SPACING), np.ceil(_LATE / LOG_TIME_SPACING) + 1)
    centre = np.round(-log_rates / LOG_TIME_SPACING)
    x = np.unique(centre[:, None] + steps[None, :]) * LOG_TIME_SPACING
    u = log_rates[:, None] + x[None, :]                      # (n, points): log(rate t)
    with np.errstate(over="ignore"):
        rate_t = np.exp(u)
    done = -np.expm1(-rate_t)                                # finished by t
    left = np.exp(-rate_t)
    density = np.exp(u - rate_t)                             # d/dx of done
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
