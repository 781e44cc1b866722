"""The pricing options every entry point shares (places, exotics, model, counts), checked
once here so that `price_race`, `price_field`, `price_card` and the command line refuse a
value in the same words."""

from __future__ import annotations

import math
import numbers
import reprlib
from typing import Any, Union

import numpy as np

MODELS = ("normal", "harville", "discounted_harville")
EXOTICS = ("exacta", "quinella", "trifecta", "trio")

# Long values (a runner list, a big array) are shown cut short in a message.
_short = reprlib.Repr()
_short.maxstring = _short.maxother = 40


def shown(value: Any) -> str:
    """A value as a message shows it: its repr, cut short."""
    try:
        return _short.repr(value)
    except ValueError:   # an int of more digits than Python will print
        return "(too long to show)"


def whole_number(value: Any, name: str, least: int = 1) -> int:
    """A count given as an int, a whole float or its text (" 3", "3.0"); else a ValueError.

    A bool, a None or any other kind of object is a TypeError: it is no count at all.
    """
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, str)):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    number: Union[int, float]
    if isinstance(value, numbers.Integral):
        number = int(value)
    else:
        try:
            number = float(value)
        except ValueError:
            number = math.nan
    if isinstance(number, float):
        if not (math.isfinite(number) and number.is_integer()):
            raise ValueError(f"{name} {shown(value)} is not a whole number from {least}")
        number = int(number)
    if number < least:
        raise ValueError(f"{name} {shown(value)} is not a whole number from {least}")
    return number


def place_count(value: Any, name: str = "places") -> int:
    """The k of one place market (how many places it pays): a whole number from 1."""
    return whole_number(value, name)


def check_places(places: Any) -> tuple[int, ...]:
    """The place markets asked for, sorted and once each; a single number is one market."""
    items = [places] if isinstance(places, (numbers.Real, str)) else places
    try:
        values = list(items)
    except TypeError:
        raise TypeError(f"places must be a whole number or several, not "
                        f"{type(places).__name__}") from None
    return tuple(sorted({place_count(k) for k in values}))


def check_exotics(exotics: Any) -> tuple[str, ...]:
    """The exotic markets asked for, in the order of EXOTICS; a single name is one market."""
    items = [exotics] if isinstance(exotics, str) else exotics
    try:
        names = list(items)
    except TypeError:
        raise TypeError(f"exotics must be market names, not {type(exotics).__name__}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"exotics must be market names, not {type(name).__name__}")
        if name not in EXOTICS:
            raise ValueError(f"unknown exotic market {shown(name)}; choose from {', '.join(EXOTICS)}")
    return tuple(m for m in EXOTICS if m in names)


def check_model(model: Any) -> str:
    if not isinstance(model, str):
        raise TypeError(f"model must be a name, not {type(model).__name__}")
    if model not in MODELS:
        raise ValueError(f"unknown model {shown(model)}; choose one of {', '.join(MODELS)}")
    return model


def refuse_unused(model: str, **given: Any) -> None:
    """A ValueError naming the first argument given (not None) that `model` does not use."""
    for name, value in given.items():
        if value is not None:
            raise ValueError(f"the {model} model does not use {name}")


def check_number(value: Any, name: str) -> float:
    """A real number (its range is the user's to check); a TypeError for anything else."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} {shown(value)} is too large") from None


def float_array(value: Any, name: str) -> Any:
    """Numbers as a float array, or a ValueError/TypeError naming the argument."""
    try:
        return np.asarray(value, dtype=float)
    except OverflowError:
        raise ValueError(f"{name} holds a number too large: {shown(value)}") from None
    except (TypeError, ValueError):
        if isinstance(value, (str, bytes)) or np.ndim(np.asarray(value, dtype=object)) == 0:
            raise TypeError(f"{name} must be a number or an array of numbers, not "
                            f"{type(value).__name__}") from None
        raise ValueError(f"{name} must be a number or an array of numbers: {shown(value)}") from None


def check_runners(runners: Any) -> Any:
    """Runner labels as a tuple; a string or a non-sequence is a TypeError."""
    if runners is None:
        return None
    if isinstance(runners, (str, bytes)) or not hasattr(runners, "__iter__"):
        raise TypeError(f"runners must be a sequence of runner labels, not {type(runners).__name__}")
    return tuple(runners)
