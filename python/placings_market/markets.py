"""Every market of one race from its fair win probabilities: `price_race` and its result.

Markets, indexed by runner (position in the win array):
- ``win[i]``; ``place[k][i]``, the chance of finishing in the first k;
- ``exacta[i, j]``: i first and j second; ``quinella[i, j]``: i and j first two, either order;
- ``trifecta[i, j, l]``: i, j, l first three in that order; ``trio[i, j, l]``: the same three
  in any order (symmetric in its indices).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Hashable, Iterable, Mapping, Optional, Protocol, Sequence

import numpy as np
from numpy.typing import ArrayLike

from . import harville
from ._runners import FloatArray, labels_of
from .calibration import Calibration, calibrate, check_win_targets
from .field import NormalField

if TYPE_CHECKING:
    import pandas

MODELS = ("normal", "harville", "discounted_harville")
EXOTICS = ("exacta", "quinella", "trifecta", "trio")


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
        """One row per combination: market, selection ("A-B-C"), probability, fair_odds.

        Exacta and trifecta selections are in finishing order; quinella and trio selections
        list their runners in card order. Combinations of probability 0 are left out.
        """
        import pandas as pd

        names = [str(r) for r in self.runners]
        parts = []
        for market in EXOTICS if markets is None else markets:
            table = getattr(self, market)
            if table is None:
                continue
            index, probability = exotic_combinations(market, table)
            parts.append(pd.DataFrame({"market": market, "selection": selections(names, index),
                                       "probability": probability}))
        frame = (pd.concat(parts, ignore_index=True) if parts
                 else pd.DataFrame(columns=["market", "selection", "probability"]))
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


def quinella_from_exacta(exacta: FloatArray) -> FloatArray:
    return np.asarray(exacta + exacta.T)


def trio_from_trifecta(trifecta: FloatArray) -> FloatArray:
    t = trifecta
    return np.asarray(t + t.transpose(0, 2, 1) + t.transpose(1, 0, 2) + t.transpose(1, 2, 0)
                      + t.transpose(2, 0, 1) + t.transpose(2, 1, 0))


def _check_options(n: int, model: str, places: Iterable[int], exotics: Iterable[str]) -> tuple[list[int], set[str]]:
    if model not in MODELS:
        raise ValueError(f"unknown model {model!r}; choose one of {', '.join(MODELS)}")
    ks = sorted({int(k) for k in places})
    for k in ks:
        if k < 1:
            raise ValueError(f"place market k={k}: k counts places from 1")
    wanted = set(exotics)
    unknown = wanted - set(EXOTICS)
    if unknown:
        raise ValueError(f"unknown exotic market {sorted(unknown)[0]!r}; choose from {', '.join(EXOTICS)}")
    return ks, wanted


def price_race(win: ArrayLike, *, model: str = "normal", sd: ArrayLike = 1.0,
               loadings: Optional[ArrayLike] = None, lam: Optional[float] = None,
               places: Iterable[int] = (2, 3), exotics: Iterable[str] = EXOTICS,
               place_probabilities: Optional[Mapping[int, ArrayLike]] = None,
               nodes: Optional[int] = None, tol: float = 1e-12,
               runners: Optional[Sequence[Hashable]] = None,
               start: Optional[ArrayLike] = None) -> RaceMarkets:
    """Fair probabilities of every market of one race from its fair win probabilities.

    ``model``: "normal" (the normal field fitted to ``win``, with ``sd`` and optional
    ``loadings`` on common factors; with ``place_probabilities`` {k: top-k probabilities} mu
    and sd are fitted jointly), "harville" or "discounted_harville" (with ``lam``, default
    0.85). ``places``: the k of each place market; ``exotics``: any of exacta, quinella,
    trifecta, trio. ``nodes``: Gauss-Hermite points per factor (chosen for accuracy when
    None). ``start``: the normal fit's starting locations (see `calibrate`). Raises
    ValueError for impossible inputs and CalibrationError if the fit stops
    short of ``tol``.
    """
    labels = labels_of(win, runners)
    p = check_win_targets(win, labels)
    n = len(p)
    ks, wanted = _check_options(n, model, places, exotics)
    names = labels if labels is not None else tuple(range(n))
    if model != "normal":
        if start is not None:
            raise ValueError(f"start applies to the normal model's fit; {model} has no locations")
        discount = harville_discount(model, lam)
        tables = market_tables(HarvillePricer(p, discount), ks, wanted)
        return RaceMarkets(**tables, mu=None, sd=None, model=model, runners=names, lam=discount)
    fit = calibrate(p, sd=sd, loadings=loadings, place_probabilities=place_probabilities,
                    nodes=nodes, tol=tol, runners=labels, start=start)
    return price_field(fit.field, ks, wanted, names, fit)


def price_field(field: NormalField, places: Iterable[int] = (2, 3), exotics: Iterable[str] = EXOTICS,
                runners: Optional[Sequence[Hashable]] = None,
                calibration: Optional[Calibration] = None) -> RaceMarkets:
    """Every requested market of a normal field whose locations are already known."""
    ks, wanted = _check_options(field.n, "normal", places, exotics)
    names = tuple(runners) if runners is not None else tuple(range(field.n))
    tables = market_tables(FieldPricer(field), ks, wanted)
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


def harville_discount(model: str, lam: Optional[float]) -> float:
    if model == "harville":
        if lam is not None and lam != 1.0:
            raise ValueError("lam applies to the discounted_harville model; Harville's has lam = 1")
        return 1.0
    discount = harville.DEFAULT_DISCOUNT if lam is None else float(lam)
    if not (np.isfinite(discount) and discount > 0.0):
        raise ValueError(f"lam must be positive and finite, got {lam!r}")
    return discount
