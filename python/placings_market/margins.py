"""Bookmakers' odds in, fair probabilities out: odds parsing and margin removal.

A book of decimal odds o_i implies probabilities pi_i = 1 / o_i whose sum S exceeds 1 by the
bookmaker's margin (the overround). Each method below removes it as published:

- "proportional": p_i = pi_i / S.
- "additive": p_i = pi_i - (S - 1) / n, the margin taken equally off every runner.
- "power": p_i = pi_i ** k with k such that the p_i sum to 1 (k > 1 when S > 1): relatively
  more margin comes off the longshots.
- "shin": Shin's model of a bookmaker facing a share z of insiders,
  p_i = (sqrt(z**2 + 4 (1 - z) pi_i**2 / S) - z) / (2 (1 - z)), z such that the p_i sum to 1.
- "odds_ratio": p_i = pi_i / (c + pi_i - c pi_i), the odds of every runner divided by one
  factor c, c such that the p_i sum to 1.

The parameters k, z and c are roots of one monotone equation each, found by SciPy's brentq
to the last bits; the probabilities are then divided by their sum, so that they add up to 1
within rounding.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass
from typing import Any, Callable, Hashable, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike
from scipy.optimize import brentq

from ._runners import FloatArray, RunnerError, check_runner_count, labels_of, runner_error

METHODS = ("proportional", "additive", "power", "shin", "odds_ratio")

# Written-out even money, as cards print it.
_EVENS = {"evens", "evs", "even", "ev", "evns"}


@dataclass(frozen=True, repr=False)
class FairBook:
    """Fair win probabilities of one book, with what the margin removal found.

    ``probabilities`` sum to 1; ``implied`` are the raw 1 / odds; ``margin`` is their sum
    less 1 (negative for a book below 1); ``parameter`` is the method's fitted constant: the
    power k, Shin's insider share z or the odds ratio c (None for the proportional and
    additive methods).
    """

    probabilities: FloatArray
    implied: FloatArray
    margin: float
    method: str
    parameter: Optional[float]
    runners: Optional[tuple[Hashable, ...]]

    @property
    def shin_z(self) -> Optional[float]:
        """Shin's z, the share of insider money, when the method is "shin"."""
        return self.parameter if self.method == "shin" else None

    def __repr__(self) -> str:
        extra = "" if self.parameter is None else f", parameter={self.parameter:.6g}"
        return (f"FairBook(method={self.method!r}, runners={len(self.probabilities)}, "
                f"margin={self.margin:.4%}{extra})")


def parse_odds(odds: Any, runners: Optional[Sequence[Hashable]] = None, *,
               what: str = "odds") -> FloatArray:
    """Decimal odds from numbers or strings ("3.5", fractional "5/2", "evens").

    Anything that is not a decimal price above 1 (a number at or below 1, NaN, an infinity,
    a string that is no price, a missing value) is a ValueError naming the runner (label or
    index) and the value.
    """
    labels = labels_of(odds, runners)
    values = list(getattr(odds, "tolist", lambda: odds)()) if not isinstance(odds, str) else [odds]
    out = np.empty(len(values))
    for i, value in enumerate(values):
        out[i] = _one_price(value, lambda problem: runner_error(i, labels, problem), what)
    return out


def _one_price(value: Any, error: Callable[[str], RunnerError], what: str) -> float:
    if isinstance(value, str):
        if not value.strip():
            raise error(f"{what} missing")
        decimal = _parse_price_text(value)
        if decimal is None:
            raise error(f"{what} {value!r} is not a price (decimal such as 3.5, fractional such as "
                        f"5/2, or evens)")
    elif value is None:
        raise error(f"{what} missing")
    elif isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise error(f"{what} {value!r} is not a price")
    else:
        decimal = float(value)
    if math.isnan(decimal):
        raise error(f"{what} missing (NaN)")
    if not math.isfinite(decimal) or decimal <= 1.0:
        raise error(f"{what} {value!r} must be a decimal price above 1 and finite")
    return decimal


def _parse_price_text(text: str) -> Optional[float]:
    t = text.strip().lower()
    if t in _EVENS:
        return 2.0
    for sep in ("/", "-"):
        if sep in t[1:]:
            num, _, den = t.partition(sep)
            try:
                a, b = float(num), float(den)
            except ValueError:
                return None
            if not (a >= 0 and b > 0 and math.isfinite(a) and math.isfinite(b)):
                return None
            return 1.0 + a / b
    try:
        return float(t)
    except ValueError:
        return None


