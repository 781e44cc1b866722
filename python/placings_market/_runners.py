"""Runner labels and the one way the pricing layer names a runner in an error."""

from __future__ import annotations

from typing import Any, Hashable, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]


def labels_of(values: Any, runners: Optional[Sequence[Hashable]] = None) -> Optional[tuple[Hashable, ...]]:
    """The runners' labels: given explicitly, else a pandas object's index, else none."""
    if runners is not None:
        return tuple(runners)
    index = getattr(values, "index", None)
    if index is not None and not callable(index):  # a pandas Series, not a list's .index method
        return tuple(index)
    return None


class RunnerError(ValueError):
    """A ValueError about one runner: ``runner`` is its label (or its index without labels)."""

    def __init__(self, message: str, runner: Hashable) -> None:
        super().__init__(message)
        self.runner = runner


def runner_name(i: int, labels: Optional[Sequence[Hashable]]) -> str:
    """'runner 'Red Rum'' where labels are known, else 'runner at index 3'."""
    if labels is not None:
        return f"runner {labels[i]!r}"
    return f"runner at index {i}"


def runner_error(i: int, labels: Optional[Sequence[Hashable]], problem: str) -> RunnerError:
    """'runner 'Red Rum': <problem>', remembering which runner."""
    return RunnerError(f"{runner_name(i, labels)}: {problem}", labels[i] if labels is not None else i)


def shown(value: Any) -> str:
    """The value as an error message quotes it (its repr), cut short when it is long."""
    try:
        text = repr(value)
    except ValueError:  # an integer with more digits than Python will print
        return "(a number too long to print)"
    return text if len(text) <= 30 else f"{text[:20]}... ({len(text)} characters)"


def check_runner_count(n: int, labels: Optional[Sequence[Hashable]], what: str) -> None:
    if labels is not None and len(labels) != n:
        raise ValueError(f"{len(labels)} runner labels for {n} {what}")
    if n < 2:
        raise ValueError(f"a race needs at least two runners; {what} has {n}")
