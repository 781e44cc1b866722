"""A race day: every race of a card priced, on threads of this process or on a Dask cluster.

`price_card` prices each race with `price_race` in one task of its own (`price_rows`, a
plain function of plain values, so that a Dask worker can run it), and gathers the results
in card order into two DataFrames. A race whose rows cannot be priced (bad odds, a
duplicated runner, too few runners left, an infeasible place market) becomes a
`RaceFailure` naming the race, the runner and the reason; every other race is priced.

Each race is computed the same way wherever it runs, so results are the same bits for any
number of workers and on a cluster.
"""

from __future__ import annotations

import contextlib
import dataclasses
import importlib
import math
import numbers
import os
import re
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Hashable, Iterable, Iterator, Optional, Union

import numpy as np

from ._runners import FloatArray, RunnerError
from ._options import (check_exotics, check_model, check_number, check_places, place_count,
                       refuse_unused, whole_number)
from .card import Card, CardError, RaceRows, is_scratched, read_card
from .markets import (EXOTICS, POSITIONS, RaceMarkets, exotic_combinations, harville_discount,
                      positions, price_race, selections)
from .margins import check_method, parse_odds, remove_margin, remove_place_margin
from .value import check_commission, each_way_value, expected_value

if TYPE_CHECKING:
    import pandas

# A number in a card cell as people write one: Python's float() would also take "1_000",
# "nan" and "infinity", none of which is a spread or a loading anyone meant.
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")


@dataclass(frozen=True)
class CardOptions:
    """How every race of a card is priced (see `price_card`)."""

    margin: str = "power"
    model: str = "normal"
    places: tuple[int, ...] = (2, 3)
    exotics: tuple[str, ...] = EXOTICS
    sd: float = 1.0
    lam: Optional[float] = None
    nodes: Optional[int] = None
    value: bool = False
    commission: float = 0.0
    offers: tuple[str, ...] = ()    # the card's offer columns valued (see VALUE_COLUMNS)


@dataclass(frozen=True)
class RaceFailure:
    """A race that was not priced: which race, which runner (None for the race as a whole), why."""

    race: Hashable
    runner: Optional[Hashable]
    reason: str

    def __str__(self) -> str:
        return f"race {self.race!r}: {self.reason}"


@dataclass(frozen=True)
class RaceOutcome:
    """What pricing one race gives back: its runner columns and exotic rows, or its failure."""

    race: Hashable
    rows: list[int]
    labels: list[str] = field(default_factory=list)
    columns: dict[str, list[float]] = field(default_factory=dict)
    # (market, runner positions of each selection, probabilities): compact to send back
    # from a worker; the selections' text is made when the card is assembled.
    exotics: list[tuple[str, Any, FloatArray]] = field(default_factory=list)
    failure: Optional[RaceFailure] = None
    runners: int = 0
    seconds: float = 0.0


@dataclass(frozen=True, repr=False)
class PricedCard:
    """A priced card: ``runners`` and ``exotics`` DataFrames, and the races that failed.

    Unpacks as the two frames: ``runners, exotics = price_card(card)``.
    """

    runners: "pandas.DataFrame"
    exotics: "pandas.DataFrame"
    failures: list[RaceFailure]
    outcomes: list[RaceOutcome]

    def __iter__(self) -> Iterator["pandas.DataFrame"]:
        return iter((self.runners, self.exotics))

    def __repr__(self) -> str:
        priced = len(self.outcomes) - len(self.failures)
        return f"PricedCard(races={priced} priced, {len(self.failures)} failed, runners={len(self.runners)})"


