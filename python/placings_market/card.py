"""A race card as data: one row per runner, read from CSV or taken from a DataFrame.

Columns: ``race``, ``runner``, ``odds`` (decimal, or fractional text such as "5/2" or
"evens"); optionally ``place_odds`` with ``places`` (the place terms: how many places the
place market pays), ``scratched`` (non-runners: true/1/yes, removed, NR, non-runner), ``sd``
(a runner's standard deviation) and ``loading`` or ``loading_1``, ``loading_2``, ...
(loadings on common factors). Every other column is carried through to the priced output,
unless it is named like one of the output's own columns (`OUTPUT_COLUMNS`, ``place_<k>``):
such a card is refused rather than have its column overwritten or overwrite a price.

Reading checks only what concerns the whole card (that it can be read, that the columns the
pricing needs exist); each race's rows are checked when it is priced, so that a bad row
costs its own race and nothing else.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Hashable, Optional, Union

import numpy as np

if TYPE_CHECKING:
    import pandas

REQUIRED = ("race", "runner", "odds")
KNOWN = REQUIRED + ("place_odds", "places", "scratched", "sd")
_LOADING = re.compile(r"loading(_\d+)?$")
# The priced output's own columns (runners and exotics), which no card column may take.
OUTPUT_COLUMNS = ("win", "mu", "ev_back", "ev_lay", "ev_place_back", "ev_place_lay", "ev_each_way",
                  "market", "selection", "first", "second", "third", "probability", "fair_odds")
_PLACE_OUTPUT = re.compile(r"place_\d+$")
_TRUE = {"true", "t", "yes", "y", "1", "scratched", "nr", "x", "removed", "non-runner"}
_FALSE = {"false", "f", "no", "n", "0", ""}


class CardError(ValueError):
    """The card as a whole cannot be used (unreadable, or a needed column is missing)."""


@dataclass(frozen=True)
class RaceRows:
    """One race's rows as plain values: what a worker needs to price it."""

    race: Hashable
    rows: list[int]                 # positions in the card
    runners: list[Any]
    odds: list[Any]
    scratched: list[Any]
    place_odds: Optional[list[Any]]
    places: Optional[list[Any]]
    sd: Optional[list[Any]]
    loadings: Optional[list[list[Any]]]   # per row, one cell per loading column, as read
    loading_columns: tuple[str, ...] = ()


@dataclass(frozen=True, repr=False)
class Card:
    """A read card: ``frame`` (the rows, columns as read) and its races in card order.

    ``refused``: races the reader already knows cannot be priced, with the reason (their rows
    are carried, and pricing reports them as failed races).
    """

    frame: "pandas.DataFrame"
    loading_columns: tuple[str, ...]
    refused: dict[Hashable, str] = field(default_factory=dict)

    def __repr__(self) -> str:
        return f"Card(races={len(self.races)}, rows={len(self.frame)})"

    @property
    def races(self) -> list[Hashable]:
        return list(dict.fromkeys(self.frame["race"].tolist()))

    @property
    def carried_columns(self) -> list[str]:
        """The columns written after the prices as read: the loadings and every unknown one."""
        return [c for c in self.frame.columns if c not in KNOWN]

    def race_rows(self) -> list[RaceRows]:
        """Every race's rows, in card order."""
        frame = self.frame
        positions: dict[Hashable, list[int]] = {}
        for position, race in enumerate(frame["race"].tolist()):
            positions.setdefault(race, []).append(position)

        def column(name: str, rows: list[int]) -> Optional[list[Any]]:
            return frame[name].iloc[rows].tolist() if name in frame.columns else None

        out = []
        # As read: a cell is parsed when its race is priced by a model that uses it.
        loadings = (frame[list(self.loading_columns)].to_numpy(dtype=object).tolist()
                    if self.loading_columns else None)
        for race, rows in positions.items():
            out.append(RaceRows(
                race=race, rows=rows, runners=frame["runner"].iloc[rows].tolist(),
                odds=frame["odds"].iloc[rows].tolist(),
                scratched=column("scratched", rows) or [False] * len(rows),
                place_odds=column("place_odds", rows), places=column("places", rows),
                sd=column("sd", rows),
                loadings=None if loadings is None else [loadings[i] for i in rows],
                loading_columns=self.loading_columns))
        return out


