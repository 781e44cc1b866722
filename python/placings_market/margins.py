"""Bookmakers' odds in, fair probabilities out: odds parsing and margin removal.

A book of decimal odds o_i implies probabilities pi_i = 1 / o_i, each in (0, 1), whose sum S
exceeds k (1 for a win book, the number of places paid for a place book) by the bookmaker's
margin. Each method below removes it as published, with its constant chosen so that the
fair p_i sum to k:

- "proportional": p_i = k pi_i / S.
- "additive": p_i = pi_i - (S - k) / n, the margin taken equally off every runner.
- "power": p_i = pi_i ** c with c such that the p_i sum to k (c > 1 when S > k): relatively
  more margin comes off the longshots.
- "shin": Shin's model of a bookmaker facing a share z of insiders, on the book in units of
  one place (x_i = pi_i / k, summing to T = S / k):
  k p_i = (sqrt(z**2 + 4 (1 - z) x_i**2 / T) - z) / (2 (1 - z)), z such that they sum to 1.
- "odds_ratio": p_i = pi_i / (c + pi_i - c pi_i), the odds of every runner divided by one
  factor c, c such that the p_i sum to k.

For a win book (k = 1) every method gives probabilities in [0, 1]. For a place book the
power and odds-ratio forms keep every p_i in [0, 1] whatever the book, and Shin's keeps
k p_i at or below pi_i; the proportional and additive forms can lift a runner above 1 when
the book sums to less than k, and then refuse the book. Every method needs k below the
number of runners (a market paying every runner has nothing to price).

The constants c and z are roots of one monotone equation each, found by SciPy's brentq to
the last bits; the probabilities are then scaled to sum to k within rounding.
"""

from __future__ import annotations

import math
import numbers
import re
from dataclasses import dataclass, fields
from typing import Any, Callable, Hashable, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike
from scipy.optimize import brentq

from ._runners import FloatArray, RunnerError, check_runner_count, labels_of, runner_error, shown

METHODS = ("proportional", "additive", "power", "shin", "odds_ratio")

# Written-out even money, as cards print it.
_EVENS = {"evens", "evs", "even", "ev", "evns"}

# Prices as text, matched whole (after outer spaces): float() alone would also take
# "1_000", "infinity", "nan" and "+150", none of which is a decimal price.
_NUMBER = r"[0-9]+(?:\.[0-9]*)?|\.[0-9]+"
_DECIMAL = re.compile(rf"(?:{_NUMBER})(?:[eE][+-]?[0-9]+)?")
_FRACTIONAL = re.compile(rf"({_NUMBER})\s*[/-]\s*({_NUMBER})")
_AMERICAN = re.compile(rf"([+-])({_NUMBER})")

# A book whose implied sum misses k by no more than its rounding is taken as exact.
_ROUNDING = 4.0 * np.finfo(np.float64).eps