def price_card(card: Union[Card, "pandas.DataFrame", str, "os.PathLike[str]"], *,
               margin: str = "power", model: str = "normal", places: Union[int, Iterable[int]] = (2, 3),
               exotics: Union[str, Iterable[str]] = EXOTICS, sd: Optional[float] = None,
               lam: Optional[float] = None, nodes: Optional[int] = None,
               workers: Optional[int] = None, client: Any = None,
               progress: Optional[bool] = None, value: bool = False,
               commission: float = 0.0) -> PricedCard:
    """Every race of a card priced: margin removed, field fitted, every market.

    ``margin``: one of METHODS. ``model``: "normal" (normal performances, sd from the card's
    ``sd`` column or ``sd``, default 1, on the common factors of the card's loading columns
    when it has them), "harville" or "discounted_harville" (``lam``); an argument the model
    does not use is refused, and a card column it does not use is carried, never read.
    ``places`` and ``exotics`` as in `price_race`; with the card's place odds, the win and
    place prices are fitted jointly, and that place market is priced beside those asked for.
    ``workers``: threads in this process (default: every core available); ``client``: a
    dask.distributed Client to price the races on as tasks instead. ``progress``: a bar on
    the standard error stream for cards that take more than a second (None: only on a
    terminal).

    ``value``: the place market is valued instead of fitted. The field is fitted to the win
    odds alone and the runners gain the expected profit per unit stake (see
    `expected_value`, with ``commission`` on net winnings) of the card's offers:
    ``ev_back``, ``ev_lay`` (the win chance against the ``back`` and ``lay`` columns),
    ``ev_place_back``, ``ev_place_lay`` (the model's ``place_{places}`` against
    ``place_back`` and ``place_lay``) and ``ev_each_way`` (`each_way_value` of ``odds``
    with the ``ew_fraction`` and ``ew_places`` terms). A column whose offers the card lacks
    (or leaves blank throughout) is left out; a blank offer is NaN; an offer that is no price
    costs its race.
    """
    # Mistakes that concern the whole card are found before any race is priced.
    options = _options(margin, model, places, exotics, sd, lam, nodes)
    card = read_card(card)
    options = _value_options(options, card, value, commission)
    work = card.race_rows()
    if options.value:
        work = [_with_offers(rows, card, options) for rows in work]
    outcomes = _run([r for r in work if r.race not in card.refused], options, workers, client, progress)
    if card.refused:  # each refused race's failure in its place on the card
        priced = iter(outcomes)
        outcomes = [RaceOutcome(r.race, r.rows, failure=RaceFailure(r.race, None, card.refused[r.race]))
                    if r.race in card.refused else next(priced) for r in work]
    return _assemble(card, options, outcomes)


def _options(margin: str, model: str, places: Any, exotics: Any, sd: Optional[float],
             lam: Optional[float], nodes: Optional[int]) -> CardOptions:
    check_method(margin)
    model = check_model(model)
    ks, chosen = check_places(places), check_exotics(exotics)
    if model != "normal":
        refuse_unused(model, sd=sd, nodes=nodes)
        harville_discount(model, lam)   # a lam the model refuses is refused once, here
        return CardOptions(margin, model, ks, chosen, 1.0, lam, None)
    refuse_unused(model, lam=lam)
    value = 1.0 if sd is None else check_number(sd, "sd")
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"sd must be positive and finite, got {sd!r}")
    m = None if nodes is None else whole_number(nodes, "nodes")
    return CardOptions(margin, model, ks, chosen, value, None, m)


def default_workers() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def _run(work: list[RaceRows], options: CardOptions, workers: Optional[int], client: Any,
         progress: Optional[bool]) -> list[RaceOutcome]:
    from tqdm.auto import tqdm

    bar = tqdm(total=len(work), unit="race", delay=1.0, disable=None if progress is None else not progress)
    try:
        if client is not None:
            return _run_on_cluster(work, options, client, bar)
        threads = default_workers() if workers is None else int(workers)
        if threads < 1:
            raise ValueError(f"workers must be at least 1, got {workers!r}")
        return _run_on_threads(work, options, threads, bar)
    finally:
        bar.close()


def _run_on_threads(work: list[RaceRows], options: CardOptions, threads: int, bar: Any) -> list[RaceOutcome]:
    # Races run on pool threads even for one worker: this thread only waits, so that Ctrl-C
    # reaches it at once however long a race's kernels take.
    pool = ThreadPoolExecutor(max_workers=threads)
    try:
        futures = [pool.submit(price_rows, rows, options) for rows in work]
        for done in futures:
            done.add_done_callback(lambda _: bar.update())
        outcomes = [f.result() for f in futures]
    except BaseException:
        # Interrupted: the races not started are dropped, and the running ones are not
        # waited for (each ends on its own thread, its result unused).
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    return outcomes


