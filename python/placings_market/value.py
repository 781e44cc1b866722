"""The value of a bet at an offered price: expected profit from the model's probability.

Profits are per unit stake and commission is charged on net winnings only (an exchange's
rule; a bookmaker charges none): a back bet at decimal odds o on a chance p returns
p (o - 1)(1 - c) - (1 - p); a lay at o, per unit of the backer's stake, returns
(1 - p)(1 - c) - p (o - 1). Both are element-wise and broadcast like NumPy; scalars in give
a float out, a pandas Series in gives a Series with its index.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike

from ._runners import FloatArray

SIDES = ("back", "lay")

Value = Union[float, FloatArray, Any]  # Any: a pandas Series when one came in


def expected_value(probability: ArrayLike, odds: ArrayLike, *, side: str = "back",
                   commission: float = 0.0) -> Value:
    """Expected profit per unit stake of backing (or laying) at ``odds`` a chance ``probability``.

    ``side``: "back", or "lay" (per unit of the backer's stake, the lay's liability being
    odds - 1 of it). ``commission``: the share of net winnings the exchange keeps, in [0, 1).
    """
    if side not in SIDES:
        raise ValueError(f"side must be 'back' or 'lay', got {side!r}")
    c = check_commission(commission)
    p, o = _broadcast(("probability", probability), ("odds", odds))
    _check_probability("probability", p)
    _check_odds("odds", o)
    if side == "back":
        ev = p * (o - 1.0) * (1.0 - c) - (1.0 - p)
    else:
        ev = (1.0 - p) * (1.0 - c) - p * (o - 1.0)
    return _out(ev, probability, odds)


def each_way_value(win: ArrayLike, place: ArrayLike, odds: ArrayLike, *, fraction: ArrayLike,
                   commission: float = 0.0) -> Value:
    """Expected profit per unit of total stake of an each-way bet at ``odds``.

    One unit backs the win at ``odds``, one unit the place at 1 + (odds - 1) * ``fraction``
    (the each-way terms, e.g. 1/4 or 1/5 of the odds). ``win`` is the chance of winning and
    ``place`` the chance of finishing within the terms' places (a winner is placed, so
    ``place`` is at least ``win``). ``fraction`` in (0, 1]; ``commission`` as in
    `expected_value`.
    """
    c = check_commission(commission)
    w, q, o, f = _broadcast(("win", win), ("place", place), ("odds", odds), ("fraction", fraction))
    _check_probability("win", w)
    _check_probability("place", q)
    _check_odds("odds", o)
    bad = np.flatnonzero(~((f > 0.0) & (f <= 1.0)))
    if len(bad):
        raise ValueError(f"fraction must be in (0, 1] (a share of the odds), got {_item(f, bad[0])!r}")
    # The model's place chance may fall a rounding error below its win chance.
    short = np.flatnonzero(q < w - 1e-9)
    if len(short):
        raise ValueError(f"place {_item(q, short[0])!r} is below win {_item(w, short[0])!r}: a winner "
                         f"is placed, so the place chance is at least the win chance")
    win_leg = w * (o - 1.0) * (1.0 - c) - (1.0 - w)
    place_leg = q * (o - 1.0) * f * (1.0 - c) - (1.0 - q)
    return _out(0.5 * (win_leg + place_leg), win, place, odds, fraction)


def check_commission(commission: Any) -> float:
    """The commission as a float, refused unless a number in [0, 1)."""
    if isinstance(commission, (bool, np.bool_)) or not isinstance(commission, numbers.Real):
        raise TypeError(f"commission must be a number in [0, 1), got {commission!r}")
    c = float(commission)
    if not (0.0 <= c < 1.0):
        raise ValueError(f"commission must be in [0, 1) (a share of net winnings), got {commission!r}")
    return c


def _broadcast(*named: tuple[str, ArrayLike]) -> list[FloatArray]:
    arrays = []
    for name, values in named:
        try:
            arrays.append(np.asarray(values, dtype=float))
        except (TypeError, ValueError):
            raise ValueError(f"{name} must be numbers, got {values!r}") from None
    try:
        return [np.asarray(a) for a in np.broadcast_arrays(*arrays)]
    except ValueError:
        shapes = ", ".join(f"{name} {a.shape}" for (name, _), a in zip(named, arrays))
        raise ValueError(f"shapes do not broadcast together: {shapes}") from None


def _check_probability(name: str, p: FloatArray) -> None:
    bad = np.flatnonzero(~((p >= 0.0) & (p <= 1.0)))
    if len(bad):
        raise ValueError(f"{name} must be a probability in [0, 1], got {_item(p, bad[0])!r}")


def _check_odds(name: str, o: FloatArray) -> None:
    bad = np.flatnonzero(~((o > 1.0) & np.isfinite(o)))
    if len(bad):
        raise ValueError(f"{name} must be decimal odds above 1 and finite, got {_item(o, bad[0])!r}")


def _item(a: FloatArray, flat: int) -> float:
    return float(a.reshape(-1)[flat])


def _out(ev: FloatArray, *inputs: Any) -> Value:
    if ev.ndim == 0:
        return float(ev)
    for given in inputs:
        if ev.ndim == 1 and type(given).__name__ == "Series":
            import pandas as pd

            if isinstance(given, pd.Series):  # a Series keeps its labels
                return pd.Series(ev, index=given.index)
    return ev
