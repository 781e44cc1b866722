"""Fair prices for every market of a race, from bookmakers' odds.

    >>> import placings_market as pm
    >>> win = pm.fair_probabilities(["5/2", "3", "4", "6", "8", "12"], method="shin")
    >>> race = pm.price_race(win)
    >>> race.place[3], race.exacta[0, 1], race.trifecta[0, 1, 2]

The pricing layer of the `placings` kernels: margin removal (`fair_probabilities`,
`remove_margin`), the normal field fitted to win (and place) prices (`calibrate`), every
market from it (`price_race`), and Harville's models beside it for comparison.
"""

from .calibration import Calibration, CalibrationError, calibrate
from .field import NormalField
from .markets import EXOTICS, MODELS, RaceMarkets, price_field, price_race
from .sensitivities import Sensitivities, market_sensitivities
from .margins import METHODS, FairBook, fair_probabilities, parse_odds, remove_margin

__all__ = [
    "EXOTICS",
    "METHODS",
    "MODELS",
    "Calibration",
    "CalibrationError",
    "FairBook",
    "NormalField",
    "RaceMarkets",
    "Sensitivities",
    "calibrate",
    "fair_probabilities",
    "market_sensitivities",
    "parse_odds",
    "price_field",
    "price_race",
    "remove_margin",
]