def _run_on_cluster(work: list[RaceRows], options: CardOptions, client: Any, bar: Any) -> list[RaceOutcome]:
    # dask.distributed is optional and untyped: reached through importlib as Any.
    as_completed: Any = importlib.import_module("distributed").as_completed

    # Races go in batches, a few per worker thread, so that scheduling costs little beside
    # the pricing and the load still balances. A task lost with its worker is run again
    # elsewhere by the scheduler, and each batch's future yields its one result.
    threads = max(1, sum(client.nthreads().values()))
    size = max(1, len(work) // (4 * threads))
    batches = [work[i:i + size] for i in range(0, len(work), size)]
    futures = client.map(price_batch, batches, options=options, pure=False)
    outcome_of: dict[Any, list[RaceOutcome]] = {}
    try:
        for future, outcomes in as_completed(futures, with_results=True):
            outcome_of[future.key] = outcomes
            bar.update(len(outcomes))
    except BaseException:
        # Interrupted (or the cluster failed): batches not yet run are withdrawn rather
        # than left to occupy the cluster; a cluster that cannot be told is left alone.
        with contextlib.suppress(Exception):
            client.cancel(futures)
        raise
    return [outcome for f in futures for outcome in outcome_of[f.key]]


def price_batch(batch: list[RaceRows], options: CardOptions) -> list[RaceOutcome]:
    """Several races in one task."""
    return [price_rows(rows, options) for rows in batch]


def price_rows(rows: RaceRows, options: CardOptions) -> RaceOutcome:
    """Price one race's rows; a bad row or an impossible market is its RaceFailure."""
    start = time.perf_counter()
    try:
        running, labels, race = _price(rows, options)
        values = _value_columns(rows, running, labels, race, options) if options.value else {}
    except RunnerError as error:
        return RaceOutcome(rows.race, rows.rows, failure=RaceFailure(rows.race, error.runner, str(error)))
    except Exception as error:  # noqa: BLE001 - one race's fault must not cost the others
        message = str(error) if isinstance(error, ValueError) else f"{type(error).__name__}: {error}"
        return RaceOutcome(rows.race, rows.rows, failure=RaceFailure(rows.race, None, message))
    columns = _runner_columns(rows, running, race)
    columns.update(values)
    exotics = []
    for market in options.exotics:
        index, probability = exotic_combinations(market, getattr(race, market))
        exotics.append((market, index.astype(np.int32), probability))
    return RaceOutcome(rows.race, rows.rows, labels, columns, exotics, None, len(labels),
                       time.perf_counter() - start)


def _price(rows: RaceRows, options: CardOptions) -> tuple[list[int], list[str], RaceMarkets]:
    """(positions of the runners that run, their labels, the priced race)."""
    labels_all = [str(r) for r in rows.runners]
    seen: dict[str, int] = {}
    for i, label in enumerate(labels_all):
        if label in seen:
            raise RunnerError(f"runner {label!r} appears twice", label)
        seen[label] = i
    running = []
    for i, value in enumerate(rows.scratched):
        flag = is_scratched(value)
        if flag is None:
            raise RunnerError(f"runner {labels_all[i]!r}: scratched {value!r} is neither yes nor no",
                              labels_all[i])
        if not flag:
            running.append(i)
    labels = [labels_all[i] for i in running]
    if len(running) < 2:
        raise ValueError(f"{len(running)} runner{'s' if len(running) != 1 else ''} left after "
                         f"scratchings; a race needs at least two")
    book = remove_margin([rows.odds[i] for i in running], options.margin, runners=labels)
    places = options.places + _valued_places(rows, running, labels, options)
    if options.model != "normal":   # Harville's models read the win prices only
        race = price_race(book.probabilities, model=options.model, lam=options.lam,
                          places=places, exotics=options.exotics, runners=labels)
        return running, labels, race
    place = None if options.value else _place_market(rows, running, labels, options)
    race = price_race(book.probabilities, sd=_runner_sd(rows, running, labels, options),
                      loadings=_runner_loadings(rows, running, labels),
                      places=places + tuple(place or ()), exotics=options.exotics,
                      place_probabilities=place, nodes=options.nodes, runners=labels)
    return running, labels, race


def _place_market(rows: RaceRows, running: list[int], labels: list[str],
                  options: CardOptions) -> Optional[dict[int, Any]]:
    """{k: fair top-k probabilities} from the race's place odds, or None when it has none."""
    if rows.place_odds is None or rows.places is None:
        return None
    given = [i for i in running if str(rows.place_odds[i]).strip() not in ("", "nan", "None")]
    if not given:
        return None
    if len(given) < len(running):
        missing = labels[running.index(next(i for i in running if i not in given))]
        raise RunnerError(f"runner {missing!r}: place odds missing while other runners have them",
                          missing)
    k = _race_place_terms(rows, running, labels)
    if not 2 <= k < len(running):
        raise ValueError(f"a place market paying {k} places with {len(running)} runners cannot be "
                         f"fitted (it must pay 2 to {len(running) - 1})")
    fair = remove_place_margin([rows.place_odds[i] for i in running], k, options.margin, runners=labels)
    return {k: fair.probabilities}


def _race_place_terms(rows: RaceRows, running: list[int], labels: list[str]) -> int:
    """The places the race's place market pays: one whole number, the same for every runner."""
    assert rows.places is not None
    terms = set()
    for label, i in zip(labels, running):
        try:
            terms.add(place_count(rows.places[i]))
        except (TypeError, ValueError) as error:
            raise RunnerError(f"runner {label!r}: {error}", label) from None
    if len(terms) != 1:
        raise ValueError(f"the place terms differ between runners ({', '.join(map(str, sorted(terms)))})")
    return terms.pop()


def _cell_number(value: Any) -> Optional[float]:
    """A card cell's number (a number, or a decimal written plainly); None when it is not one."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        number = float(value)
    elif isinstance(value, str) and _NUMBER.match(value.strip()):
        number = float(value)
    else:
        return None
    return number if math.isfinite(number) else None


def _runner_sd(rows: RaceRows, running: list[int], labels: list[str], options: CardOptions) -> Any:
    if rows.sd is None:
        return options.sd
    out = []
    for label, i in zip(labels, running):
        cell = rows.sd[i]
        if cell is None or str(cell).strip() in ("", "nan"):   # a blank: the card's default
            out.append(options.sd)
            continue
        value = _cell_number(cell)
        if value is None:
            raise RunnerError(f"runner {label!r}: sd {cell!r} is not a number", label)
        if not value > 0:
            raise RunnerError(f"runner {label!r}: sd {cell!r} must be positive", label)
        out.append(value)
    return np.array(out)


def _runner_loadings(rows: RaceRows, running: list[int], labels: list[str]) -> Optional[FloatArray]:
    """The running runners' loadings (runners, factors), each cell a finite number."""
    if rows.loadings is None:
        return None
    out = np.empty((len(running), len(rows.loading_columns)))
    for r, (label, i) in enumerate(zip(labels, running)):
        for c, (column, cell) in enumerate(zip(rows.loading_columns, rows.loadings[i])):
            value = _cell_number(cell)
            if value is None:
                raise RunnerError(f"runner {label!r}: {column} {cell!r} is not a number", label)
            out[r, c] = value
    return out


def _runner_columns(rows: RaceRows, running: list[int], race: RaceMarkets) -> dict[str, list[float]]:
    """win, place_k, mu, sd per card row of the race (NaN for non-runners)."""
    n_rows = len(rows.rows)
    columns: dict[str, list[float]] = {}

    def put(name: str, values: Optional[FloatArray]) -> None:
        column = [float("nan")] * n_rows
        if values is not None:
            for i, value in zip(running, values):
                column[i] = float(value)
        columns[name] = column

    put("win", race.win)
    for k in sorted(race.place):
        put(f"place_{k}", race.place[k])
    put("mu", race.mu)
    put("sd", race.sd)
    return columns


def _assemble(card: Card, options: CardOptions, outcomes: list[RaceOutcome]) -> PricedCard:
    import pandas as pd

    frame = card.frame
    priced = [o for o in outcomes if o.failure is None]
    keep = [position for o in priced for position in o.rows]
    base_columns = [c for c in ("race", "runner", "odds", "place_odds", "places", "scratched")
                    if c in frame.columns]
    runners = frame.iloc[keep][base_columns].reset_index(drop=True)
    # The places asked for, and every place market a race was fitted to (NaN in the others).
    places = sorted({int(name[6:]) for o in priced for name in o.columns if name.startswith("place_")}
                    | set(options.places))
    names = ["win"] + [f"place_{k}" for k in places] + ["mu", "sd"]

    def gathered(name: str) -> list[float]:
        """A computed column over the priced races, NaN where a race has none."""
        return [value for o in priced for value in o.columns.get(name, [float("nan")] * len(o.rows))]

    for name in names:
        runners[name] = gathered(name)
    if options.model != "normal" and "sd" in frame.columns:
        runners["sd"] = frame["sd"].iloc[keep].to_numpy()   # not the model's: carried as read
    for column in card.carried_columns:
        runners[column] = frame[column].iloc[keep].to_numpy()
    for name in _valued_names(options):
        runners[name] = gathered(name)
    blocks = [(o.race, market, o.labels, index, probability)
              for o in priced for market, index, probability in o.exotics]
    sizes = [len(probability) for *_, probability in blocks]

    def repeated(values: list[Any]) -> Any:
        return np.repeat(np.array(values + [None], dtype=object)[:-1], sizes)

    def joined(parts: list[Any]) -> Any:
        return np.concatenate(parts) if parts else np.zeros(0, dtype=object)

    label_arrays = [np.array(list(labels) + [None], dtype=object) for _, _, labels, _, _ in blocks]
    by_position = [positions(array, b[3]) for array, b in zip(label_arrays, blocks)]
    probability = np.concatenate([b[4] for b in blocks]) if blocks else np.zeros(0)
    exotics = pd.DataFrame({
        "race": repeated([b[0] for b in blocks]), "market": repeated([b[1] for b in blocks]),
        "selection": joined([selections(b[2], b[3]) for b in blocks]),
        **{name: joined([p[name] for p in by_position]) for name in POSITIONS},
        "probability": probability, "fair_odds": 1.0 / probability})
    return PricedCard(runners, exotics, [o.failure for o in outcomes if o.failure is not None], outcomes)


# Value: the card's offers against the model's chances (price_card(..., value=True)).

# (offer column, its expected-value column, the chance it is valued against, the side)
VALUE_COLUMNS = (("back", "ev_back", "win", "back"), ("lay", "ev_lay", "win", "lay"),
                 ("place_back", "ev_place_back", "place", "back"),
                 ("place_lay", "ev_place_lay", "place", "lay"),
                 ("ew_fraction", "ev_each_way", "each_way", "back"))
EACH_WAY = ("ew_fraction", "ew_places")


@dataclass(frozen=True)
class ValuedRows(RaceRows):
    """One race's rows with the cells of the card's offer columns, by column."""

    offers: dict[str, list[Any]] = field(default_factory=dict)


def _value_options(options: CardOptions, card: Card, value: Any, commission: Any) -> CardOptions:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"value must be True or False, got {value!r}")
    rate = check_commission(commission)
    if not value:
        if rate != 0.0:
            raise ValueError(f"commission {commission!r} is charged on the bets valued: it needs value=True")
        return options
    return dataclasses.replace(options, value=True, commission=rate, offers=value_offers(card))


