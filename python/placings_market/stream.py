"""Recorded exchange streams into a card: `read_stream`, and the market state it keeps.

A recording holds one JSON message per line (``"op": "mcm"``, ``"pt"`` the publish time in
ms since the epoch, ``"mc"`` the market changes); each change updates one market's
definition and its runners' ladders, kept in a `MarketState` as the exchange frameworks keep
a market book. Most of a read is ``json.loads``: the state is updated in place, and a line is
not even parsed once every market in it has stopped changing.
"""

from __future__ import annotations

import bz2
import gzip
import io
import json
import os
import zlib
from typing import IO, TYPE_CHECKING, Any, Callable, Iterable, Iterator, Optional, Sequence, Union

from ._exchange import MarketSnapshot, RunnerSnapshot, build_card, check_price, is_removed, mid_price
from .card import Card, CardError

if TYPE_CHECKING:
    import pandas

# The decoder itself: json.loads would also guess each line's encoding.
_decode = json.JSONDecoder().decode

Source = Union[str, "os.PathLike[str]", IO[bytes], IO[str]]


class RunnerBook:
    """One runner's ladders: full depth (price -> size) and best-offer levels (level -> price)."""

    __slots__ = ("atb", "atl", "batb", "batl", "bdatb", "bdatl", "ltp")

    def __init__(self) -> None:
        self.atb: dict[float, float] = {}
        self.atl: dict[float, float] = {}
        self.batb: dict[int, float] = {}
        self.batl: dict[int, float] = {}
        self.bdatb: dict[int, float] = {}
        self.bdatl: dict[int, float] = {}
        self.ltp: Optional[float] = None

    def best_back(self) -> Optional[float]:
        # The levels the stream sends as best offers if it sends them, else the full ladder.
        for levels in (self.batb, self.bdatb):
            if levels:
                return levels[min(levels)]
        return max(self.atb) if self.atb else None

    def best_lay(self) -> Optional[float]:
        for levels in (self.batl, self.bdatl):
            if levels:
                return levels[min(levels)]
        return min(self.atl) if self.atl else None


def _ladder(book: dict[float, float], updates: Any) -> None:
    for price, size in updates:
        if size:
            book[price] = size
        else:
            book.pop(price, None)


def _levels(book: dict[int, float], updates: Any) -> None:
    for level, price, size in updates:
        if size:
            book[level] = price
        else:
            book.pop(level, None)


# The runner changes that update a ladder: [price, size] ladders and [level, price, size] ones.
_LADDER_CHANGES: tuple[tuple[str, Callable[[Any, Any], None]], ...] = (
    ("batb", _levels), ("batl", _levels), ("atb", _ladder), ("atl", _ladder),
    ("bdatb", _levels), ("bdatl", _levels))