def read_card(source: Union[str, "os.PathLike[str]", "pandas.DataFrame", Card]) -> Card:
    """A card from a CSV file's path or a DataFrame; a CardError says why one cannot be used."""
    import pandas as pd

    if isinstance(source, Card):
        return source
    if isinstance(source, pd.DataFrame):
        frame = source.reset_index(drop=True).copy()
    elif not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"a card is a CSV file's path, a DataFrame or a Card, not {type(source).__name__}")
    else:
        try:
            # Everything as text: odds may be fractional, runner labels must keep their
            # leading zeros; numbers are parsed where they are used.
            frame = pd.read_csv(source, dtype=str, keep_default_na=False, skipinitialspace=True)
            header = _header(source)
        except FileNotFoundError:
            raise CardError(f"card {os.fspath(source)!r}: no such file") from None
        except _READING_ERRORS as error:
            raise CardError(_unreadable(os.fspath(source), error)) from None
    frame.columns = [str(c).strip() for c in frame.columns]
    name = "the card" if isinstance(source, pd.DataFrame) else f"card {os.fspath(source)!r}"
    missing = [c for c in REQUIRED if c not in frame.columns]
    if missing:
        raise CardError(f"{name} has no {', '.join(repr(c) for c in missing)} column "
                        f"(it needs race, runner and odds; it has {', '.join(map(repr, frame.columns))})")
    if "place_odds" in frame.columns and "places" not in frame.columns:
        raise CardError(f"{name} has place_odds but no 'places' column (how many places the place "
                        f"market pays)")
    names = [str(c).strip() for c in (frame.columns if isinstance(source, pd.DataFrame) else header)]
    repeated = next((c for i, c in enumerate(names) if c in names[:i]), None)
    if repeated is not None:
        raise CardError(f"{name} has two columns named {repeated!r}")
    taken = next((c for c in names if c in OUTPUT_COLUMNS or _PLACE_OUTPUT.match(c)), None)
    if taken is not None:
        raise CardError(f"{name} has a column {taken!r}, a name the priced output gives its own "
                        f"values; rename it")
    loading = sorted((c for c in frame.columns if _LOADING.match(c)), key=_loading_order)
    if "loading" in loading and len(loading) > 1:
        raise CardError(f"{name} has both 'loading' and numbered loading columns")
    if frame.empty:
        raise CardError(f"{name} has no runners")
    return Card(frame, tuple(loading))


def _header(source: Union[str, "os.PathLike[str]"]) -> list[str]:
    """The card's column names exactly as written (the reader renames a repeated one)."""
    import pandas as pd

    first = pd.read_csv(source, dtype=str, header=None, nrows=1, keep_default_na=False,
                        skipinitialspace=True)
    return [str(c) for c in first.iloc[0].tolist()]


def _unreadable(path: str, error: BaseException) -> str:
    """Why a card file cannot be read, in the reader's words but not its internals' names."""
    lower = path.lower()
    kind = next((k for ends, k in _COMPRESSED if lower.endswith(ends)), None)
    if isinstance(error, UnicodeDecodeError):
        reason = f"it is not UTF-8 text (it holds the byte 0x{error.object[error.start]:02x})"
    elif isinstance(error, ImportError):
        reason = f"reading it needs a package that is not installed ({error})"
    else:
        # One line (a tar archive's failure lists each method tried on lines of its own).
        reason = " ".join(str(error).split()) or type(error).__name__
    where = f" as {kind}" if kind else ""
    return f"card {path!r} cannot be read{where}: {reason}"


# Compression pandas infers from the name (tar before the single suffixes it ends with).
_COMPRESSED = ((".tar", "a tar archive"), (".tar.gz", "a tar archive"), (".tgz", "a tar archive"),
               (".tar.bz2", "a tar archive"), (".tar.xz", "a tar archive"), (".gz", "a gzip file"),
               (".bz2", "a bzip2 file"), (".zip", "a zip archive"), (".xz", "an xz file"),
               (".zst", "a zstd file"))


def _reading_errors() -> tuple[type[BaseException], ...]:
    """Every way reading a card file fails: the file system, a damaged or truncated compressed
    file, text that is not UTF-8, and CSV the parser cannot split (a ValueError in pandas)."""
    import csv
    import tarfile
    import zipfile
    import zlib

    errors: list[type[BaseException]] = [OSError, EOFError, ValueError, ImportError, csv.Error,
                                         zipfile.BadZipFile, tarfile.TarError, zlib.error]
    try:
        import lzma
    except ImportError:  # a Python built without it: pandas cannot read .xz either
        pass
    else:
        errors.append(lzma.LZMAError)
    return tuple(errors)


_READING_ERRORS = _reading_errors()


def _loading_order(column: str) -> int:
    return 0 if column == "loading" else int(column.split("_")[1])


def is_scratched(value: Any) -> Optional[bool]:
    """True/False from a scratched cell (true/1/yes and the like); None when unreadable."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return False
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    text = str(value).strip().lower()
    if text in _TRUE:
        return True
    if text in _FALSE or text == "nan":
        return False
    try:
        number = float(text)
    except ValueError:
        return None
    return None if number not in (0.0, 1.0) else number == 1.0
