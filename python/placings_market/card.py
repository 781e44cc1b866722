"""A race card as data: one row per runner, read from CSV or taken from a DataFrame.

Columns: ``race``, ``runner``, ``odds`` (decimal, or fractional text such as "5/2" or
"evens"); optionally ``place_odds`` with ``places`` (the place terms: how many places the
place market pays), ``scratched`` (non-runners: true/1/yes), ``sd`` (a runner's standard
deviation) and ``loading`` or ``loading_1``, ``loading_2``, ... (loadings on common factors).
Every other column is carried through to the priced output.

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

from ._runners import FloatArray

if TYPE_CHECKING:
    import pandas

REQUIRED = ("race", "runner", "odds")
KNOWN = REQUIRED + ("place_odds", "places", "scratched", "sd")
_LOADING = re.compile(r"loading(_\d+)?$")
_TRUE = {"true", "t", "yes", "y", "1", "scratched", "nr", "x"}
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
    loadings: Optional[FloatArray]   # (runners, factors), as read (may hold NaN)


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
        return [c for c in self.frame.columns if c not in KNOWN and c not in self.loading_columns]

    def race_rows(self) -> list[RaceRows]:
        """Every race's rows, in card order."""
        frame = self.frame
        positions: dict[Hashable, list[int]] = {}
        for position, race in enumerate(frame["race"].tolist()):
            positions.setdefault(race, []).append(position)

        def column(name: str, rows: list[int]) -> Optional[list[Any]]:
            return frame[name].iloc[rows].tolist() if name in frame.columns else None

        out = []
        loadings = (frame[list(self.loading_columns)].to_numpy(dtype=float)
                    if self.loading_columns else None)
        for race, rows in positions.items():
            out.append(RaceRows(
                race=race, rows=rows, runners=frame["runner"].iloc[rows].tolist(),
                odds=frame["odds"].iloc[rows].tolist(),
                scratched=column("scratched", rows) or [False] * len(rows),
                place_odds=column("place_odds", rows), places=column("places", rows),
                sd=column("sd", rows),
                loadings=None if loadings is None else loadings[rows]))
        return out


def read_card(source: Union[str, "os.PathLike[str]", "pandas.DataFrame", Card]) -> Card:
    """A card from a CSV file's path or a DataFrame; a CardError says why one cannot be used."""
    import pandas as pd

    if isinstance(source, Card):
        return source
    if isinstance(source, pd.DataFrame):
        frame = source.reset_index(drop=True).copy()
    else:
        try:
            # Everything as text: odds may be fractional, runner labels must keep their
            # leading zeros; numbers are parsed where they are used.
            frame = pd.read_csv(source, dtype=str, keep_default_na=False, skipinitialspace=True)
        except FileNotFoundError:
            raise CardError(f"card {os.fspath(source)!r}: no such file") from None
        except (OSError, UnicodeDecodeError, pd.errors.ParserError, pd.errors.EmptyDataError) as error:
            raise CardError(f"card {os.fspath(source)!r} cannot be read: {error}") from None
    frame.columns = [str(c).strip() for c in frame.columns]
    name = "the card" if isinstance(source, pd.DataFrame) else f"card {os.fspath(source)!r}"
    missing = [c for c in REQUIRED if c not in frame.columns]
    if missing:
        raise CardError(f"{name} has no {', '.join(repr(c) for c in missing)} column "
                        f"(it needs race, runner and odds; it has {', '.join(map(repr, frame.columns))})")
    if "place_odds" in frame.columns and "places" not in frame.columns:
        raise CardError(f"{name} has place_odds but no 'places' column (how many places the place "
                        f"market pays)")
    if len(set(frame.columns)) != len(frame.columns):
        raise CardError(f"{name} repeats a column name")
    loading = sorted((c for c in frame.columns if _LOADING.match(c)), key=_loading_order)
    if "loading" in loading and len(loading) > 1:
        raise CardError(f"{name} has both 'loading' and numbered loading columns")
    if frame.empty:
        raise CardError(f"{name} has no runners")
    return Card(frame, tuple(loading))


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