def remove_margin(odds: ArrayLike, method: str = "power", *,
                  runners: Optional[Sequence[Hashable]] = None) -> FairBook:
    """The fair book of decimal odds by one of the METHODS (see the module's text)."""
    labels = labels_of(odds, runners)
    decimal = parse_odds(odds, labels)
    check_runner_count(len(decimal), labels, "odds")
    implied = 1.0 / decimal
    total = float(implied.sum())
    p, parameter = _remove(implied, total, method, labels)
    p = p / p.sum()
    return FairBook(p, implied, total - 1.0, method, parameter, labels)


def remove_place_margin(place_odds: ArrayLike, places: int, method: str = "power", *,
                        runners: Optional[Sequence[Hashable]] = None) -> FairBook:
    """Fair top-k probabilities (summing to k = places) from a place market's odds.

    A place book's implied probabilities sum to k (1 + margin). The method removes the margin
    from the book in units of one place, pi / k, whose sum is 1 + margin as in a win book; the
    result is scaled back by k. With the power method each runner's fair chance stays below
    its implied one, so none exceeds 1.
    """
    labels = labels_of(place_odds, runners)
    decimal = parse_odds(place_odds, labels, what="place odds")
    check_runner_count(len(decimal), labels, "place odds")
    k = int(places)
    if k < 1 or k != places:
        raise ValueError(f"places must be a whole number of places from 1, got {places!r}")
    implied = 1.0 / decimal
    per_place = implied / k
    total = float(per_place.sum())
    p, parameter = _remove(per_place, total, method, labels)
    return FairBook(p * (k / p.sum()), implied, total - 1.0, method, parameter, labels)


def fair_probabilities(odds: ArrayLike, method: str = "power") -> FloatArray:
    """Fair win probabilities (float64, summing to 1) from decimal or fractional odds."""
    return remove_margin(odds, method).probabilities


def _remove(pi: FloatArray, total: float, method: str,
            labels: Optional[Sequence[Hashable]]) -> tuple[FloatArray, Optional[float]]:
    n = len(pi)
    if method == "proportional":
        return pi / total, None
    if method == "additive":
        p = pi - (total - 1.0) / n
        bad = int(np.argmin(p))
        if p[bad] <= 0.0:
            raise runner_error(
                bad, labels, f"additive margin removal leaves probability {p[bad]:.6g} (odds "
                f"{1.0 / pi[bad]:.6g}): the margin {total - 1.0:.4g} shared equally by {n} runners "
                f"exceeds its implied probability; use another method")
        return p, None
    if method == "power":
        log_pi = np.log(pi)
        k = _root(lambda k: float(np.exp(k * log_pi).sum()) - 1.0, total, upward=total > 1.0)
        return np.exp(k * log_pi), k
    if method == "shin":
        if total < 1.0:
            raise ValueError(f"Shin's method needs a book with a margin (implied probabilities "
                             f"summing to 1 or more); this one sums to {total:.6g}")

        def shin(z: float) -> FloatArray:
            return (np.sqrt(z * z + 4.0 * (1.0 - z) * pi * pi / total) - z) / (2.0 * (1.0 - z))

        if total == 1.0:
            return pi.copy(), 0.0
        z = brentq(lambda z: float(shin(z).sum()) - 1.0, 0.0, 1.0 - 1e-12, xtol=1e-16, rtol=8.9e-16,
                   maxiter=500)
        return shin(z), float(z)
    if method == "odds_ratio":
        def ratio(c: float) -> FloatArray:
            return pi / (c + pi - c * pi)

        c = _root(lambda c: float(ratio(c).sum()) - 1.0, total, upward=total > 1.0)
        return ratio(c), c
    raise ValueError(f"unknown margin method {method!r}; choose one of {', '.join(METHODS)}")


def _root(excess: Callable[[float], float], total: float, upward: bool) -> float:
    """The root of a decreasing function equal to S - 1 at 1: above 1 when S > 1, below else."""
    if total == 1.0:
        return 1.0
    if upward:
        lo, hi = 1.0, 2.0
        while excess(hi) > 0.0:
            lo, hi = hi, 2.0 * hi
    else:
        lo, hi = 0.5, 1.0
        while excess(lo) < 0.0:
            lo, hi = lo / 2.0, lo
    return float(brentq(excess, lo, hi, xtol=1e-300, rtol=8.9e-16, maxiter=500))