class MarketState:
    """One market as of its last message: definition, runners' books, and whether it is off.

    ``frozen``: the market turned in play, or was suspended or closed at or after its start
    time; from then on only its starting prices are still taken from it (when reading
    without ``at``).
    """

    __slots__ = ("market_id", "definition", "books", "pt", "off_ms", "frozen", "bsp")

    def __init__(self, market_id: str) -> None:
        self.market_id = market_id
        self.definition: Optional[dict[str, Any]] = None
        self.books: dict[int, RunnerBook] = {}
        self.pt = 0
        self.off_ms: Optional[int] = None
        self.frozen = False
        self.bsp: dict[int, float] = {}

    def apply(self, change: dict[str, Any], pt: int, freeze: bool) -> bool:
        """Apply one market change; True when the runners' prices may have moved."""
        self.pt = pt
        definition = change.get("marketDefinition")
        if change.get("img"):
            self.books = {}
        if definition is not None:
            self._define(definition, pt, freeze)
        rcs = change.get("rc")
        if not rcs or self.frozen:
            return definition is not None and not self.frozen
        books = self.books
        for rc in rcs:
            sid = rc["id"]
            book = books.get(sid)
            if book is None:
                book = books[sid] = RunnerBook()
            for key, update in _LADDER_CHANGES:
                value = rc.get(key)
                if value is not None:
                    update(getattr(book, key), value)
            value = rc.get("ltp")
            if value is not None:
                book.ltp = float(value)
        return True

    def _define(self, definition: dict[str, Any], pt: int, freeze: bool) -> None:
        for runner in definition.get("runners", ()):
            if runner.get("bsp") is not None:
                self.bsp[runner["id"]] = float(runner["bsp"])
        if self.frozen:
            return
        if self.definition is None or definition.get("marketTime") != self.definition.get("marketTime"):
            self.off_ms = _off_ms(definition.get("marketTime"))
        self.definition = definition
        if freeze and (definition.get("inPlay") or (
                definition.get("status") in ("SUSPENDED", "CLOSED")
                and self.off_ms is not None and pt >= self.off_ms)):
            self.frozen = True

    def snapshot(self) -> Optional[MarketSnapshot]:
        """The market as plain values; None before its first definition."""
        import pandas as pd

        definition = self.definition
        if definition is None:
            return None
        runners = []
        for runner in definition.get("runners", ()):
            sid = int(runner["id"])
            book = self.books.get(sid)
            bsp = self.bsp.get(sid)
            runners.append(RunnerSnapshot(
                sid, str(runner.get("status", "ACTIVE")), runner.get("name"),
                _float(runner.get("adjustmentFactor")),
                book.best_back() if book else None, book.best_lay() if book else None,
                book.ltp if book else None, bsp))
        running = [r for r in runners if not is_removed(r.status)]
        reconciled = bool(definition.get("bspReconciled")) or (
            bool(running) and all(r.bsp is not None for r in running))
        return MarketSnapshot(
            self.market_id, str(definition.get("marketType", "")),
            int(definition.get("numberOfWinners", 1) or 1), str(definition.get("eventId", "")),
            None if self.off_ms is None else pd.Timestamp(self.off_ms, unit="ms", tz="UTC"),
            definition.get("venue"), reconciled, tuple(runners))


def _float(value: Any) -> Optional[float]:
    return None if value is None else float(value)


