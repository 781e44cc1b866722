"""Recordings in the exchange stream format, written by this library: for tests, examples and
benchmarks, so that no recording ever has to be copied from elsewhere.

A recording is one JSON message per line: ``{"op": "mcm", "pt": <ms since the epoch>,
"mc": [<market change>, ...]}``. `StreamWriter` writes the messages one market change at a
time; `write_race_recording` writes a whole plausible race (a win market, optionally its
place market) whose prices wander around a fair book until the off.
"""

from __future__ import annotations

import bz2
import gzip
import json
import math
import os
from typing import IO, Any, Optional, Sequence, Union

import numpy as np

Path = Union[str, "os.PathLike[str]"]

# The exchange's price ladder: the increment grows with the price.
_LADDER_STEPS = ((2.0, 0.01), (3.0, 0.02), (4.0, 0.05), (6.0, 0.1), (10.0, 0.2), (20.0, 0.5),
                 (30.0, 1.0), (50.0, 2.0), (100.0, 5.0), (1000.0, 10.0))


def tick(price: float, direction: int = 0) -> float:
    """`price` on the exchange's ladder: rounded down (-1), up (+1) or to the nearest (0)."""
    price = min(max(price, 1.01), 1000.0)
    low = 1.0
    for high, step in _LADDER_STEPS:
        if price <= high:
            steps = (price - low) / step
            whole = math.floor(steps + 1e-9) if direction < 0 else (
                math.ceil(steps - 1e-9) if direction > 0 else round(steps))
            return round(low + max(whole, 1 if low == 1.0 else 0) * step, 2)
        low = high
    return 1000.0


class StreamWriter:
    """Writes a recording: one message per call, to a path (``.gz`` and ``.bz2`` compressed
    by their suffix) or to an open text file.

    Each method writes one message holding one market change at publish time ``pt`` (ms since
    the epoch, or a datetime / pandas Timestamp). Ladders are lists of [price, size] pairs
    (size 0 removes the price) for ``atb`` / ``atl``, and of [level, price, size] for
    ``batb`` / ``batl`` / ``bdatb`` / ``bdatl``. Use as a context manager, or call `close`.
    """

    def __init__(self, target: Union[Path, IO[str]]) -> None:
        if hasattr(target, "write"):
            self._out: IO[str] = target  # type: ignore[assignment]
            self._owned = False
        else:
            path = os.fspath(target)
            if path.endswith(".gz"):
                self._out = gzip.open(path, "wt", encoding="utf-8")
            elif path.endswith(".bz2"):
                self._out = bz2.open(path, "wt", encoding="utf-8")
            else:
                self._out = open(path, "w", encoding="utf-8")
            self._owned = True

    def __enter__(self) -> "StreamWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        if self._owned:
            self._out.close()
        else:
            self._out.flush()

    def message(self, pt: Any, changes: Sequence[dict[str, Any]], op: str = "mcm") -> None:
        """One raw message with the given market changes (each a dict with ``"id"``)."""
        self._out.write(json.dumps({"op": op, "pt": _ms(pt), "mc": list(changes)},
                                   separators=(",", ":")))
        self._out.write("\n")

    def definition(self, pt: Any, market_id: str, *, market_type: str, event_id: str,
                   market_time: Any, runners: Sequence[dict[str, Any]], venue: Optional[str] = None,
                   number_of_winners: int = 1, status: str = "OPEN", in_play: bool = False,
                   image: bool = False) -> None:
        """A market definition. ``runners``: dicts with ``id`` and optionally ``status``
        (default ACTIVE), ``name``, ``adjustmentFactor``, ``bsp`` (once reconciled).
        ``image``: the change replaces the market's whole state (its first message)."""
        import pandas as pd

        off = pd.Timestamp(market_time)
        off = off.tz_localize("UTC") if off.tzinfo is None else off.tz_convert("UTC")
        definition: dict[str, Any] = {
            "marketType": market_type, "numberOfWinners": int(number_of_winners),
            "eventId": str(event_id), "marketTime": off.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
            "status": status, "inPlay": bool(in_play), "bspReconciled": any("bsp" in r for r in runners),
            "runners": [{"status": "ACTIVE", **r} for r in runners]}
        if venue is not None:
            definition["venue"] = venue
        change: dict[str, Any] = {"id": market_id, "marketDefinition": definition}
        if image:
            change["img"] = True
        self.message(pt, [change])

    def prices(self, pt: Any, market_id: str, runners: dict[int, dict[str, Any]],
               image: bool = False) -> None:
        """Runner changes: {selection id: {"atb": [[price, size], ...], "ltp": 3.4, ...}}."""
        change: dict[str, Any] = {"id": market_id, "rc": [{"id": sid, **rc} for sid, rc in runners.items()]}
        if image:
            change["img"] = True
        self.message(pt, [change])

    def heartbeat(self, pt: Any) -> None:
        """A message with no market change (the exchange sends these when nothing moves)."""
        self.message(pt, [])


