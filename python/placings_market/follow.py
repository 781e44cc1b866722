"""Live repricing: a race's markets again each time its prices move (`follow_stream`), or on
demand (`reprice`), each fit going on from the race's previous one (its locations, and its
last Jacobian when it fitted the same markets with the same sds).

A warm start changes only where the solver begins: it stops at the same tolerance, so the
markets equal a cold fit's to about that tolerance, in fewer steps.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Iterator, Mapping, Optional

import numpy as np
from numpy.typing import ArrayLike

from ._exchange import check_price, is_removed, race_label
from ._runners import labels_of
from .margins import check_method, remove_margin, remove_place_margin
from ._options import check_exotics, check_places
from .markets import EXOTICS, RaceMarkets, price_race
from .stream import MarketState, StreamState, messages, runner_price

if TYPE_CHECKING:
    import pandas


@dataclass(frozen=True, repr=False)
class Update:
    """A race repriced at stream time ``time`` (UTC): its ``markets``, or None with the
    ``reason`` it could not be priced at that moment (a runner without a price, say)."""

    time: "pandas.Timestamp"
    race: str
    markets: Optional[RaceMarkets]
    reason: Optional[str] = None

    def __repr__(self) -> str:
        what = repr(self.markets) if self.markets is not None else f"not priced: {self.reason}"
        return f"Update({self.time}, {self.race!r}, {what})"


def reprice(markets: RaceMarkets, win: ArrayLike, *,
            place_probabilities: Optional[Mapping[int, ArrayLike]] = None) -> RaceMarkets:
    """The race's markets again for new fair win probabilities (and place market), going on
    from the previous fit (its `Calibration`): what a strategy calls on each market book.

    The options are the previous markets': model, sds (the fitted ones, after a joint fit),
    loadings and rule, place markets and exotics; the result equals
    ``price_race(win, sd=markets.sd, ...)`` with those options, to the fit's tolerance. The
    runners must be the same, in the same order (after a non-runner, price afresh).
    """
    labels = labels_of(win, None) or markets.runners
    n = len(np.asarray(win, dtype=float).ravel()) if not hasattr(win, "to_numpy") else len(win)  # type: ignore[arg-type]
    if n != len(markets.win):
        raise ValueError(f"reprice takes the same runners as the markets it starts from: they "
                         f"have {len(markets.win)}, win has {n}; price the race afresh with price_race")
    places = sorted(markets.place)
    exotics = [m for m in EXOTICS if getattr(markets, m) is not None]
    if markets.model != "normal":
        if place_probabilities:
            raise ValueError(f"the {markets.model} model takes no place market to fit")
        return price_race(win, model=markets.model, lam=markets.lam, places=places, exotics=exotics,
                          runners=labels)
    fitted = markets.calibration.field if markets.calibration is not None else None
    factors = fitted is not None and fitted.factors > 0
    return price_race(win, sd=markets.sd if markets.sd is not None else 1.0,
                      loadings=fitted.loadings if factors else None,  # type: ignore[union-attr]
                      nodes=fitted.nodes if factors else None,  # type: ignore[union-attr]
                      places=places, exotics=exotics, place_probabilities=place_probabilities,
                      runners=labels,
                      start=markets.calibration if markets.calibration is not None else markets.mu)


@dataclass
class _Race:
    """What follow_stream remembers of a race between updates."""

    label: str
    win_id: str
    place_id: Optional[str] = None
    prices: Any = None
    yielded_at: Optional[int] = None
    ids: tuple[int, ...] = ()
    markets: Optional[RaceMarkets] = None
    joint: bool = False
    done: bool = False
    fair_win: tuple[Any, Any] = (None, None)
    fair_place: tuple[Any, Any] = (None, None)


def follow_stream(sources: Any, *, price: str = "mid", margin: str = "power",
                  places: Iterable[int] = (2, 3), exotics: Iterable[str] = (),
                  every: Optional[float] = None, in_play: bool = False) -> Iterator[Update]:
    """Replay stream files (or consume any iterable of decoded messages, a live connection's
    for instance), yielding an `Update` each time a race's chosen prices move.

    ``sources``: a path or open file, a list of them (replayed in turn), or an iterable of
    messages (dicts in the stream format; paths and files may be mixed in). ``price`` as in
    `read_stream`; ``margin``, ``places`` and ``exotics`` as in `price_card`. A race is its
    WIN market with the PLACE market of the same event and start time: the field is fitted
    to both when every running runner has a place price (and the place market pays 2 to
    n - 1 places), to the win prices alone otherwise; races are labelled as by `read_stream`,
    runners by the definition's name, else the selection id. A moment at which a race cannot
    be priced (a runner without a price, a book no field can meet) is an Update without
    markets, saying why. ``every``: seconds of stream time;
    at most one update per race in each. ``in_play``: keep following a race after its off
    (else its updates stop there).

    Each fit starts from the race's previous locations while its runners stay the same, and
    equals a cold `price_race` on the same fair prices to about 1e-12.
    """
    check_price(price)
    check_method(margin)
    ks, chosen_exotics = check_places(places), check_exotics(exotics)
    gap = None
    if every is not None:
        try:
            seconds = float(every)
        except (TypeError, ValueError):
            seconds = float("nan")
        if not (np.isfinite(seconds) and seconds >= 0):
            raise ValueError(f"every must be a number of seconds from 0, got {every!r}")
        gap = int(round(seconds * 1000))
    if not hasattr(sources, "__iter__") and not hasattr(sources, "read") and not isinstance(sources, os.PathLike):
        raise TypeError(f"follow_stream takes stream files or an iterable of messages, "
                        f"not {type(sources).__name__}")
    return _follow(_messages_of(sources), price, margin, tuple(ks), chosen_exotics, gap, in_play)


def _messages_of(sources: Any) -> Iterator[tuple[str, Any]]:
    """(where it came from, message) for every message of the sources."""
    if isinstance(sources, (str, os.PathLike)) or hasattr(sources, "read"):
        sources = [sources]
    for number, item in enumerate(sources, 1):
        if isinstance(item, Mapping):
            yield f"message {number}", item
        elif isinstance(item, (str, os.PathLike)) or hasattr(item, "read"):
            name = str(getattr(item, "name", item))
            for line, message in messages(item):
                yield f"stream file {name!r}, line {line}", message
        else:
            raise TypeError(f"a stream message is a dict (or a stream file's path), "
                            f"not {type(item).__name__}")


def _key(market: MarketState) -> Optional[tuple[Any, Any]]:
    d = market.definition
    return None if d is None else (d.get("eventId"), d.get("marketTime"))


def _follow(source: Iterator[tuple[str, Any]], price: str, margin: str, ks: tuple[int, ...],
            exotics: tuple[str, ...], gap: Optional[int], in_play: bool) -> Iterator[Update]:
    import pandas as pd

    state = StreamState(freeze=not in_play)
    races: dict[tuple[Any, Any], _Race] = {}
    places: dict[tuple[Any, Any], str] = {}
    for where, message in source:
        try:
            moved = state.feed(message)
        except (KeyError, TypeError, ValueError, AttributeError) as error:
            raise ValueError(f"{where}: not a market change message "
                             f"({type(error).__name__}: {error})") from None
        if not moved:
            continue
        pt = int(message["pt"])
        touched: list[_Race] = []
        for market in moved:
            key = _key(market)
            if key is None:
                continue
            kind = market.definition.get("marketType")  # type: ignore[union-attr]
            if kind == "WIN":
                race = races.get(key)
                if race is None:
                    race = races[key] = _Race(_label(market), market.market_id, places.get(key))
            elif kind == "PLACE":
                places.setdefault(key, market.market_id)
                race = races.get(key)
                if race is None:
                    continue
                race.place_id = places[key]
            else:
                continue
            if race not in touched:
                touched.append(race)
        for race in touched:
            win = state.markets[race.win_id]
            if win.frozen or race.done:
                race.done = True
                continue
            try:
                update = _update(race, win, state.markets.get(race.place_id or ""), price, margin,
                                 ks, exotics, gap, pt)
            except (KeyError, TypeError, AttributeError) as error:  # a definition of an odd shape
                raise ValueError(f"{where}: market {win.market_id}'s definition cannot be read "
                                 f"({type(error).__name__}: {error})") from None
            if update is not None:
                yield Update(pd.Timestamp(pt, unit="ms", tz="UTC"), race.label, *update)


def _label(market: MarketState) -> str:
    import pandas as pd

    venue = market.definition.get("venue") if market.definition else None
    off = None if market.off_ms is None else pd.Timestamp(market.off_ms, unit="ms", tz="UTC")
    return race_label(venue, off, market.market_id)


def _running(market: MarketState, price: str) -> tuple[list[int], list[str], list[Optional[float]]]:
    ids, names, values = [], [], []
    books, bsp = market.books, market.bsp
    for runner in market.definition.get("runners", ()):  # type: ignore[union-attr]
        if is_removed(str(runner.get("status", "ACTIVE"))):
            continue
        sid = runner["id"]
        ids.append(sid)
        names.append(str(runner.get("name") or sid))
        values.append(runner_price(books.get(sid), bsp.get(sid), price))
    return ids, names, values


def _update(race: _Race, win: MarketState, place: Optional[MarketState], price: str, margin: str,
            ks: tuple[int, ...], exotics: tuple[str, ...], gap: Optional[int],
            pt: int) -> Optional[tuple[Optional[RaceMarkets], Optional[str]]]:
    """(markets, reason) when the race is to be repriced now, else None."""
    ids, names, odds = _running(win, price)
    place_odds: list[Optional[float]] = []
    k = 0
    if place is not None and place.definition is not None and not place.frozen:
        k = int(place.definition.get("numberOfWinners", 0) or 0)
        of = dict(zip(*_running(place, price)[::2]))
        place_odds = [of.get(sid) for sid in ids]
    prices = (tuple(ids), tuple(odds), tuple(place_odds))
    if prices == race.prices:
        return None
    if gap is not None and race.yielded_at is not None and pt - race.yielded_at < gap:
        return None
    race.prices, race.yielded_at = prices, pt
    try:
        missing = [name for name, value in zip(names, odds) if value is None]
        if missing:
            raise ValueError(f"runner {missing[0]!r}: odds missing ({price})")
        # One market moves per message: the other's fair book is kept from before.
        if race.fair_win[0] != prices[1]:
            race.fair_win = (prices[1], remove_margin(np.array(odds, dtype=float), margin,
                                                      runners=names).probabilities)
        p = race.fair_win[1]
        joint = (bool(place_odds) and all(v is not None for v in place_odds)
                 and 2 <= k < len(ids))
        place_probabilities = None
        if joint:
            if race.fair_place[0] != (k, prices[2]):
                race.fair_place = ((k, prices[2]), remove_place_margin(
                    np.array(place_odds, dtype=float), k, margin, runners=names).probabilities)
            place_probabilities = {k: race.fair_place[1]}
        warm = race.markets is not None and race.ids == tuple(ids)
        previous = race.markets if warm else None
        sd: Any = previous.sd if previous is not None and joint and race.joint else 1.0
        markets = price_race(p, sd=sd, places=ks, exotics=exotics,
                             place_probabilities=place_probabilities, runners=names,
                             start=previous.calibration if previous is not None else None)
    except ValueError as error:  # CalibrationError is one too
        race.markets = None
        return None, str(error)
    race.markets, race.ids, race.joint = markets, tuple(ids), joint
    return markets, None