def value_offers(card: Card) -> tuple[str, ...]:
    """The card's offer columns that value=True values; a CardError when it has none to value."""
    frame = card.frame
    each_way = [c for c in EACH_WAY if c in frame.columns]
    if len(each_way) == 1:
        other = EACH_WAY[1 - EACH_WAY.index(each_way[0])]
        raise CardError(f"the card has {each_way[0]!r} but no {other!r} column: each-way terms need both")
    offers = tuple(c for c, _, _, _ in VALUE_COLUMNS
                   if c in frame.columns and not all(_blank(v) for v in frame[c].tolist()))
    if not offers:
        raise CardError("nothing to value: the card has no 'back', 'lay', 'place_back' or "
                        "'place_lay' column, nor 'ew_fraction' with 'ew_places', with an offer in it")
    if {"place_back", "place_lay"} & set(offers) and "places" not in frame.columns:
        raise CardError("the card has place offers but no 'places' column (how many places the "
                        "place market pays)")
    return offers


def _with_offers(rows: RaceRows, card: Card, options: CardOptions) -> ValuedRows:
    columns = options.offers + (("ew_places",) if "ew_fraction" in options.offers else ())
    cells = {c: card.frame[c].iloc[rows.rows].tolist() for c in columns}
    return ValuedRows(**{f.name: getattr(rows, f.name) for f in dataclasses.fields(RaceRows)},
                      offers=cells)