def _ms(pt: Any) -> int:
    if isinstance(pt, (int, np.integer)):
        return int(pt)
    import pandas as pd

    stamp = pd.Timestamp(pt)
    stamp = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp
    return int(stamp.value // 1_000_000)


def write_race_recording(target: Union[Path, IO[str]], *, runners: int = 10, hours: float = 48.0,
                         updates: int = 45_000, place_winners: Optional[int] = 3,
                         seed: int = 0, off: Any = "2026-06-01 15:30", venue: str = "Ascot",
                         event_id: str = "30000001", market_id: str = "1.200000001",
                         place_market_id: str = "1.200000002", reconcile: bool = True) -> None:
    """A plausible recording of one race: a win market (and a place market paying
    ``place_winners``, unless None) opened ``hours`` before the off, about ``updates``
    messages of price changes in between, then in play at the off with the starting prices
    reconciled (``reconcile``) and the result settled.

    The race is a normal field whose runners' sds differ (drawn once) and whose locations
    drift as a random walk; both fair books are that field's chances (win, and the top-k
    chance for the place market). The offers sit a tick or two either side of the fair
    price, the last traded price between them.
    """
    import pandas as pd

    from .field import NormalField
    from .markets import price_field

    rng = np.random.default_rng(seed)
    off_time = pd.Timestamp(off)
    off_time = off_time.tz_localize("UTC") if off_time.tzinfo is None else off_time
    end = _ms(off_time)
    begin = end - int(hours * 3_600_000)
    ids = [1000 + 11 * i for i in range(runners)]
    names = [f"Runner {i + 1}" for i in range(runners)]
    strength = start = rng.normal(0.0, 0.8, runners)
    sd = np.exp(rng.normal(0.0, 0.3, runners))
    markets = [(market_id, "WIN", 1)]
    if place_winners is not None:
        markets.append((place_market_id, "PLACE", place_winners))

    def books(strength: Any) -> list[Any]:
        # A stronger runner performs lower (the lowest performance wins).
        field = NormalField.build(-0.7 * strength, sd)
        ks = () if place_winners is None else (place_winners,)
        race = price_field(field, places=ks, exotics=())
        return [np.clip(race.win, 1e-6, 1 - 1e-6)] + [np.clip(race.place[k], 1e-6, 1 - 1e-6) for k in ks]

    def ladders(p: Any, selected: Any) -> dict[int, dict[str, Any]]:
        out = {}
        for i in selected:
            fair = 1.0 / p[i]
            back = tick(fair * (1 - 0.02 * rng.random()), -1)
            lay = max(tick(fair * (1 + 0.02 * rng.random()), +1), tick(back + 0.001, +1))
            change: dict[str, Any] = {"batb": [[0, back, round(float(rng.uniform(2, 500)), 2)]],
                                      "batl": [[0, lay, round(float(rng.uniform(2, 500)), 2)]]}
            if rng.random() < 0.5:
                change["ltp"] = back if rng.random() < 0.5 else lay
                change["tv"] = round(float(rng.uniform(0, 1e4)), 2)
            out[ids[i]] = change
        return out

    definition_runners = [{"id": sid, "name": name, "sortPriority": i + 1,
                           "adjustmentFactor": round(100.0 / runners, 2)}
                          for i, (sid, name) in enumerate(zip(ids, names))]
    with StreamWriter(target) as writer:
        for (mid, kind, winners), p in zip(markets, books(strength)):
            writer.definition(begin, mid, market_type=kind, event_id=event_id, market_time=off_time,
                              venue=venue, number_of_winners=winners, runners=definition_runners,
                              image=True)
            writer.prices(begin, mid, ladders(p, range(runners)), image=True)
        step = (end - begin - 1000) / max(updates, 1)
        current = books(strength)
        for u in range(updates):
            # The fair book moves every 50 messages (a random walk pulled back to where it
            # began, so that two days of it stay a plausible race).
            if u % 50 == 49:
                strength = strength + 0.02 * (start - strength) + rng.normal(0.0, 0.02, runners)
                current = books(strength)
            pt = begin + 1 + int(u * step)
            which = int(rng.integers(0, len(markets)))
            moved = rng.choice(runners, size=int(rng.integers(1, 4)), replace=False)
            writer.prices(pt, markets[which][0], ladders(current[which], sorted(moved)))
        final = books(strength)
        for (mid, kind, winners), p in zip(markets, final):
            settled = []
            for sid, chance, r in zip(ids, p, definition_runners):
                entry = dict(r)
                if reconcile:
                    entry["bsp"] = round(float(1.0 / chance), 2)
                settled.append(entry)
            writer.definition(end, mid, market_type=kind, event_id=event_id, market_time=off_time,
                              venue=venue, number_of_winners=winners, runners=settled, in_play=True)