@dataclass(frozen=True, repr=False, eq=False)
class FairBook:
    """Fair probabilities of one book, with what the margin removal found.

    ``probabilities`` sum to 1 (to k for a place book of k places); ``implied`` are the raw
    1 / odds; ``margin`` is the implied sum over k less 1 (negative for a book below k);
    ``parameter`` is the method's fitted constant: the power c, Shin's insider share z or
    the odds ratio c (None for the proportional and additive methods). Both arrays are
    read-only. Books compare equal when their arrays, margin, method, parameter and runners
    are equal; holding arrays, they are not hashable.
    """

    probabilities: FloatArray
    implied: FloatArray
    margin: float
    method: str
    parameter: Optional[float]
    runners: Optional[tuple[Hashable, ...]]

    def __post_init__(self) -> None:
        for name in ("probabilities", "implied"):
            values = np.array(getattr(self, name), dtype=np.float64)
            values.flags.writeable = False
            object.__setattr__(self, name, values)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FairBook):
            return NotImplemented
        return all(np.array_equal(getattr(self, f.name), getattr(other, f.name))
                   if isinstance(getattr(self, f.name), np.ndarray)
                   else getattr(self, f.name) == getattr(other, f.name) for f in fields(self))

    __hash__ = None  # type: ignore[assignment]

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
    """Decimal odds from numbers or strings: decimal "3.5", fractional "5/2" or "5-2",
    American "+150" (2.5) or "-200" (1.5), "evens".

    Anything that is not a price above 1 (a number at or below 1, NaN, an infinity, a number
    too large for a float, a string that is none of the forms above, a missing value) is a
    ValueError naming the runner (label or index) and the value.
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
        decimal = _parse_price_text(value, error, what)
        if decimal is None:
            raise error(f"{what} {shown(value)} is not a price (decimal such as 3.5, fractional "
                        f"such as 5/2, American such as +150 or -200, or evens)")
    elif value is None:
        raise error(f"{what} missing")
    elif isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise error(f"{what} {shown(value)} is not a price")
    else:
        try:
            decimal = float(value)
        except OverflowError:  # an integer or fraction beyond the floats
            decimal = math.inf
    if math.isnan(decimal):
        raise error(f"{what} missing (NaN)")
    if not math.isfinite(decimal) or decimal <= 1.0:
        raise error(f"{what} {shown(value)} must be a decimal price above 1 and finite")
    return decimal


def _parse_price_text(text: str, error: Callable[[str], RunnerError], what: str) -> Optional[float]:
    t = text.strip().lower()
    if t in _EVENS:
        return 2.0
    fractional = _FRACTIONAL.fullmatch(t)
    if fractional:
        a, b = float(fractional[1]), float(fractional[2])
        return 1.0 + a / b if b > 0.0 else None
    american = _AMERICAN.fullmatch(t)
    if american:
        amount = float(american[2])
        if not amount >= 100.0:
            raise error(f"{what} {shown(text)} is not a price: American odds are +100 or more, "
                        f"or -100 or less")
        return 1.0 + amount / 100.0 if american[1] == "+" else 1.0 + 100.0 / amount
    return float(t) if _DECIMAL.fullmatch(t) else None


def remove_margin(odds: ArrayLike, method: str = "power", *,
                  runners: Optional[Sequence[Hashable]] = None) -> FairBook:
    """The fair book of decimal odds by one of the METHODS (see the module's text)."""
    return _fair_book(odds, 1, method, runners, "win")


def remove_place_margin(place_odds: ArrayLike, places: int, method: str = "power", *,
                        runners: Optional[Sequence[Hashable]] = None) -> FairBook:
    """Fair top-k probabilities (summing to k = places) from a place market's odds.

    The implied probabilities pi_i = 1 / odds sum to S, k plus the margin; each method's
    constant is chosen so that the fair p_i sum to k (the module's text gives the forms):
    proportional k pi_i / S; additive pi_i - (S - k) / n; power pi_i ** c; odds ratio
    pi_i / (c + pi_i - c pi_i); Shin's model on the book in units of one place, pi_i / k.
    Every p_i is in [0, 1]: power and odds ratio keep them there for any book, Shin's at or
    below pi_i; proportional and additive margin removal refuse a book (one summing to
    less than k) that would lift a runner above 1. ``places`` must be a whole number from 1
    to one less than the number of runners.
    """
    labels = labels_of(place_odds, runners)
    return _fair_book(place_odds, _whole_places(places), method, labels, "place")


def _whole_places(places: Any) -> int:
    k = None
    if isinstance(places, numbers.Integral) and not isinstance(places, (bool, np.bool_)):
        k = int(places)
    elif isinstance(places, numbers.Real) and not isinstance(places, (bool, np.bool_)):
        try:
            value = float(places)
        except OverflowError:
            value = math.inf
        k = int(value) if value.is_integer() else None  # not for NaN and the infinities
    if k is None or k < 1:
        raise ValueError(f"places must be a whole number of places from 1, got {shown(places)}")
    return k


def fair_probabilities(odds: ArrayLike, method: str = "power") -> FloatArray:
    """Fair win probabilities (float64, summing to 1) from decimal or fractional odds."""
    return remove_margin(odds, method).probabilities


def check_method(method: Any) -> str:
    """One of METHODS, or a ValueError saying which there are."""
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"unknown margin method {method!r}; choose one of {', '.join(METHODS)}")
    return method


def _fair_book(odds: ArrayLike, k: int, method: str, runners: Optional[Sequence[Hashable]],
               book: str) -> FairBook:
    labels = labels_of(odds, runners)
    what = "odds" if book == "win" else "place odds"
    decimal = parse_odds(odds, labels, what=what)
    n = len(decimal)
    check_runner_count(n, labels, what)
    if k >= n:
        raise ValueError(f"a place market paying {shown(k)} places needs more than that many "
                         f"runners; the place odds have {n}")
    check_method(method)
    implied = 1.0 / decimal
    total = math.fsum(implied)
    p, parameter = _remove(implied, total, k, method, labels, book)
    # Scaled to the sum k; the forms keep every p_i in [0, 1], the clip only takes off rounding.
    p = np.clip(p * (k / math.fsum(p)), 0.0, 1.0)
    return FairBook(p, implied, total / k - 1.0, method, parameter, labels)


