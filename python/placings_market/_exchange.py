"""Exchange markets as plain snapshots, and the one way a set of them becomes a card.

Both readers (stream files and market books) end here, so that a race read either way is the
same card: a WIN market and the PLACE market of the same event and start time are one race.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Hashable, Iterable, Optional

from .card import Card, CardError, read_card

if TYPE_CHECKING:
    import pandas

PRICES = ("mid", "bsp", "ltp", "back", "lay")


@dataclass(frozen=True)
class RunnerSnapshot:
    """One runner of a market at one moment: best offers, last traded and starting price."""

    selection_id: int
    status: str
    name: Optional[str]
    adjustment_factor: Optional[float]
    back: Optional[float]
    lay: Optional[float]
    ltp: Optional[float]
    bsp: Optional[float]


@dataclass(frozen=True)
class MarketSnapshot:
    """One market at one moment: what its definition says and each runner's prices."""

    market_id: str
    market_type: str
    winners: int
    event_id: str
    off: Optional["pandas.Timestamp"]
    venue: Optional[str]
    reconciled: bool
    runners: tuple[RunnerSnapshot, ...]


def check_price(price: str) -> str:
    if price not in PRICES:
        raise ValueError(f"unknown price {price!r}; choose one of {', '.join(PRICES)}")
    return price


def mid_price(back: Optional[float], lay: Optional[float], ltp: Optional[float]) -> Optional[float]:
    """The mean of the best back and lay prices; one side where the other is empty; the last
    traded price where both are."""
    if back is not None and lay is not None:
        return 0.5 * (back + lay)
    return back if back is not None else (lay if lay is not None else ltp)


def chosen(runner: RunnerSnapshot, price: str) -> Optional[float]:
    """The runner's price of the kind chosen; None where the market offers none."""
    if price == "mid":
        return mid_price(runner.back, runner.lay, runner.ltp)
    value: Optional[float] = getattr(runner, price)
    return value


def is_removed(status: str) -> bool:
    return status.startswith("REMOVED")


def pair_races(markets: Iterable[MarketSnapshot]) -> list[tuple[MarketSnapshot, Optional[MarketSnapshot]]]:
    """(win market, its place market or None) for every win market, in the order first seen."""
    places: dict[tuple[str, Any], MarketSnapshot] = {}
    wins = []
    for market in markets:
        if market.market_type == "WIN":
            wins.append(market)
        elif market.market_type == "PLACE":
            places.setdefault((market.event_id, market.off), market)
    return [(w, places.get((w.event_id, w.off))) for w in wins]


def race_label(venue: Optional[str], off: Optional["pandas.Timestamp"], win_market_id: str) -> str:
    """"Venue HH:MM" (the off in UTC); the win market's id where the venue is unknown."""
    if venue and off is not None:
        return f"{venue} {off:%H:%M}"
    return f"market {win_market_id}"


def build_card(markets: Iterable[MarketSnapshot], price: str,
               names: Optional[dict[int, str]] = None, what: str = "the stream") -> Card:
    """The card of every race among `markets` (see `read_stream` for its columns)."""
    import pandas as pd

    races = pair_races(markets)
    if not races:
        raise CardError(f"{what} holds no win market")
    labels = [race_label(w.venue, w.off, w.market_id) for w, _ in races]
    for i, label in enumerate(labels):
        if labels.count(label) > 1:
            labels[i] = f"{label} {races[i][0].market_id}"
    rows: list[dict[str, Any]] = []
    refused: dict[Hashable, str] = {}
    for label, (win, place) in zip(labels, races):
        if price == "bsp":
            for market, kind in ((win, "win"), (place, "place")):
                if market is not None and not market.reconciled:
                    refused.setdefault(label, f"the {kind} market {market.market_id} has no reconciled starting "
                                      f"prices (price='bsp'); choose another price or a later moment")
        place_of = {r.selection_id: r for r in place.runners} if place is not None else {}
        for runner in win.runners:
            other = place_of.get(runner.selection_id)
            name = (names or {}).get(runner.selection_id) or runner.name or str(runner.selection_id)
            rows.append({
                "race": label, "runner": name,
                "odds": _number(chosen(runner, price)),
                "place_odds": _number(chosen(other, price) if other is not None else None),
                "places": place.winners if place is not None else None,
                "scratched": is_removed(runner.status),
                "selection_id": runner.selection_id, "event_id": win.event_id,
                "win_market_id": win.market_id,
                "place_market_id": place.market_id if place is not None else None,
                "off": win.off, "venue": win.venue,
                "back": _number(runner.back), "lay": _number(runner.lay),
                "place_back": _number(other.back if other is not None else None),
                "place_lay": _number(other.lay if other is not None else None),
                "adjustment_factor": _number(runner.adjustment_factor)})
    frame = pd.DataFrame(rows)
    # One resolution whatever the source (pandas keeps each time stamp's own unit).
    if "off" in frame:
        frame["off"] = frame["off"].astype("datetime64[ns, UTC]")
    if all(place is None for _, place in races):
        frame = frame.drop(columns=["place_odds", "places"])
    card = read_card(frame)
    return Card(card.frame, card.loading_columns, refused)


def _number(value: Optional[float]) -> float:
    return float("nan") if value is None else float(value)
