"""Fair prices for every market of a race, from bookmakers' odds.

    >>> import placings_market as pm
    >>> win = pm.fair_probabilities(["11/8", "3/1", "4/1", "6/1", "12/1", "20/1"], method="shin")
    >>> race = pm.price_race(win)
    >>> race.place[3], race.exacta[0, 1], race.trifecta[0, 1, 2]

The pricing layer over the `placings` kernels: margin removal (`fair_probabilities`,
`remove_margin`, `remove_place_margin`), the normal field fitted to win (and place) prices
(`calibrate`, `NormalField`), every market from it (`price_race`), Harville's models beside
it, sensitivities (`market_sensitivities`), and whole race cards (`read_card`, `price_card`,
and the `placings-price` command), exchange data (`read_stream`, `read_market_books`,
`StreamWriter`), live repricing (`follow_stream`, `reprice`) and the value of offered prices
(`expected_value`, `each_way_value`).
"""

from importlib.metadata import PackageNotFoundError, version

from .calibration import Calibration, CalibrationError, calibrate
from .books import read_market_books
from .card import Card, CardError, read_card
from .day import PricedCard, RaceFailure, price_card
from .field import NormalField
from .follow import Update, follow_stream, reprice
from .margins import METHODS, FairBook, fair_probabilities, parse_odds, remove_margin, remove_place_margin
from .markets import EXOTICS, MODELS, RaceMarkets, price_field, price_race
from .sensitivities import Sensitivities, market_sensitivities
from .stream import read_stream
from .stream_writer import StreamWriter, write_race_recording
from .value import each_way_value, expected_value

try:
    __version__ = version("placings")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Calibration",
    "CalibrationError",
    "Card",
    "CardError",
    "EXOTICS",
    "FairBook",
    "METHODS",
    "MODELS",
    "NormalField",
    "PricedCard",
    "RaceFailure",
    "RaceMarkets",
    "Sensitivities",
    "StreamWriter",
    "Update",
    "calibrate",
    "each_way_value",
    "expected_value",
    "fair_probabilities",
    "follow_stream",
    "market_sensitivities",
    "parse_odds",
    "price_card",
    "price_field",
    "price_race",
    "read_card",
    "read_market_books",
    "read_stream",
    "remove_margin",
    "remove_place_margin",
    "reprice",
    "write_race_recording",
]