def _remove(pi: FloatArray, total: float, k: int, method: str, labels: Optional[Sequence[Hashable]],
            book: str) -> tuple[FloatArray, Optional[float]]:
    """Fair probabilities summing to k (to rounding) from implied pi summing to total."""
    n = len(pi)
    sums = _book_sum(book, total, k)
    if method == "proportional":
        p = pi * (k / total)
        _refuse_above_one(p, pi, "proportional", sums, labels)
        return p, None
    if method == "additive":
        p = pi - (total - k) / n
        bad = int(np.argmin(p))
        if p[bad] <= 0.0:
            raise runner_error(
                bad, labels, f"additive margin removal leaves probability {p[bad]:.6g} (odds "
                f"{1.0 / pi[bad]:.6g}): {sums}, and the margin {total - k:.4g} shared equally by "
                f"{n} runners exceeds its implied probability; use another method")
        _refuse_above_one(p, pi, "additive", sums, labels)
        return p, None
    if method == "power":
        log_pi = np.log(pi)
        c = _root(lambda c: math.fsum(np.exp(c * log_pi)) - k)
        return np.exp(c * log_pi), c
    if method == "shin":
        return _shin(pi / k, total / k, n, k, sums)

    def ratio(c: float) -> FloatArray:  # odds_ratio
        return pi / (c + pi - c * pi)

    c = _root(lambda c: math.fsum(ratio(c)) - k)
    return ratio(c), c


def _shin(x: FloatArray, total: float, n: int, k: int, sums: str) -> tuple[FloatArray, float]:
    """Shin's probabilities (summing to 1) and z for a book x in units of one place."""
    if total < 1.0 - n * _ROUNDING:
        raise ValueError(f"Shin's method needs a book with a margin (implied probabilities "
                         f"summing to {k} or more); {sums}")
    if total <= 1.0:  # fair to rounding: no insiders
        return x / total, 0.0

    def shin(z: float) -> FloatArray:
        # (sqrt(z**2 + 4 (1 - z) x**2 / T) - z) / (2 (1 - z)) multiplied out by its conjugate:
        # no cancellation as z nears 1 or the root nears z, and x**2 / T at z = 1.
        return 2.0 * x * x / (total * (np.sqrt(z * z + 4.0 * (1.0 - z) * x * x / total) + z))

    def excess(z: float) -> float:
        return math.fsum(shin(z)) - 1.0

    # excess(0) = sqrt(T) - 1 > 0 and excess(1) = sum x**2 / T - 1 < 0 but for rounding.
    if excess(0.0) <= 0.0:
        return shin(0.0), 0.0
    if excess(1.0) >= 0.0:
        return shin(1.0), 1.0
    z = float(brentq(excess, 0.0, 1.0, xtol=1e-16, rtol=8.9e-16, maxiter=500))
    return shin(z), z


def _book_sum(book: str, total: float, k: int) -> str:
    """'the win book sums to 0.97', with digits enough never to read k for a sum that is not."""
    digits = next((d for d in range(6, 18) if float(f"{total:.{d}g}") != k), 17)
    places = "" if book == "win" else f" for {k} places"
    return f"the {book} book sums to {total:.{digits}g}{places}"


def _refuse_above_one(p: FloatArray, pi: FloatArray, method: str, sums: str,
                      labels: Optional[Sequence[Hashable]]) -> None:
    bad = int(np.argmax(p))
    if p[bad] > 1.0 + _ROUNDING:
        raise runner_error(
            bad, labels, f"{method} margin removal gives probability {p[bad]:.6g} (odds "
            f"{1.0 / pi[bad]:.6g}), above 1: {sums}; use the power or odds_ratio method")


def _root(excess: Callable[[float], float]) -> float:
    """The positive root of a decreasing function: above 1 when it is positive at 1.

    The side is taken from the function itself, not from the book's sum, so that the
    bracket holds a change of sign even where the two round differently.
    """
    at_one = excess(1.0)
    if at_one == 0.0:
        return 1.0
    if at_one > 0.0:
        lo, hi = 1.0, 2.0
        while excess(hi) > 0.0:
            lo, hi = hi, 2.0 * hi
    else:
        lo, hi = 0.5, 1.0
        while excess(lo) < 0.0:
            lo, hi = lo / 2.0, lo
    return float(brentq(excess, lo, hi, xtol=1e-300, rtol=8.9e-16, maxiter=500))
