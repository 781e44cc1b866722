"""Market books into a card: the objects exchange frameworks hand a strategy, read by their
attributes (or dict keys), so that no framework is needed to use them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable, Optional

from ._exchange import MarketSnapshot, RunnerSnapshot, build_card, check_price, is_removed
from .card import Card, CardError

if TYPE_CHECKING:
    import pandas


def _get(thing: Any, name: str, default: Any = None) -> Any:
    """An attribute, or a dict's item, or `default`."""
    if thing is None:
        return default
    if isinstance(thing, dict):
        return thing.get(name, default)
    return getattr(thing, name, default)


def _best(offers: Any, pick: Any) -> Optional[float]:
    prices = [float(_get(o, "price")) for o in offers or () if _get(o, "price") is not None
              and (_get(o, "size") is None or float(_get(o, "size")) > 0)]
    return pick(prices) if prices else None


def _timestamp(value: Any) -> Optional["pandas.Timestamp"]:
    import pandas as pd

    if value is None:
        return None
    stamp = pd.Timestamp(value)
    out: "pandas.Timestamp" = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp.tz_convert("UTC")
    return out


def market_snapshot(book: Any) -> MarketSnapshot:
    """One market book as plain values (a CardError naming the market if it is not one)."""
    try:
        return _snapshot(book)
    except (TypeError, ValueError, AttributeError) as error:
        if isinstance(error, CardError):
            raise
        raise CardError(f"market {_get(book, 'market_id')}: not a market book of the usual shape "
                        f"({type(error).__name__}: {error})") from None


def _snapshot(book: Any) -> MarketSnapshot:
    market_id = _get(book, "market_id")
    definition = _get(book, "market_definition")
    if market_id is None or definition is None:
        raise CardError(f"a market book needs market_id and market_definition; got {type(book).__name__}")
    declared = {_get(r, "selection_id"): r for r in _get(definition, "runners") or ()}
    offered = {_get(r, "selection_id"): r for r in _get(book, "runners") or ()}
    runners = []
    for sid in list(declared) + [s for s in offered if s not in declared]:
        if sid is None:
            raise CardError(f"market {market_id}: a runner without selection_id")
        entry, prices = declared.get(sid), offered.get(sid)
        ex = _get(prices, "ex")
        status = _get(entry, "status") or _get(prices, "status") or "ACTIVE"
        factor = _get(entry, "adjustment_factor", _get(prices, "adjustment_factor"))
        ltp = _get(prices, "last_price_traded")
        bsp = _get(_get(prices, "sp"), "actual_sp")
        runners.append(RunnerSnapshot(
            int(sid), str(status), _get(entry, "name") or _get(prices, "name"),
            None if factor is None else float(factor),
            _best(_get(ex, "available_to_back"), max), _best(_get(ex, "available_to_lay"), min),
            None if ltp is None else float(ltp),
            # The frameworks give an unreconciled starting price as NaN or an infinity.
            float(bsp) if bsp is not None and 1.0 < float(bsp) < float("inf") else None))
    running = [r for r in runners if not is_removed(r.status)]
    return MarketSnapshot(
        str(market_id), str(_get(definition, "market_type") or ""),
        int(_get(definition, "number_of_winners") or 1), str(_get(definition, "event_id") or ""),
        _timestamp(_get(definition, "market_time")), _get(definition, "venue"),
        bool(running) and all(r.bsp is not None for r in running), tuple(runners))


def read_market_books(books: Iterable[Any], *, price: str = "mid") -> Card:
    """A card of every race among market books (the objects exchange frameworks keep up to date
    and hand to a strategy), one book or a list of them.

    Read by attribute or dict key: ``market_id``; ``market_definition`` with
    ``market_type`` (WIN or PLACE), ``number_of_winners``, ``event_id``, ``market_time``,
    ``venue`` and ``runners`` (``selection_id``, ``status``, ``adjustment_factor``,
    ``name``); ``runners`` with ``selection_id``, ``last_price_traded``,
    ``ex.available_to_back`` / ``ex.available_to_lay`` (items with ``price`` and ``size``)
    and ``sp.actual_sp``. Races, labels, ``price`` and the columns are as in `read_stream`;
    a WIN market and the PLACE market of the same event and start time make one race.
    """
    check_price(price)
    if _get(books, "market_id") is not None:
        listed = [books]
    else:
        try:
            listed = list(books)
        except TypeError:
            raise TypeError(f"read_market_books takes a market book or a list of them, "
                            f"not {type(books).__name__}") from None
    return build_card([market_snapshot(b) for b in listed], price, what="the market books")
