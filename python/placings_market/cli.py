"""`placings-price`: a race card in, every market's fair prices out.

    placings-price CARD.csv --out DIR [--margin shin] [--model normal|harville|discounted_harville]
        [--places 2,3] [--exotics exacta,quinella,trifecta,trio] [--workers N]
        [--scheduler ADDRESS] [--format csv|json] [--force] [--value [--commission C]]
    placings-price --stream FILE [FILE ...] [--price mid|bsp|ltp|back|lay] [--at TIME]
        [--catalogue FILE ...] --out DIR [the same options]

Writes DIR/runners.csv and DIR/exotics.csv (or .json): both files of one run or neither,
whenever the command is interrupted. They are written into a fresh directory beside DIR that
then takes DIR's place, so --force replaces DIR as a whole, and only when DIR holds nothing
but runners and exotics files (a directory holding anything else is refused and left as it
is). Floats are written so that they read back to the same bits; in JSON, the card's columns
of numbers are numbers. A line per priced race and the total go to the standard output; a
refused race's reason and every other diagnostic to the standard error.

Exit status: 0 when every race was priced, 1 when some race was refused (the others are
written), 2 when nothing could be done (a usage error, a card that cannot be read or a
mistake that concerns the whole card, every race refused, an output directory that exists
without --force or holds other files, or a fault of the program's own, reported in one line;
the previous outputs are then left as they were), 130 when interrupted by Ctrl-C and 143 by
SIGTERM (within a moment, whatever --workers; DIR then holds the previous set or the new one).
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import time
from typing import Any, Callable, Optional, Sequence

from ._exchange import PRICES
from ._options import check_exotics, check_model, check_places
from ._outputs import foreign_files, write_outputs
from .card import Card, CardError, read_card
from .day import PricedCard, price_card
from .margins import METHODS
from .markets import EXOTICS, MODELS
from .stream import read_stream


def _checked(check: Callable[[Any], Any], listed: bool = True) -> Callable[[str], Any]:
    """An argparse type from one of the pricing layer's own checks, in its words."""
    def convert(text: str) -> Any:
        try:
            return check([part.strip() for part in text.split(",") if part.strip()] if listed else text)
        except (TypeError, ValueError) as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return convert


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
    p.add_argument("--model", type=_checked(check_model, listed=False), default="normal",
                   metavar="{" + ",".join(MODELS) + "}",
                   help="normal runners (default; on common factors from the card's loading columns "
                        "when it has them), or Harville's models")
    p.add_argument("--places", type=_checked(check_places), default=(2, 3),
                   help="place markets, e.g. 2,3 (default)")
    p.add_argument("--exotics", type=_checked(check_exotics), default=EXOTICS,
                   help="exotic markets (default: exacta,quinella,trifecta,trio)")
    p.add_argument("--value", action="store_true",
                   help="value the card's offers (back, lay, place_back, place_lay, each-way terms) "
                        "against the field fitted to the win odds alone; adds ev_* columns")
    p.add_argument("--commission", type=_commission, default=0.0,
                   help="with --value: the share of net winnings kept by the exchange (default: 0)")
    p.add_argument("--workers", type=_workers, default=None, help="threads (default: every core)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="price on a Dask cluster (tcp://host:8786)")
    p.add_argument("--format", choices=("csv", "json"), default="csv", help="output format (default: csv)")
    p.add_argument("--force", action="store_true",
                   help="replace an existing output directory (one that holds only runners and exotics files)")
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
    start = time.perf_counter()
    try:
        _check_out(args.out, args.force)
        card = _read(args)
        result = _price(card, args, False if args.no_progress else None)
    except _Stop as stop:
        print(f"placings-price: {stop}", file=sys.stderr)
        return 2
    _summarise(result)
    if len(result.failures) == len(result.outcomes):
        print(f"placings-price: no race could be priced; nothing written to {args.out}", file=sys.stderr)
        return 2
    try:
        write_outputs([("runners", result.runners), ("exotics", result.exotics)], args.out, args.format,
                      replace=args.force)
    except OSError as error:
        print(f"placings-price: cannot write to {args.out}: {_os_reason(error)}", file=sys.stderr)
        return 2
    print(f"{len(result.outcomes) - len(result.failures)} of {len(result.outcomes)} races priced, "
          f"{len(result.runners)} runners, {len(result.exotics)} exotic selections in "
          f"{time.perf_counter() - start:.2f} s")
    return 1 if result.failures else 0


class _Stop(Exception):
    """Nothing can be done: one line for the user, exit status 2."""


def _check_out(out: str, force: bool) -> None:
    """The output directory may be made, or replaced with --force when it holds only outputs."""
    if not out.strip():
        raise _Stop("--out needs the name of a directory")
    if not os.path.lexists(out):
        return
    if not os.path.isdir(out):
        raise _Stop(f"{out} exists and is not a directory")
    if not force:
        raise _Stop(f"{out} exists; give --force to replace it")
    others = foreign_files(out)
    if others:
        more = f" and {len(others) - 1} more" if len(others) > 1 else ""
        raise _Stop(f"{out} holds {others[0]!r}{more}, which placings-price did not write; --force "
                    f"replaces only a directory of runners and exotics files")


def _read(args: argparse.Namespace) -> Card:
    try:
        if args.stream is None:
            return read_card(args.card)
        return read_stream(args.stream, price=args.price or "mid", at=args.at, catalogues=args.catalogue)
    except ValueError as error:  # a CardError, or an unreadable --at
        raise _Stop(str(error)) from None


def _price(card: Card, args: argparse.Namespace, progress: Optional[bool]) -> PricedCard:
    if not args.scheduler:
        return _price_card(card, args, progress, None)
    try:
        # Optional and untyped: reached through importlib as Any.
        client_class: Any = importlib.import_module("distributed").Client
    except ImportError:
        raise _Stop("--scheduler needs dask.distributed (pip install 'placings[dask]')") from None
    try:
        client = client_class(args.scheduler, timeout="20s")
    except (OSError, TimeoutError, ValueError) as error:
        raise _Stop(f"cannot reach the scheduler at {args.scheduler}: {error}") from None
    with client:
        return _price_card(card, args, progress, client)


def _price_card(card: Card, args: argparse.Namespace, progress: Optional[bool], client: Any) -> PricedCard:
    try:
        return price_card(card, margin=args.margin, model=args.model, places=args.places,
                          exotics=args.exotics, workers=args.workers, client=client, progress=progress,
                          value=args.value, commission=args.commission)
    except ValueError as error:  # a mistake about the whole card, found before any race is priced
        raise _Stop(str(error)) from None


def _os_reason(error: OSError) -> str:
    # The system's words without the path: a file of the fresh directory is no name of the user's.
    return error.strerror or str(error)


def _summarise(result: PricedCard) -> None:
    """A line per race: priced races on the standard output, refused ones on the standard error."""
    for outcome in result.outcomes:
        if outcome.failure is not None:
            print(f"race {outcome.race}: NOT PRICED: {outcome.failure.reason}", file=sys.stderr)
        else:
            print(f"race {outcome.race}: {outcome.runners} runners priced in {outcome.seconds * 1e3:.1f} ms")


class _Terminated(KeyboardInterrupt):
    """SIGTERM, met as Ctrl-C is: the run stops and leaves nothing half-written behind."""


def _terminate(signum: int, frame: Any) -> None:
    raise _Terminated


def entry_point() -> None:
    """The console script: no traceback reaches the user, whatever happens."""
    signal.signal(signal.SIGTERM, _terminate)
    try:
        status = main()
    except KeyboardInterrupt as interruption:
        terminated = isinstance(interruption, _Terminated)
        print(f"placings-price: {'terminated' if terminated else 'interrupted'}", file=sys.stderr)
        # Races still running on pool threads are not waited for: nothing of theirs is
        # written (the outputs go into place whole or not at all), so the process ends now.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(128 + (signal.SIGTERM if terminated else signal.SIGINT))
    except Exception as error:  # noqa: BLE001 - a fault of ours, reported in one line
        print(f"placings-price: unexpected error {type(error).__name__}: {error} "
              f"(please report this)", file=sys.stderr)
        status = 2
    sys.exit(status)
