"""The normal model's numerics: warm starts, strong common factors, extreme sds, fits that
cannot converge, and fields whose arrays cannot change under their cached lattice."""

import numpy as np
import pytest

pm = pytest.importorskip("placings_market")


def book(odds, method="power"):
    return pm.fair_probabilities(odds, method)


ODDS = [2.5, 4, 6, 8, 10, 15, 20, 30]


@pytest.mark.parametrize("options", [
    {},
    {"loadings": np.linspace(-0.4, 0.4, 8)},
    {"place_probabilities": "joint"},
])
def test_a_warm_start_from_the_previous_price_reaches_the_cold_fit(options):
    before, after = book(ODDS), book([2.2, 4.5, 6, 7, 11, 15, 25, 30])
    if options.get("place_probabilities") == "joint":
        reference = pm.price_race(after, sd=np.linspace(0.8, 1.25, 8), places=(3,), exotics=())
        options = {"place_probabilities": {3: reference.place[3]}}
    previous = pm.calibrate(before, **options)
    cold = pm.calibrate(after, **options)
    warm = pm.calibrate(after, start=previous.mu + 3.0, **options)  # any shift: it is centred
    np.testing.assert_allclose(warm.mu, cold.mu, atol=1e-9, rtol=0)
    np.testing.assert_allclose(warm.sd, cold.sd, atol=1e-9, rtol=0)
    assert abs(warm.mu.mean()) < 1e-12
    race = pm.price_race(after, start=previous.mu, exotics=(), **options)
    np.testing.assert_allclose(race.mu, cold.mu, atol=1e-9, rtol=0)


@pytest.mark.parametrize("start, message", [
    ([0.0] * 7, r"start must be one location per runner \(8\)"),
    (np.zeros((8, 1)), r"start must be one location per runner \(8\)"),
    ([0.0] * 7 + [np.nan], "start of runner at index 7 is nan"),
    ([0.0] * 6 + [np.inf, 0.0], "start of runner at index 6 is inf"),
    (["a"] * 8, "start must be one location per runner"),
])
def test_a_bad_start_is_refused(start, message):
    with pytest.raises(ValueError, match=message):
        pm.calibrate(book(ODDS), start=start)
