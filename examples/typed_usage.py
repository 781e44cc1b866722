"""A typed caller of placings and placings_market: checked with mypy --strict
against the installed stub and package, and run to confirm that the values have
the stated types."""

import numpy as np
from numpy.typing import NDArray

import placings
import placings_market


def win_and_exacta(mu: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Win probabilities and the n x n exacta table of a one-factor field."""
    n = mu.size
    v = np.linspace(-0.3, 0.3, n).reshape(n, 1)
    d = np.ones(n)
    nodes, weights = np.polynomial.hermite_e.hermegauss(16)
    f = nodes.reshape(-1, 1)
    w = weights / weights.sum()
    p, slopes, total = placings.forward_and_slopes(mu, v, d, f, w, points=301)
    exacta, _ = placings.ordered_prefixes(mu, v, d, f, w, points=301, k=2)
    assert slopes.shape == (n,) and total > 0.0
    return p, exacta.reshape(n, n)


def top_two(mu: NDArray[np.float64], sd: NDArray[np.float64]) -> NDArray[np.float64]:
    lo, hi = placings.top_k_window(mu, sd, 2)
    return placings.top_k(mu, sd, 2, lo, hi, 2001)


def classic(offsets: list[float]) -> list[float]:
    density = [float(np.exp(-0.5 * x * x)) for x in np.linspace(-6.0, 6.0, 241)]
    return placings.classic_state_prices(density, offsets)


def favourite_trifecta(odds: list[str]) -> float:
    """The fair chance of the first three in the betting finishing in that order."""
    win = placings_market.fair_probabilities(odds, method="shin")
    race = placings_market.price_race(win, exotics=("trifecta",))
    assert race.trifecta is not None and race.exacta is None
    return float(race.trifecta[0, 1, 2])


if __name__ == "__main__":
    mu = np.array([-0.2, 0.0, 0.3])
    p, exacta = win_and_exacta(mu)
    q = top_two(mu, np.ones(3))
    prices = classic([0.0, 0.5, 1.0])
    assert isinstance(p, np.ndarray) and p.dtype == np.float64
    assert all(isinstance(x, float) for x in prices)
    print("win", np.round(p, 4), "exacta rows", np.round(exacta.sum(axis=1), 4))
    print("top two", np.round(q, 4), "classic prices", np.round(prices, 4))
    print("trifecta 1-2-3 of the betting", round(favourite_trifecta(["4/6", "3/1", "9/2", "8/1"]), 4))
