"""A priced card on disk: both files of one run or neither, written into a fresh directory that
is swapped into place, every float written so that it reads back to the same bits."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import json
import math
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import threading
from typing import TYPE_CHECKING, Any, Iterator, Sequence

if TYPE_CHECKING:
    import pandas

FORMATS = ("csv", "json")
OUTPUT_NAMES = ("runners", "exotics")

# A JSON number as JSON writes it: no leading zeros, no sign "+", no bare ".5". Card text
# matching it is a number; anything else ("007", "5/2", "+3") is text.
_JSON_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")


def foreign_files(directory: str) -> list[str]:
    """The names in `directory` that are not outputs of a run (sorted)."""
    ours = {f"{name}.{fmt}" for name in OUTPUT_NAMES for fmt in FORMATS}
    return sorted(name for name in os.listdir(directory) if name not in ours)


def write_outputs(frames: Sequence[tuple[str, "pandas.DataFrame"]], directory: str, fmt: str,
                  replace: bool) -> None:
    """Write each (name, frame) as `directory`/name.fmt, replacing what `directory` held.

    The files are written into a fresh directory beside `directory`, which then takes its
    place in one step; an interruption at any point leaves `directory` as it was or holding
    the complete new set. Raises FileExistsError, leaving `directory` as it is, when it holds
    a file that is not an output, or exists at all without `replace`.
    """
    target = os.path.realpath(directory)  # a link to the directory stays a link, to the new set
    parent, base = os.path.split(target)
    os.makedirs(parent, exist_ok=True)
    fresh = _sibling(parent, base, "new")
    os.mkdir(fresh)
    try:
        if os.path.isdir(target):
            os.chmod(fresh, stat.S_IMODE(os.stat(target).st_mode))
        for name, frame in frames:
            _write_file(frame, os.path.join(fresh, f"{name}.{fmt}"), fmt)
        _swap_into_place(fresh, target, replace)
        _sync_directory(parent)
    finally:
        # The unfinished new set, or the previous set swapped out to the fresh name.
        _remove(fresh)


def _sibling(parent: str, base: str, role: str) -> str:
    return os.path.join(parent, f".{base}.{role}-{os.getpid()}-{secrets.token_hex(4)}")


def _swap_into_place(fresh: str, target: str, replace: bool) -> None:
    if not os.path.lexists(target):
        os.rename(fresh, target)
        return
    if not replace:
        raise FileExistsError(errno.EEXIST, "it was made while the card was priced; left as it was", target)
    _refuse_foreign(target)
    if _exchange(fresh, target):
        if foreign_files(fresh):  # a file came in as the names were swapped: swap them back
            _exchange(fresh, target)
            _refuse_foreign(target)
        return
    # Without an exchange in one step, the old set goes aside, the new one in, and the old
    # one away, with interruptions held off: Ctrl-C never finds the name empty.
    aside = _sibling(os.path.dirname(target), os.path.basename(target), "old")
    with interruptions_deferred():
        os.rename(target, aside)
        try:
            _refuse_foreign(aside)
            os.rename(fresh, target)
        except BaseException:
            os.rename(aside, target)
            raise
        _remove(aside)


def _refuse_foreign(directory: str) -> None:
    others = foreign_files(directory)
    if others:
        raise FileExistsError(errno.EEXIST, f"it now holds {others[0]!r}, which placings-price did not "
                                            f"write; left as it was", directory)


def _exchange(fresh: str, target: str) -> bool:
    """Swap two directories' names in one step (Linux's renameat2); False where the system cannot."""
    renameat2 = _renameat2()
    if renameat2 is None:
        return False
    at_cwd, exchange = -100, 2  # AT_FDCWD, RENAME_EXCHANGE
    if renameat2(at_cwd, os.fsencode(fresh), at_cwd, os.fsencode(target), exchange) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):  # an old kernel, a file system without it
        return False
    raise OSError(code, os.strerror(code), target)


def _renameat2() -> Any:
    if not sys.platform.startswith("linux"):
        return None
    try:
        return getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    except OSError:
        return None


def _remove(path: str) -> None:
    with interruptions_deferred():
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)


def _sync_directory(path: str) -> None:
    """Make a rename in `path` durable (where directories can be opened)."""
    try:
        handle = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(handle)
    except OSError:
        pass
    finally:
        os.close(handle)


@contextlib.contextmanager
def interruptions_deferred() -> Iterator[None]:
    """Ctrl-C and SIGTERM received inside the block take effect when it ends."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    received: list[int] = []
    previous = {number: signal.getsignal(number) for number in (signal.SIGINT, signal.SIGTERM)}
    for number in previous:
        signal.signal(number, lambda caught, _: received.append(caught))
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler if handler is not None else signal.SIG_DFL)
        for caught in dict.fromkeys(received):
            signal.raise_signal(caught)


def _write_file(frame: "pandas.DataFrame", path: str, fmt: str) -> None:
    with open(path, "x", newline="", encoding="utf-8") as out:
        if fmt == "json":
            json.dump(json_records(frame), out, allow_nan=False, default=str)
        else:
            # pandas writes a float as Python's repr: the shortest text that reads back to
            # the same bits. NaN (a non-runner's prices) is an empty cell.
            frame.to_csv(out, index=False)
        out.flush()
        os.fsync(out.fileno())


def json_records(frame: "pandas.DataFrame") -> list[dict[str, Any]]:
    """The frame's rows as dicts of plain Python values: floats exact, NaN as None, and a
    text column whose every cell is a number (or empty) as numbers."""
    names = [str(name) for name in frame.columns]
    columns = [_json_column(frame.iloc[:, j].to_numpy()) for j in range(len(names))]
    return [dict(zip(names, row)) for row in zip(*columns)]


def _json_column(values: Any) -> list[Any]:
    if values.dtype.kind in "iub":
        return list(values.tolist())
    if values.dtype.kind == "f":
        return [v if math.isfinite(v) else None for v in values.tolist()]
    cells = [_plain(v) for v in values.tolist()]
    if not all(isinstance(v, str) for v in cells):
        return cells
    numbers = [None if v == "" else _number(v) for v in cells]
    # A column of numbers (empty cells aside) is numbers; one that is not stays text whole,
    # so that a field has one type in every record.
    if all(n is not None for n, v in zip(numbers, cells) if v != "") and any(v != "" for v in cells):
        return numbers
    return cells


def _number(text: str) -> int | float | None:
    match = _JSON_NUMBER.fullmatch(text)
    if match is None:
        return None
    if match.group(1) is None and match.group(2) is None:
        return int(text)
    value = float(text)
    return value if math.isfinite(value) else None


def _plain(value: Any) -> Any:
    """A cell as a JSON-ready Python value (NaN, None and missing as None)."""
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()  # a NumPy scalar
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if value is None or type(value).__name__ in ("NAType", "NaTType"):
        return None
    return value