def _blank(cell: Any) -> bool:
    if cell is None:
        return True
    if isinstance(cell, float):
        return math.isnan(cell)
    return str(cell).strip().lower() in ("", "nan", "none", "<na>")


def _valued_places(rows: RaceRows, running: list[int], labels: list[str],
                   options: CardOptions) -> tuple[int, ...]:
    """The place markets the offers are valued against that `places` does not ask for."""
    if not options.value:
        return ()
    wanted = {k for k in (_place_terms(rows, running, labels),) if k is not None}
    wanted |= {k for k in _each_way_terms(rows, running, labels)[1] if k > 0}
    return tuple(sorted(wanted - set(options.places)))


def _place_terms(rows: RaceRows, running: list[int], labels: list[str]) -> Optional[int]:
    """The place market's k, where a running runner has a place offer; else None."""
    offers = rows.offers if isinstance(rows, ValuedRows) else {}
    if all(_blank(offers[c][i]) for c in ("place_back", "place_lay") if c in offers for i in running):
        return None
    assert rows.places is not None  # a card with place offers has a places column
    for i, label in zip(running, labels):
        if _blank(rows.places[i]):
            raise RunnerError(f"runner {label!r}: places missing while the race has place offers", label)
    return _race_place_terms(rows, running, labels)


def _each_way_terms(rows: RaceRows, running: list[int], labels: list[str]) -> tuple[FloatArray, list[int]]:
    """Each running runner's each-way fraction and places (NaN and 0 where not offered)."""
    offers = rows.offers if isinstance(rows, ValuedRows) else {}
    fractions = np.full(len(running), np.nan)
    places = [0] * len(running)
    if "ew_fraction" not in offers:
        return fractions, places
    for j, (i, label) in enumerate(zip(running, labels)):
        fraction, k = offers["ew_fraction"][i], offers["ew_places"][i]
        if _blank(fraction) and _blank(k):
            continue
        for name, cell in (("ew_fraction", fraction), ("ew_places", k)):
            if _blank(cell):
                raise RunnerError(f"runner {label!r}: {name} missing while the other each-way term "
                                  f"is given", label)
        fractions[j] = _fraction(fraction, label)
        try:
            places[j] = whole_number(k, "ew_places")
        except (TypeError, ValueError):
            raise RunnerError(f"runner {label!r}: ew_places {k!r} is not a number of places (a whole "
                              f"number from 1)", label) from None
    return fractions, places


