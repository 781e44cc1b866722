"""Every market of one race from its fair win probabilities: `price_race` and its result.

Markets, indexed by runner (position in the win array):
- ``win[i]``; ``place[k][i]``, the chance of finishing in the first k;
- ``exacta[i, j]``: i first and j second; ``quinella[i, j]``: i and j first two, either order;
- ``trifecta[i, j, l]``: i, j, l first three in that order; ``trio[i, j, l]``: the same three
  in any order (symmetric in its indices).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Hashable, Iterable, Mapping, Optional, Protocol, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike

from . import harville
from ._runners import FloatArray, labels_of
from ._options import EXOTICS as EXOTICS, MODELS as MODELS  # the names, for every entry point
from ._options import (check_exotics, check_model, check_number, check_places,
                       check_runners, float_array, place_count, refuse_unused, whole_number)
from .calibration import DEFAULT_TOLERANCE, Calibration, calibrate, check_win_targets
from .field import NormalField

if TYPE_CHECKING:
    import pandas

POSITIONS = ("first", "second", "third")


@dataclass(frozen=True, repr=False)
class MarketTables:
    """win, place[k] and the four exotic tables (None where not requested), by runner."""

    win: FloatArray
    place: dict[int, FloatArray]
    exacta: Optional[FloatArray]
    quinella: Optional[FloatArray]
    trifecta: Optional[FloatArray]
    trio: Optional[FloatArray]

    def market_names(self) -> list[str]:
        """"win", "place[k]" for each k, and the exotics held."""
        names = ["win"] + [f"place[{k}]" for k in sorted(self.place)]
        return names + [m for m in EXOTICS if getattr(self, m) is not None]


@dataclass(frozen=True, repr=False)
class RaceMarkets(MarketTables):
    """The priced markets of one race; None where a market was not requested.

    ``mu`` and ``sd`` are the fitted field's locations and standard deviations (None for the
    Harville models), ``calibration`` what the fit reports, ``runners`` the labels (from a
    pandas Series or the ``runners`` argument; positions otherwise), ``lam`` the Harville
    models' discount (1 for Harville's own).
    """

    mu: Optional[FloatArray]
    sd: Optional[FloatArray]
    model: str
    runners: tuple[Hashable, ...]
    calibration: Optional[Calibration] = None
    lam: Optional[float] = None

    def __repr__(self) -> str:
        return (f"RaceMarkets(model={self.model!r}, runners={len(self.win)}, "
                f"markets={', '.join(self.market_names())})")

    def runners_frame(self) -> "pandas.DataFrame":
        """One row per runner: win, place_k for each k, mu, sd; indexed by runner label."""
        import pandas as pd

        columns: dict[str, Any] = {"win": self.win}
        for k in sorted(self.place):
            columns[f"place_{k}"] = self.place[k]
        columns["mu"] = self.mu if self.mu is not None else np.full(len(self.win), np.nan)
        columns["sd"] = self.sd if self.sd is not None else np.full(len(self.win), np.nan)
        return pd.DataFrame(columns, index=pd.Index(list(self.runners), name="runner"))

    def exotics_frame(self, markets: Optional[Iterable[str]] = None) -> "pandas.DataFrame":
        """One row per combination: market, selection ("A-B-C"), first, second, third (the
        runners' labels by position, None past the market's size), probability, fair_odds.

        Exacta and trifecta selections are in finishing order; quinella and trio selections
        list their runners in card order. Combinations of probability 0 are left out.
        """
        import pandas as pd

        names = [str(r) for r in self.runners]
        labels = np.array(list(self.runners) + [None], dtype=object)
        parts = []
        for market in EXOTICS if markets is None else check_exotics(markets):
            table = getattr(self, market)
            if table is None:
                continue
            index, probability = exotic_combinations(market, table)
            parts.append(pd.DataFrame({"market": market, "selection": selections(names, index),
                                       **positions(labels, index), "probability": probability}))
        frame = (pd.concat(parts, ignore_index=True) if parts
                 else pd.DataFrame(columns=["market", "selection", *POSITIONS, "probability"]))
        frame["fair_odds"] = 1.0 / frame["probability"]
        return frame


def exotic_combinations(market: str, table: FloatArray) -> tuple[Any, FloatArray]:
    """(runner positions (rows, places), probabilities) of every combination above 0.

    Ordered markets in finishing order; unordered ones once per set, in card order.
    """
    index = np.argwhere(table > 0.0)
    if market not in ("exacta", "trifecta"):
        index = index[np.all(np.diff(index, axis=1) > 0, axis=1)]
    return index, table[tuple(index.T)]


def selections(labels: Sequence[str], index: Any) -> Any:
    """"A-B-C" for each row of runner positions (an object array of strings)."""
    names = np.array(list(labels) + [""], dtype=object)[:-1]
    out = names[index[:, 0]]
    for place in range(1, index.shape[1]):
        out = out + "-" + names[index[:, place]]
    return out


def positions(labels: Any, index: Any) -> dict[str, Any]:
    """{"first": ..., "second": ..., "third": ...}: each selection's runner at each position.

    ``labels`` is an object array of the runners' labels with None appended (the last entry),
    which fills the positions a two-runner market does not have; a label is never split.
    """
    out = {}
    for place, name in enumerate(POSITIONS):
        out[name] = labels[index[:, place]] if place < index.shape[1] else labels[np.full(len(index), -1)]
    return out


def quinella_from_exacta(exacta: FloatArray) -> FloatArray:
    return np.asarray(exacta + exacta.T)


def trio_from_trifecta(trifecta: FloatArray) -> FloatArray:
    t = trifecta
    return np.asarray(t + t.transpose(0, 2, 1) + t.transpose(1, 0, 2) + t.transpose(1, 2, 0)
                      + t.transpose(2, 0, 1) + t.transpose(2, 1, 0))


def price_race(win: ArrayLike, *, model: str = "normal", sd: Optional[ArrayLike] = None,
               loadings: Optional[ArrayLike] = None, lam: Optional[float] = None,
               places: Union[int, Iterable[int]] = (2, 3), exotics: Union[str, Iterable[str]] = EXOTICS,
               place_probabilities: Optional[Mapping[int, ArrayLike]] = None,
               nodes: Optional[int] = None, tol: Optional[float] = None,
               runners: Optional[Sequence[Hashable]] = None,
               start: Union[ArrayLike, Calibration, None] = None) -> RaceMarkets:
    """Fair probabilities of every market of one race from its fair win probabilities.

    ``model``: "normal" (the normal field fitted to ``win``, with ``sd``, default 1, and
    optional ``loadings`` on common factors; with ``place_probabilities`` {k: top-k
    probabilities} mu and sd are fitted jointly, to ``tol``, default 1e-12), "harville" or
    "discounted_harville" (with ``lam``, default 0.85). An argument the chosen model does
    not use is refused. ``places``: the k of each place market; ``exotics``: any of exacta,
    quinella, trifecta, trio (one number or name is one market). ``nodes``: Gauss-Hermite
    points per factor (chosen for accuracy when None). Raises ValueError for impossible
    inputs and CalibrationError if the fit stops short of ``tol``. ``start``: the normal fit's
    starting locations, or the previous fit's `Calibration` to go on from (see `calibrate`).
    """
    model = check_model(model)
    ks, wanted = check_places(places), set(check_exotics(exotics))
    labels = labels_of(win, check_runners(runners))
    p = check_win_targets(win, labels)
    names = labels if labels is not None else tuple(range(len(p)))
    if model != "normal":
        refuse_unused(model, sd=sd, loadings=loadings, place_probabilities=place_probabilities,
                      nodes=nodes, tol=tol, start=start)
        discount = harville_discount(model, lam)
        tables = checked_tables(market_tables(HarvillePricer(p, discount), ks, wanted), names)
        return RaceMarkets(**tables, mu=None, sd=None, model=model, runners=names, lam=discount)
    refuse_unused(model, lam=lam)
    fit = calibrate(p, sd=1.0 if sd is None else runner_sd(sd, len(p)),
                    loadings=None if loadings is None else float_array(loadings, "loadings"),
                    place_probabilities=place_targets(place_probabilities),
                    nodes=None if nodes is None else whole_number(nodes, "nodes"),
                    tol=DEFAULT_TOLERANCE if tol is None else check_number(tol, "tol"), runners=labels,
                    start=start)
    return field_markets(fit.field, ks, wanted, names, fit)


def runner_sd(sd: ArrayLike, n: int) -> Any:
    """One sd, or one per runner, as floats (their values are the field's to check)."""
    out = float_array(sd, "sd")
    if out.ndim and out.shape != (n,):
        raise ValueError(f"sd must be one number or one per runner ({n}), got shape {out.shape}")
    return out


def place_targets(place_probabilities: Optional[Mapping[Any, ArrayLike]]) -> Optional[dict[int, Any]]:
    """{k: top-k probabilities} with each k a whole number (2.5 is refused, not read as 2)."""
    if place_probabilities is None:
        return None
    if not isinstance(place_probabilities, Mapping):
        raise TypeError(f"place_probabilities must be a mapping {{k: top-k probabilities}}, not "
                        f"{type(place_probabilities).__name__}")
    out: dict[int, Any] = {}
    for k_given, values in place_probabilities.items():
        k = place_count(k_given, "place_probabilities key")
        if k in out:
            raise ValueError(f"place_probabilities gives the place market k={k} twice")
        out[k] = float_array(values, f"place_probabilities[{k}]")
    return out


def price_field(field: NormalField, places: Union[int, Iterable[int]] = (2, 3),
                exotics: Union[str, Iterable[str]] = EXOTICS,
                runners: Optional[Sequence[Hashable]] = None,
                calibration: Optional[Calibration] = None) -> RaceMarkets:
    """Every requested market of a normal field whose locations are already known."""
    if not isinstance(field, NormalField):
        raise TypeError(f"field must be a NormalField, not {type(field).__name__}")
    ks, wanted = check_places(places), check_exotics(exotics)
    labels = check_runners(runners)
    if labels is not None and len(labels) != field.n:
        raise ValueError(f"{len(labels)} runner labels for a field of {field.n} runners")
    names = labels if labels is not None else tuple(range(field.n))
    return field_markets(field, ks, set(wanted), names, calibration)


def field_markets(field: NormalField, ks: Sequence[int], wanted: set[str], names: tuple[Hashable, ...],
                  calibration: Optional[Calibration]) -> RaceMarkets:
    """`price_field` for places, exotics and runner names already checked (a fit's field)."""
    tables = checked_tables(market_tables(FieldPricer(field), ks, wanted), names)
    for name, values in (("mu", field.mu), ("sd", field.sd)):
        if not np.isfinite(values).all():
            raise ValueError(f"the fitted {name} of runner {names[int(np.argmin(np.isfinite(values)))]!r} "
                             f"is not finite; the race cannot be priced with these inputs")
    return RaceMarkets(**tables, mu=field.mu, sd=field.sd, model="normal", runners=names,
                       calibration=calibration)


class Pricer(Protocol):
    """What a model offers the markets: win, top-k, exacta and trifecta tables."""

    def win(self) -> FloatArray: ...
    def top_k(self, k: int) -> FloatArray: ...
    def exacta(self) -> FloatArray: ...
    def trifecta(self) -> FloatArray: ...


class FieldPricer:
    """The normal field's tables, each divided by the one win total."""

    def __init__(self, field: NormalField) -> None:
        self.field = field
        self.p, self.total = field.win()

    def win(self) -> FloatArray:
        return self.p

    def top_k(self, k: int) -> FloatArray:
        if k >= self.field.n:  # every runner finishes in the first n
            return np.ones(self.field.n)
        return self.p.copy() if k == 1 else self.field.top_k(k) / self.total

    def exacta(self) -> FloatArray:
        return self.field.exacta(self.total)

    def trifecta(self) -> FloatArray:
        return self.field.trifecta(self.total)


class HarvillePricer:
    def __init__(self, p: FloatArray, lam: float) -> None:
        self.p, self.lam = p, lam

    def win(self) -> FloatArray:
        return self.p

    def top_k(self, k: int) -> FloatArray:
        return harville.top_k(self.p, k, self.lam)

    def exacta(self) -> FloatArray:
        return harville.exacta(self.p, self.lam)

    def trifecta(self) -> FloatArray:
        return harville.trifecta(self.p, self.lam)


def market_tables(pricer: Pricer, ks: Iterable[int], wanted: set[str]) -> dict[str, Any]:
    """win, place and the wanted exotics (None for the others), unordered from ordered."""
    exacta = pricer.exacta() if wanted & {"exacta", "quinella"} else None
    trifecta = pricer.trifecta() if wanted & {"trifecta", "trio"} else None
    return {
        "win": pricer.win(),
        "place": {k: pricer.top_k(k) for k in ks},
        "exacta": exacta if "exacta" in wanted else None,
        "quinella": quinella_from_exacta(exacta) if exacta is not None and "quinella" in wanted else None,
        "trifecta": trifecta if "trifecta" in wanted else None,
        "trio": trio_from_trifecta(trifecta) if trifecta is not None and "trio" in wanted else None,
    }


# How far outside [0, 1] a table's entry may stray by rounding before it is clipped: the
# layer's promised accuracy. Beyond it the table is wrong and is refused, never returned.
ROUNDING_ALLOWANCE = 1e-9


def checked_tables(tables: dict[str, Any], runners: Sequence[Hashable]) -> dict[str, Any]:
    """The tables with every entry checked to be a probability, clipped to [0, 1]."""
    out: dict[str, Any] = {key: None if tables[key] is None else _checked(key, tables[key], runners)
                           for key in ("win",) + EXOTICS}
    out["place"] = {k: _checked(f"place[{k}]", table, runners) for k, table in tables["place"].items()}
    return out


def _checked(market: str, table: FloatArray, runners: Sequence[Hashable]) -> FloatArray:
    """A NaN, an infinity or an entry outside [0, 1] by more than rounding is a ValueError
    naming the market and the selection."""
    lo, hi = float(table.min()), float(table.max())
    if lo >= 0.0 and hi <= 1.0:
        return table
    if not (lo >= -ROUNDING_ALLOWANCE and hi <= 1.0 + ROUNDING_ALLOWANCE):  # a NaN fails here
        ok = (table >= -ROUNDING_ALLOWANCE) & (table <= 1.0 + ROUNDING_ALLOWANCE)
        where = tuple(int(i) for i in np.argwhere(~ok)[0])
        selection = "-".join(str(runners[i]) for i in where)
        raise ValueError(f"{market} of {selection} came out {float(table[where])!r}, not a "
                         f"probability; the race cannot be priced with these inputs")
    clipped: FloatArray = np.clip(table, 0.0, 1.0)
    return clipped


def harville_discount(model: str, lam: Optional[float]) -> float:
    if model == "harville":
        if lam is not None and lam != 1.0:
            raise ValueError("lam applies to the discounted_harville model; Harville's has lam = 1")
        return 1.0
    return harville.DEFAULT_DISCOUNT if lam is None else harville.check_discount(lam)
