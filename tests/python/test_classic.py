"""Classic single-density model: state prices and calibration through the module."""

import inspect
import math

import numpy as np
import pytest

import placings


def discretised_normal(cells, sd, total=1.0):
    x = np.arange(cells) - (cells - 1) / 2
    d = np.exp(-0.5 * (x / sd) ** 2)
    return d * (total / d.sum())


def shifted_cdf(density, k):
    """The base CDF moved k whole cells (k inside the table)."""
    f = np.cumsum(density)
    if k >= 0:
        return np.concatenate([np.zeros(k), f[:len(f) - k]])
    return np.concatenate([f[-k:], np.full(-k, f[-1])])


class Seq:
    """A sequence that is neither a list, a tuple nor an array."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_signatures_and_docstrings():
    sig = inspect.signature(placings.classic_calibrate)
    assert list(sig.parameters) == ["density", "prices", "offset_samples", "guess", "n_iter"]
    assert sig.parameters["n_iter"].default == 3
    assert list(inspect.signature(placings.classic_state_prices).parameters) == ["density", "offsets"]
    assert placings.classic_state_prices.__doc__ == (
        "state_prices_from_offsets: field from the shifted base density, then\n"
        "implicit prices AT those offsets (unnormalized, as the reference).")
    assert placings.classic_calibrate.__doc__ == (
        "solve_for_implied_offsets: the reference fixed-point iteration --\n"
        "interpolation table offset -> price rebuilt against the current field.")


def test_any_sequence_of_numbers_is_accepted_and_results_are_lists():
    density = [1, 2, 3, 4, 3, 2, 1, 0, 0, 0, 0]
    offsets = [0.0, 1.5, -1.0]
    expected = placings.classic_state_prices(np.array(density, float), np.array(offsets))
    assert type(expected) is list and all(type(x) is float for x in expected)
    forms = [
        (density, offsets),
        (tuple(density), tuple(offsets)),
        (np.array(density, np.int32), np.array(offsets, np.float32)),
        (np.array(density[::-1], float)[::-1], np.array([offsets[0], 9, offsets[1], 9, offsets[2]])[::2]),
        (Seq(density), Seq([0, 1.5, Index(-1)])),
        (range(1, 5), [0, 1, 2]),
    ]
    for d, o in forms[:-1]:
        assert placings.classic_state_prices(d, o) == expected
    assert placings.classic_state_prices(density=forms[-1][0], offsets=forms[-1][1]) == \
        placings.classic_state_prices([1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 2.0])
    got = placings.classic_calibrate(density, offsets, [3, 0, -3], [0, 0, 0], n_iter=True)
    assert type(got) is list and len(got) == 3


@pytest.mark.parametrize("call, error, message", [
    (lambda: placings.classic_state_prices("abc", [0.0]), TypeError, "argument 'density': "),
    (lambda: placings.classic_state_prices([1.0], 0.0), TypeError,
     "argument 'offsets': 'float' object cannot be converted to 'Sequence'"),
    (lambda: placings.classic_state_prices([1.0], [0.0, None]), TypeError,
     "argument 'offsets': must be real number, not NoneType"),
    (lambda: placings.classic_state_prices([1.0]), TypeError,
     "classic_state_prices() missing 1 required positional argument: 'offsets'"),
    (lambda: placings.classic_calibrate([1.0], [0.1], [0.0], [0.0], -1), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda: placings.classic_calibrate([1.0], [0.1], [0.0], [0.0], 1.5), TypeError,
     "argument 'n_iter': 'float' object cannot be interpreted as an integer"),
    (lambda: placings.classic_calibrate([1.0], [0.1], {0.0}, [0.0]), TypeError,
     "argument 'offset_samples': 'set' object cannot be converted to 'Sequence'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("call, words", [
    (lambda: placings.classic_state_prices([0.5, 0.5], []), "'offsets' is empty"),
    (lambda: placings.classic_state_prices([], [0.0]), "'density' has no cells"),
    (lambda: placings.classic_calibrate([0.5, 0.5], [0.1], [1.0, 0.0], [], 1), "'guess' is empty"),
    (lambda: placings.classic_calibrate([0.5, 0.5], [], [1.0, 0.0], [0.0], 2), "'prices' is empty"),
    (lambda: placings.classic_calibrate([0.5, 0.5], [0.1], [], [0.0], 1), "'offset_samples' is empty"),
    (lambda: placings.classic_calibrate([], [0.1], [1.0], [0.0], 0), "'density' has no cells"),
])
def test_internal_failures(call, words):
    with pytest.raises(BaseException) as info:
        try:
            call()
        except Exception:  # InternalFailure must not be caught here
            pytest.fail("InternalFailure was caught as an Exception")
    assert type(info.value).__name__ == "InternalFailure"
    assert words in str(info.value)
    # Nothing is left behind: the next call works.
    assert placings.classic_state_prices([0.1] * 10, [0.0]) == pytest.approx([1.0], abs=1e-5)


def test_two_entrants_against_the_exact_expected_share():
    # Whole offsets inside the window; 0.9 of the mass on the table, the rest
    # after its last cell. The exact share: own mass in each cell times the
    # chance that the other is later, plus half the chance of a tie.
    rng = np.random.default_rng(4)
    density = rng.uniform(0.1, 1.0, 41)
    density *= 0.9 / density.sum()
    for a, b in [(0, 0), (3, -2), (-9, 7), (12, 1)]:
        x, y = shifted_cdf(density, a), shifted_cdf(density, b)
        px, py = np.diff(x, prepend=0), np.diff(y, prepend=0)
        exact = [np.sum(px * (py / 2 + 1 - y)), np.sum(py * (px / 2 + 1 - x))]
        got = placings.classic_state_prices(density, [a, b])
        np.testing.assert_allclose(got, exact, atol=5e-6)


def test_one_entrant_equal_offsets_and_shared_cells():
    density = discretised_normal(101, 8.0, total=0.75)
    for offset in (0, 4, -6):
        assert placings.classic_state_prices(density, [offset])[0] == pytest.approx(0.75, abs=1e-5)
    p = placings.classic_state_prices(density, [2.5, -1.0, 2.5])
    assert p[0] == p[2] and p[1] > p[0]
    assert sum(placings.classic_state_prices(discretised_normal(101, 8.0), [0.0, 1.0, -2.0])) \
        == pytest.approx(1.0, abs=1e-3)
    spike = [0.0] * 11
    spike[5] = 1.0
    for n in (2, 3):
        assert placings.classic_state_prices(spike, [2.0] * n) == pytest.approx([1 / n] * n, abs=1e-6)


def test_calibration_round_trip_and_its_edges():
    density = discretised_normal(601, 50.0)
    truth = [-7.0, -2.5, 0.0, 4.0, 9.5]
    prices = placings.classic_state_prices(density, truth)
    samples = list(np.arange(40, -40.5, -0.5))  # largest offset first: prices rise along it
    # The truth is a fixed point: priced against its own field, each target
    # sits on its own sample.
    assert placings.classic_calibrate(density, prices, samples, truth) == truth
    # A common shift leaves the prices as they are: from another start the
    # truth comes back up to one, as closely as interpolation 0.5 apart allows.
    got = np.array(placings.classic_calibrate(density, prices, samples, [0.0] * 5, 8))
    np.testing.assert_allclose(got - got[0], np.array(truth) - truth[0], atol=0.01)
    # No rounds: the prices come back unchanged, whatever the rest.
    assert placings.classic_calibrate(density, prices, [], [], 0) == prices
    # Targets outside the table, NaN included, take the end samples; one
    # sample answers every target.
    out = placings.classic_calibrate(density, [math.nan, -1.0, 2.0, 0.2], samples, truth, 1)
    assert out[:3] == [samples[-1], samples[0], samples[-1]]
    assert -40 < out[3] < 40
    assert placings.classic_calibrate(density, [math.nan, 0.0, 0.5], [3.0], truth, 2) == [3.0] * 3
