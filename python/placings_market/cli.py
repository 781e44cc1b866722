"""`placings-price`: a race card in, every market's fair prices out.

    placings-price CARD.csv --out DIR [--margin shin] [--model independent|factor]
        [--places 2,3] [--exotics exacta,quinella,trifecta,trio] [--workers N]
        [--scheduler ADDRESS] [--format csv|json] [--force] [--value [--commission C]]
    placings-price --stream FILE [FILE ...] [--price mid|bsp|ltp|back|lay] [--at TIME]
        [--catalogue FILE ...] --out DIR [the same options]

Writes DIR/runners.csv and DIR/exotics.csv (or .json), each complete or absent, prints a
line per race and the total time. Exit status: 0 when every race was priced, 1 when some
race was refused (its reason printed; the others are written), 2 when nothing could be done
(a usage error, a card that cannot be read, an output directory that exists without
--force, or a fault of the program's own, reported in one line), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import importlib
import os
import secrets
import sys
import time
from typing import TYPE_CHECKING, Any, Optional, Sequence

from ._exchange import PRICES
from .card import Card, read_card
from .day import CARD_MODELS, PricedCard, price_card, value_offers
from .margins import METHODS
from .markets import EXOTICS
from .stream import read_stream

if TYPE_CHECKING:
    import pandas


def _places(text: str) -> tuple[int, ...]:
    try:
        ks = tuple(int(k) for k in text.split(",") if k.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"places must be whole numbers separated by commas: {text!r}") from None
    if not ks or any(k < 1 for k in ks):
        raise argparse.ArgumentTypeError(f"places count from 1: {text!r}")
    return ks


def _exotics(text: str) -> tuple[str, ...]:
    chosen = tuple(m.strip() for m in text.split(",") if m.strip())
    unknown = [m for m in chosen if m not in EXOTICS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown market {unknown[0]!r} (choose from {', '.join(EXOTICS)})")
    return chosen


def _commission(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(f"commission must be a share of net winnings in [0, 1): {text!r}")
    return value


def _workers(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"workers must be a whole number from 1: {text!r}")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="placings-price",
        description="Price every market of every race on a card: margin removed, the field fitted "
                    "to the win (and place) prices, win, place, exacta, quinella, trifecta and trio.")
    p.add_argument("card", nargs="?", help="CSV file: race, runner, odds [, place_odds, places, scratched, "
                                           "sd, loading...]; other columns are carried to the output")
    p.add_argument("--stream", nargs="+", metavar="FILE",
                   help="races from exchange stream recordings (plain, .gz or .bz2) instead of a card")
    p.add_argument("--price", choices=PRICES,
                   help="with --stream: the price taken as odds (default: mid)")
    p.add_argument("--at", metavar="TIME", help="with --stream: the markets as of TIME (UTC unless it "
                                                "says otherwise; default: as each went off)")
    p.add_argument("--catalogue", nargs="+", metavar="FILE",
                   help="with --stream: market catalogue JSON files naming the runners")
    p.add_argument("--out", required=True, help="output directory")
    p.add_argument("--margin", choices=METHODS, default="power", help="margin removal (default: power)")
    p.add_argument("--model", choices=CARD_MODELS, default="independent",
                   help="independent normal runners (default), a common-factor field from the card's "
                        "loading columns, or Harville's models")
    p.add_argument("--places", type=_places, default=(2, 3), help="place markets, e.g. 2,3 (default)")
    p.add_argument("--exotics", type=_exotics, default=EXOTICS,
                   help="exotic markets (default: exacta,quinella,trifecta,trio)")
    p.add_argument("--value", action="store_true",
                   help="value the card's offers (back, lay, place_back, place_lay, each-way terms) "
                        "against the field fitted to the win odds alone; adds ev_* columns")
    p.add_argument("--commission", type=_commission, default=0.0,
                   help="with --value: the share of net winnings kept by the exchange (default: 0)")
    p.add_argument("--workers", type=_workers, default=None, help="threads (default: every core)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="price on a Dask cluster (tcp://host:8786)")
    p.add_argument("--format", choices=("csv", "json"), default="csv", help="output format (default: csv)")
    p.add_argument("--force", action="store_true", help="write into an existing output directory")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if (args.card is None) == (args.stream is None):
        p.error("give a card or --stream files (exactly one of them)")
    if args.stream is None and (args.at, args.catalogue, args.price) != (None, None, None):
        p.error("--price, --at and --catalogue apply to --stream")
    if args.commission and not args.value:
        p.error("--commission needs --value (it is charged on the bets valued)")
    if os.path.exists(args.out) and not args.force:
        print(f"placings-price: {args.out} exists; give --force to write into it", file=sys.stderr)
        return 2
    start = time.perf_counter()
    try:
        card = (read_card(args.card) if args.stream is None
                else read_stream(args.stream, price=args.price or "mid", at=args.at, catalogues=args.catalogue))
        if args.value:
            value_offers(card)
    except ValueError as error:  # a CardError, or an unreadable --at
        print(f"placings-price: {error}", file=sys.stderr)
        return 2
    progress = False if args.no_progress else None
    if args.scheduler:
        try:
            # Optional and untyped: reached through importlib as Any.
            client_class: Any = importlib.import_module("distributed").Client
        except ImportError:
            print("placings-price: --scheduler needs dask.distributed (pip install 'placings[dask]')",
                  file=sys.stderr)
            return 2
        try:
            client = client_class(args.scheduler, timeout="20s")
        except (OSError, TimeoutError, ValueError) as error:
            print(f"placings-price: cannot reach the scheduler at {args.scheduler}: {error}", file=sys.stderr)
            return 2
        with client:
            result = _price(card, args, progress, client)
    else:
        result = _price(card, args, progress, None)
    try:
        os.makedirs(args.out, exist_ok=True)
        for name, frame in (("runners", result.runners), ("exotics", result.exotics)):
            write_atomically(frame, os.path.join(args.out, f"{name}.{args.format}"), args.format)
    except OSError as error:
        print(f"placings-price: cannot write to {args.out}: {error}", file=sys.stderr)
        return 2
    _summarise(result, time.perf_counter() - start)
    return 1 if result.failures else 0


def _price(card: Card, args: argparse.Namespace, progress: Optional[bool], client: Any) -> PricedCard:
    return price_card(card, margin=args.margin, model=args.model, places=args.places,
                      exotics=args.exotics, workers=args.workers, client=client, progress=progress,
                      value=args.value, commission=args.commission)


def write_atomically(frame: "pandas.DataFrame", path: str, fmt: str) -> None:
    """Write to a temporary file beside `path`, then rename: the file is complete or absent."""
    directory, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(directory, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.part")
    # Created as any new file would be (the umask applies), and never over another file.
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(handle, "w", newline="") as out:
            if fmt == "json":
                frame.to_json(out, orient="records", double_precision=15)
            else:
                frame.to_csv(out, index=False, float_format="%.17g")
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _summarise(result: PricedCard, seconds: float) -> None:
    for outcome in result.outcomes:
        if outcome.failure is not None:
            print(f"race {outcome.race}: NOT PRICED: {outcome.failure.reason}")
            continue
        print(f"race {outcome.race}: {outcome.runners} runners priced in {outcome.seconds * 1e3:.1f} ms")
    priced = len(result.outcomes) - len(result.failures)
    print(f"{priced} of {len(result.outcomes)} races priced, {len(result.runners)} runners, "
          f"{len(result.exotics)} exotic selections in {seconds:.2f} s")


def entry_point() -> None:
    """The console script: no traceback reaches the user, whatever happens."""
    try:
        status = main()
    except KeyboardInterrupt:
        print("placings-price: interrupted", file=sys.stderr)
        status = 130
    except Exception as error:  # noqa: BLE001 - a fault of ours, reported in one line
        print(f"placings-price: unexpected error {type(error).__name__}: {error} "
              f"(please report this)", file=sys.stderr)
        status = 2
    sys.exit(status)