def _fraction(cell: Any, label: str) -> float:
    text = str(cell).strip()
    numerator, slash, denominator = text.partition("/")
    try:
        share = float(numerator) / float(denominator) if slash else float(text)
    except (ValueError, ZeroDivisionError):
        share = math.nan
    if not 0.0 < share <= 1.0:
        raise RunnerError(f"runner {label!r}: ew_fraction {cell!r} is not a share of the odds "
                          f"(such as 1/4 or 0.2)", label)
    return share


def _value_columns(rows: RaceRows, running: list[int], labels: list[str], race: RaceMarkets,
                   options: CardOptions) -> dict[str, list[float]]:
    """ev_* per card row of the race: NaN for non-runners and where an offer is blank."""
    offers = rows.offers if isinstance(rows, ValuedRows) else {}
    k = _place_terms(rows, running, labels)
    fractions, ew_places = _each_way_terms(rows, running, labels)
    columns: dict[str, list[float]] = {}
    for offer, name, chance, side in VALUE_COLUMNS:
        if offer not in options.offers:
            continue
        ev = np.full(len(running), np.nan)
        if chance == "each_way":
            given = [j for j in range(len(running)) if ew_places[j] > 0]
            if given:
                place = np.array([race.place[ew_places[j]][j] for j in given])
                odds = parse_odds([rows.odds[running[j]] for j in given], [labels[j] for j in given])
                ev[given] = each_way_value(race.win[given], place, odds,
                                           fraction=fractions[given], commission=options.commission)
        else:
            prices = {j: _offer(offers[offer][i], labels[j], offer)
                      for j, i in enumerate(running) if not _blank(offers[offer][i])}
            if prices:
                given = list(prices)
                p = race.win if chance == "win" else race.place[k if k is not None else 0]
                ev[given] = expected_value(p[given], np.array(list(prices.values())),
                                           side=side, commission=options.commission)
        column = [math.nan] * len(rows.rows)
        for i, v in zip(running, ev):
            column[i] = float(v)
        columns[name] = column
    return columns


def _offer(cell: Any, label: str, column: str) -> float:
    return float(parse_odds([cell], [label], what=column)[0])


def _valued_names(options: CardOptions) -> list[str]:
    """The ev_* columns value adds (the place markets valued against are among the place_k)."""
    if not options.value:
        return []
    return [name for offer, name, _, _ in VALUE_COLUMNS if offer in options.offers]