def _off_ms(text: Any) -> Optional[int]:
    if not text:
        return None
    import pandas as pd

    stamp = pd.Timestamp(text)
    stamp = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp.tz_convert("UTC")
    return int(stamp.value // 1_000_000)


def at_ms(at: Any) -> Optional[int]:
    """A moment (datetime, pandas Timestamp or text; UTC unless it says otherwise) in ms."""
    if at is None:
        return None
    import pandas as pd

    try:
        stamp = pd.Timestamp(at)
    except (TypeError, ValueError):
        raise ValueError(f"at {at!r} is not a moment (a datetime, a pandas Timestamp or "
                         f"text such as '2026-06-01 15:29')") from None
    if stamp is pd.NaT:
        raise ValueError(f"at {at!r} is not a moment")
    stamp = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp.tz_convert("UTC")
    return int(stamp.value // 1_000_000)


class StreamState:
    """Every market seen in a stream, updated message by message (`feed`)."""

    def __init__(self, *, freeze: bool = True) -> None:
        self.markets: dict[str, MarketState] = {}
        self.freeze = freeze
        self.all_frozen = False

    def feed(self, message: Any) -> list[MarketState]:
        """Apply one decoded message; the markets whose prices may have moved (an empty list for
        messages of other ops). A message of the wrong shape raises KeyError, TypeError or
        ValueError."""
        if message.get("op", "mcm") != "mcm":
            return []
        pt = int(message["pt"])
        changes = message.get("mc")
        if not changes:
            return []
        moved = []
        markets = self.markets
        for change in changes:
            market_id = str(change["id"])
            market = markets.get(market_id)
            if market is None:
                market = markets[market_id] = MarketState(market_id)
                self.all_frozen = False
            frozen = market.frozen
            if market.apply(change, pt, self.freeze):
                moved.append(market)
            if market.frozen and not frozen:
                self.all_frozen = all(m.frozen for m in markets.values())
        return moved

    def snapshots(self) -> list[MarketSnapshot]:
        out = []
        for market in self.markets.values():
            try:
                snapshot = market.snapshot()
            except (KeyError, TypeError, ValueError, AttributeError) as error:
                raise CardError(f"market {market.market_id}: its definition cannot be read "
                                f"({type(error).__name__}: {error})") from None
            if snapshot is not None:
                out.append(snapshot)
        return out


def open_source(source: Source) -> tuple[IO[bytes], str, bool]:
    """(a binary line source, its name for messages, whether to close it)."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        try:
            if path.endswith(".gz"):
                return gzip.open(path, "rb"), path, True  # type: ignore[return-value]
            if path.endswith(".bz2"):
                return bz2.open(path, "rb"), path, True
            return open(path, "rb"), path, True
        except FileNotFoundError:
            raise CardError(f"stream file {path!r}: no such file") from None
        except OSError as error:
            raise CardError(f"stream file {path!r} cannot be read: {error}") from None
    if hasattr(source, "read"):
        name = str(getattr(source, "name", "stream"))
        if isinstance(source, io.TextIOBase):
            return source.buffer if hasattr(source, "buffer") else _encoded(source), name, False
        return source, name, False  # type: ignore[return-value]
    raise TypeError(f"a stream source is a path or an open file, not {type(source).__name__}")


def _encoded(source: IO[str]) -> IO[bytes]:
    return io.BytesIO(source.read().encode("utf-8"))


def sources_of(sources: Union[Source, Sequence[Source]]) -> list[Source]:
    if isinstance(sources, (str, os.PathLike)) or hasattr(sources, "read"):
        return [sources]  # type: ignore[list-item]
    try:
        listed = list(sources)
    except TypeError:
        raise TypeError(f"stream sources are a path, an open file or a list of them, "
                        f"not {type(sources).__name__}") from None
    if not listed:
        raise ValueError("no stream sources given")
    return listed


def _lines(handle: IO[bytes]) -> Iterator[bytes]:
    """The lines of a file; a compressed recording cut off ends at its last whole line."""
    try:
        yield from handle
    except EOFError:
        return


def messages(source: Source, until: Optional[int] = None,
             skip_quiet: Optional[StreamState] = None) -> Iterator[Any]:
    """Decoded messages of one source, in order, up to publish time `until` (ms).

    A line that is not a message is a CardError naming the file and line, unless it is the
    last line (a recording cut off mid-line). With `skip_quiet`, a line that cannot change
    that state (every market frozen, and no definition in it) is not decoded.
    """
    handle, name, owned = open_source(source)
    pending: Optional[CardError] = None
    try:
        for number, line in enumerate(_lines(handle), 1):
            if pending is not None:
                raise pending
            if skip_quiet is not None and skip_quiet.all_frozen and b"marketDefinition" not in line:
                continue
            try:
                message = _decode(line.decode("utf-8"))
            except ValueError as error:  # UnicodeDecodeError is one too
                if not line.strip():
                    continue
                reason = getattr(error, "msg", None) or "not UTF-8 text"
                pending = CardError(f"stream file {name!r}, line {number}: not a message ({reason})")
                continue
            if not isinstance(message, dict):
                raise CardError(f"stream file {name!r}, line {number}: not a message (a JSON object)")
            if until is not None and message.get("pt", 0) > until:
                continue  # published later (a file of several markets may not be in time order)
            yield number, message
    except (OSError, zlib.error) as error:
        raise CardError(f"stream file {name!r} cannot be read: {error}") from None
    finally:
        if owned:
            handle.close()


def read_state(sources: Union[Source, Sequence[Source]], at: Any = None) -> StreamState:
    """Every market of the sources as of `at` (None: as each stood when it went off)."""
    until = at_ms(at)
    state = StreamState(freeze=until is None)
    for source in sources_of(sources):
        name = str(getattr(source, "name", source))
        for number, message in messages(source, until, state if until is None else None):
            try:
                state.feed(message)
            except (KeyError, TypeError, ValueError, AttributeError) as error:
                raise CardError(f"stream file {name!r}, line {number}: not a market change message "
                                f"({type(error).__name__}: {error})") from None
    return state


def read_catalogues(catalogues: Union[Source, Sequence[Source], None]) -> dict[int, str]:
    """{selection id: runner name} from market catalogue JSON files (one catalogue or a list)."""
    if catalogues is None:
        return {}
    names: dict[int, str] = {}
    for source in sources_of(catalogues):
        handle, name, owned = open_source(source)
        try:
            data = json.loads(handle.read())
        except ValueError as error:
            raise CardError(f"catalogue {name!r} is not JSON: {error}") from None
        finally:
            if owned:
                handle.close()
        for market in data if isinstance(data, list) else [data]:
            runners = market.get("runners") if isinstance(market, dict) else None
            if not isinstance(runners, list):
                raise CardError(f"catalogue {name!r}: a market catalogue has a 'runners' list")
            for runner in runners:
                try:
                    names[int(runner["selectionId"])] = str(runner["runnerName"])
                except (KeyError, TypeError, ValueError):
                    raise CardError(f"catalogue {name!r}: a runner without selectionId and "
                                    f"runnerName: {runner!r}") from None
    return names


def read_stream(sources: Union[Source, Sequence[Source]], *, price: str = "mid", at: Any = None,
                catalogues: Union[Source, Sequence[Source], None] = None) -> Card:
    """A card of every race in recorded exchange stream files.

    ``sources``: a path or open file, or a list of them; plain, ``.gz`` or ``.bz2``; one
    message per line, in publish order. A WIN market and the PLACE market of the same event
    and start time make one race, labelled "venue HH:MM" (the off in UTC; with the win
    market's id added where two races would share a label, and "market <id>" where the
    venue is unknown). ``places`` is the place market's number of winners.

    ``price``: which price becomes ``odds`` and ``place_odds``: "mid" (the mean of the best
    back and lay; one side where the other is empty; the last traded where both are),
    "back", "lay", "ltp" (last traded) or "bsp" (the starting price; a race whose markets
    are not reconciled is refused by the pricing, naming it). ``at``: None takes each market
    as it stood at its last update before it turned in play or was suspended at the off; a
    moment (datetime, Timestamp, text; UTC unless it says otherwise) the state after the
    last message published at or before it.

    ``catalogues``: market catalogue JSON files naming runners (``runners`` with
    ``selectionId`` and ``runnerName``); else the definition's ``name``; else the selection
    id. REMOVED runners are scratched. Carried columns: selection_id, event_id,
    win_market_id, place_market_id, off (UTC), venue, back, lay, place_back, place_lay (the
    best offers at that moment) and adjustment_factor.

    A runner without the chosen price is carried with its odds missing, and pricing refuses
    its race naming it. A line that is not a message is a CardError naming file and line,
    except a cut-off last line, which is ignored; lines of other ops are skipped.
    """
    check_price(price)
    names = read_catalogues(catalogues)
    state = read_state(sources, at)
    return build_card(state.snapshots(), price, names)


def runner_price(book: Optional[RunnerBook], bsp: Optional[float], price: str) -> Optional[float]:
    """A runner's price of the kind chosen (as `read_stream` takes it) from its book."""
    if price == "bsp":
        return bsp
    if book is None:
        return None
    if price == "ltp":
        return book.ltp
    if price == "back":
        return book.best_back()
    lay = book.best_lay()
    if price == "lay":
        return lay
    return mid_price(book.best_back(), lay, book.ltp)
