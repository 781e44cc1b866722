"""The normal model's numerics: warm starts, strong common factors, extreme sds, fits that
cannot converge, and fields whose arrays cannot change under their cached lattice."""

import dataclasses
import itertools
import math
import time

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import ndtr

pm = pytest.importorskip("placings_market")
import market_reference  # noqa: E402
from placings_market.field import NormalField  # noqa: E402
from placings_market.markets import FieldPricer  # noqa: E402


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


def _joint_or(options, odds):
    """The options with "joint" replaced by a place market fitted to those odds."""
    if options.get("place_probabilities") != "joint":
        return options
    reference = pm.price_race(book(odds), sd=np.linspace(0.8, 1.25, 8), places=(3,), exotics=())
    return {"place_probabilities": {3: reference.place[3]}}


@pytest.mark.parametrize("options", [
    {},
    {"loadings": np.linspace(-0.4, 0.4, 8)},
    {"place_probabilities": "joint"},
])
def test_a_fit_going_on_from_the_previous_calibration_saves_a_jacobian(options, monkeypatch):
    moved = [2.2, 4.5, 6, 7, 11, 15, 25, 30]
    options = _joint_or(options, moved)
    previous = pm.calibrate(book(ODDS), **options)
    after = book(moved)
    jacobians = []
    for name in ("win_jacobian", "joint_jacobian"):
        original = getattr(NormalField, name)
        monkeypatch.setattr(NormalField, name, lambda self, *a, _f=original: jacobians.append(1) or _f(self, *a))

    def fit(start, sd=previous.sd):
        jacobians.clear()
        return pm.calibrate(after, sd=sd, start=start, **options), len(jacobians)

    cold, _ = fit(None)
    from_locations, worked_out = fit(previous.mu)
    going_on, fewer = fit(previous)
    assert fewer == worked_out - 1  # the first step is taken on the previous fit's Jacobian
    for name in ("mu", "sd", "win"):
        np.testing.assert_allclose(getattr(going_on, name), getattr(cold, name), atol=1e-9, rtol=0)
    for k in cold.place:
        np.testing.assert_allclose(going_on.place[k], cold.place[k], atol=1e-9, rtol=0)
    # The same prices again: no step, and the previous Jacobian kept for the next fit.
    again, _ = fit(going_on, going_on.sd)
    assert again.iterations == 0 and again.jacobian is going_on.jacobian
    np.testing.assert_array_equal(again.mu, going_on.mu)


@pytest.mark.parametrize("wrong_sign", [False, True])
def test_a_fit_going_on_from_a_jacobian_far_from_the_new_one_still_reaches_the_cold_fit(wrong_sign):
    # The field reversed: the previous fit's Jacobian is far from any step's. One of the wrong
    # sign takes the first step uphill: it is refused and the Jacobian worked out afresh.
    previous = pm.calibrate(book(ODDS))
    if wrong_sign:
        previous = dataclasses.replace(previous, jacobian=-previous.jacobian, step_matrix=None)
    going_on = pm.calibrate(book(ODDS[::-1]), start=previous)
    cold = pm.calibrate(book(ODDS[::-1]))
    np.testing.assert_allclose(going_on.mu, cold.mu, atol=1e-9, rtol=0)
    np.testing.assert_allclose(going_on.win, cold.win, atol=1e-12, rtol=0)


@pytest.mark.parametrize("options", [{"sd": 1.2}, {"place_probabilities": "joint"}, {"nodes": 3}])
def test_a_calibration_of_other_sds_markets_or_rule_gives_only_its_locations(options):
    moved = [2.2, 4.5, 6, 7, 11, 15, 25, 30]
    options = _joint_or(options, moved)
    previous = pm.calibrate(book(ODDS), loadings=np.linspace(-0.2, 0.2, 8) if "nodes" in options else None)
    extra = {"loadings": np.linspace(-0.2, 0.2, 8)} if "nodes" in options else {}
    a = pm.calibrate(book(moved), start=previous, **options, **extra)
    b = pm.calibrate(book(moved), start=previous.mu, **options, **extra)
    np.testing.assert_array_equal(a.mu, b.mu)
    np.testing.assert_array_equal(a.sd, b.sd)


@pytest.mark.parametrize("start, message", [
    ([0.0] * 7, r"start must be one location per runner \(8\)"),
    (np.zeros((8, 1)), r"start must be one location per runner \(8\)"),
    ([0.0] * 7 + [np.nan], "start of runner at index 7 is nan"),
    ([0.0] * 6 + [np.inf, 0.0], "start of runner at index 6 is inf"),
    (["a"] * 8, "start must be one location per runner"),
    ([1e150, -1e150] + [0.0] * 6, r"start spreads the runners over 2e\+150, more than 100 times their sd 1"),
])
def test_a_bad_start_is_refused(start, message):
    with pytest.raises(ValueError, match=message):
        pm.calibrate(book(ODDS), start=start)


def _orthant(mean, cov):
    """P(Y1 > 0, Y2 > 0) for Y ~ N(mean, cov): one integral over Y1 of the conditional tail."""
    s1 = math.sqrt(cov[0, 0])
    slope = cov[0, 1] / cov[0, 0]
    s2 = math.sqrt(cov[1, 1] - slope * cov[0, 1])

    def density(y):
        return math.exp(-0.5 * ((y - mean[0]) / s1) ** 2) / (s1 * math.sqrt(2 * math.pi)) \
            * ndtr((mean[1] + slope * (y - mean[0])) / s2)
    lo, hi = max(0.0, mean[0] - 40 * s1), max(0.0, mean[0] + 40 * s1)
    inner = [mean[0]] if lo < mean[0] < hi else None
    return quad(density, lo, hi, points=inner, epsabs=1e-15, epsrel=1e-13, limit=400)[0]


def exacta_by_differences(mu, sd, loadings):
    """exacta[a, b] = P(X_a < X_b < X_c) of a three-runner field with one common factor,
    from the joint normal law of the two differences: no factor rule and no lattice."""
    cov = np.diag(sd ** 2) + np.outer(loadings, loadings)
    out = np.zeros((3, 3))
    for a, b in itertools.permutations(range(3), 2):
        order = np.zeros((3, 3))
        order[0, a] = order[1, b] = order[2, 3 - a - b] = 1.0
        diffs = np.array([[-1.0, 1.0, 0.0], [0.0, -1.0, 1.0]]) @ order
        out[a, b] = _orthant(diffs @ mu, diffs @ cov @ diffs.T)
    return out


# r is the half-range of the loadings over the smallest sd: the factor rule's hard case.
@pytest.mark.parametrize("r", [0.0, 0.5, 2.0, 5.0, 10.0])
def test_a_strong_common_factor_against_the_law_of_the_differences(r):
    sd = np.array([0.1, 0.13, 0.11])
    loadings = np.array([-1.0, 0.3, 1.0]) * r * 0.1
    race = pm.price_race(book([2.0, 3.0, 6.0]), sd=sd, loadings=loadings, places=(2,),
                         exotics=("exacta",))
    exacta = exacta_by_differences(race.mu, sd, loadings)
    np.testing.assert_allclose(race.exacta, exacta, atol=1e-12, rtol=0)
    np.testing.assert_allclose(race.win, exacta.sum(axis=1), atol=1e-12, rtol=0)
    np.testing.assert_allclose(race.place[2], exacta.sum(axis=0) + exacta.sum(axis=1), atol=1e-12, rtol=0)


def test_a_loading_shared_by_every_runner_changes_no_price():
    # Once NaN throughout: a Gauss-Hermite rule of 610 points.
    win = book(["2/1", "3/1", "4/1", "6/1", "10/1"], "proportional")
    shared = pm.price_race(win, sd=0.1, loadings=np.full((5, 1), 0.5))
    alone = pm.price_race(win, sd=0.1)
    assert shared.calibration.residual <= 1e-12
    for market in ("win", "exacta", "quinella", "trifecta", "trio"):
        np.testing.assert_allclose(getattr(shared, market), getattr(alone, market), atol=1e-13, rtol=0)
    np.testing.assert_allclose(shared.place[3], alone.place[3], atol=1e-13, rtol=0)


def test_five_runners_with_a_strong_factor_against_simulation():
    win = book([2.5, 3.5, 5, 9, 15])
    sd, loadings = 0.1, np.array([-1.0, 0.5, 1.0, -0.2, 0.0])  # r = 10
    race = pm.price_race(win, sd=sd, loadings=loadings, places=(2, 3))
    rng = np.random.default_rng(7)
    draws = 400_000
    perf = race.mu + sd * rng.standard_normal((draws, 5)) + rng.standard_normal((draws, 1)) * loadings
    order = np.argsort(perf, axis=1)
    first3 = np.bincount((order[:, 0] * 5 + order[:, 1]) * 5 + order[:, 2], minlength=125) / draws
    simulated = first3.reshape(5, 5, 5)
    # Five standard errors of the largest cell.
    assert np.abs(race.trifecta - simulated).max() < 5 * math.sqrt(0.25 / draws)
    assert np.abs(race.place[3] - np.bincount(order[:, :3].ravel(), minlength=5) / draws).max() \
        < 5 * math.sqrt(0.25 / draws)
    assert abs(race.trifecta.sum() - 1) < 1e-9 and abs(race.place[3].sum() - 3) < 1e-9


@pytest.mark.parametrize("tol", [float("nan"), 0.0, -1e-12, float("inf")])
def test_a_tolerance_no_fit_can_meet_is_refused(tol):
    # A NaN tolerance once returned the unfitted start as a success.
    with pytest.raises(ValueError, match=r"tol must be positive and finite"):
        pm.calibrate(book(ODDS), tol=tol)
    with pytest.raises(ValueError, match=r"tol must be positive and finite"):
        pm.price_race(book(ODDS), tol=tol)


def test_a_fit_whose_prices_turn_nan_fails(monkeypatch):
    def nan_win(self):
        return np.full(self.n, np.nan), 1.0
    monkeypatch.setattr(NormalField, "win", nan_win)
    with pytest.raises(pm.CalibrationError, match=r"cannot start"):
        pm.calibrate(book(ODDS))


@pytest.mark.parametrize("market, broken, message", [
    ("trifecta", np.nan, r"trifecta of b-a-c came out nan, not a probability"),
    ("exacta", 1.5, r"exacta of b-a came out 1\.5, not a probability"),
    ("top_k", -np.inf, r"place\[2\] of b came out -inf"),
])
def test_a_table_that_is_not_a_probability_is_refused(monkeypatch, market, broken, message):
    original = getattr(FieldPricer, market)

    def spoiled(self, *args):
        table = np.array(original(self, *args))
        table[(1, 0, 2)[:table.ndim]] = broken
        return table
    monkeypatch.setattr(FieldPricer, market, spoiled)
    with pytest.raises(ValueError, match=message):
        pm.price_race(book([2.0, 3.0, 6.0]), places=(2,), runners=["a", "b", "c"])


def test_rounding_just_outside_zero_and_one_is_clipped(monkeypatch):
    original = FieldPricer.exacta

    def rounded(self):
        table = np.array(original(self))
        table[0, 1], table[1, 0] = -1e-13, 1.0 + 1e-13
        return table
    monkeypatch.setattr(FieldPricer, "exacta", rounded)
    race = pm.price_race(book([2.0, 3.0, 6.0]), exotics=("exacta",))
    assert race.exacta[0, 1] == 0.0 and race.exacta[1, 0] == 1.0


@pytest.mark.parametrize("sd", [1e-99, 1e-40, 1e40, 1e99])
def test_tiny_and_huge_sds_price_as_a_unit_sd_does(sd):
    # The model is unchanged when every sd, loading and location is scaled alike.
    win, loadings = book([2.5, 4, 6, 8, 10]), np.linspace(-0.3, 0.5, 5)
    spread = np.linspace(0.8, 1.2, 5)
    unit = pm.price_race(win, sd=spread, loadings=loadings)
    scaled = pm.price_race(win, sd=sd * spread, loadings=sd * loadings)
    np.testing.assert_allclose(scaled.mu / sd, unit.mu, atol=1e-9, rtol=0)
    for market in ("win", "exacta", "trifecta", "trio"):
        np.testing.assert_allclose(getattr(scaled, market), getattr(unit, market), atol=1e-12, rtol=0)
    np.testing.assert_allclose(scaled.place[3], unit.place[3], atol=1e-12, rtol=0)


@pytest.mark.parametrize("sd, message", [
    (1e-170, r"sd of runner 'a' is 1e-170: standard deviations must be positive and finite, "
             r"from 1e-100 to 1e\+100"),
    (1e101, r"sd of runner 'a' is 1e\+101"),
    ([1.0, 1.0, 0.005], r"sd of runner 'c' is 0\.005, less than 1/100 of the largest sd 1\.0"),
    ([1.0, 2.0], r"sd must be one number or one per runner \(3\), got shape \(2,\)"),
])
def test_sds_that_cannot_be_priced_are_refused_naming_the_runner(sd, message):
    # sd = 1e-170 once priced every market NaN (its square underflows).
    with pytest.raises(ValueError, match=message):
        pm.price_race([0.5, 0.3, 0.2], sd=sd, runners=["a", "b", "c"])


@pytest.mark.parametrize("nodes, error", [(0, ValueError), (2.5, ValueError), (float("inf"), ValueError),
                                          ("many", TypeError)])
def test_a_rule_size_that_is_not_a_whole_number_is_refused(nodes, error):
    with pytest.raises(error, match=r"nodes must be a whole number"):
        pm.calibrate(book(ODDS), loadings=np.linspace(-0.4, 0.4, 8), nodes=nodes)


@pytest.mark.parametrize("n, ks", [(40, (11, 20, 39)), (60, (7, 30)), (25, (12, 24))])
def test_every_place_of_a_field_of_equals_is_k_over_n(n, ks):
    # k inside a large field: the lattice must resolve the k-th's narrower scale (at n = 40,
    # k = 11 gave 0.27500001).
    race = pm.price_race([1 / n] * n, places=ks, exotics=())
    for k in ks:
        np.testing.assert_allclose(race.place[k], k / n, atol=1e-11, rtol=0)


@pytest.mark.parametrize("win, place", [
    ([1e-6] + [0.1666665] * 6, {6: [6 / 7] * 7}),
    ([0.4, 0.3, 0.2, 0.1], {2: [0.99, 0.45, 0.33, 0.23]}),
    ([0.4, 0.3, 0.2, 0.1], {2: [0.41, 0.31, 0.98, 0.3]}),
])
def test_targets_out_of_the_models_reach_are_refused_quickly(win, place):
    # Each took 6 to 17 seconds of creeping before it gave up.
    started = time.perf_counter()
    with pytest.raises(pm.CalibrationError, match=r"it no longer improves") as caught:
        pm.calibrate(np.array(win) / sum(win), place_probabilities=place)
    assert caught.value.residual > 0.1 and caught.value.iterations <= 20
    assert time.perf_counter() - started < 3.0  # about 0.1 to 0.3 s alone on the machine


def test_a_fields_arrays_cannot_change_under_its_lattice():
    mu, sd = np.array([-0.4, 0.0, 0.1, 0.3]), np.array([1.0, 0.9, 1.1, 1.0])
    loadings = np.array([[0.3], [0.0], [-0.2], [0.1]])
    field = NormalField.build(mu, sd, loadings)
    before = field.win()[0]
    mu[0], sd[0], loadings[0, 0] = 5.0, 3.0, 2.0  # the caller's arrays, not the field's
    np.testing.assert_array_equal(field.win()[0], before)
    for name in ("mu", "sd", "loadings", "factor_nodes", "factor_weights"):
        with pytest.raises(ValueError, match="read-only"):
            getattr(field, name)[0] = 1.0
    moved = field.moved(np.array([0.1, 0.0, -0.1, 0.0]))
    assert not moved.mu.flags.writeable and not moved.sd.flags.writeable
    assert field == field and field != moved  # compared as objects, without raising


def test_a_fields_kept_sums_are_handed_out_as_copies():
    field = NormalField.build([-0.4, 0.0, 0.1, 0.3], [1.0, 0.9, 1.1, 1.0])
    p, total = field.win()
    top = field.top_k(2)
    p[:], top[:] = 0.0, 0.0
    np.testing.assert_array_equal(field.win()[0], NormalField.build(field.mu, field.sd).win()[0])
    np.testing.assert_array_equal(field.top_k(2), NormalField.build(field.mu, field.sd).top_k(2))
    assert field.win()[1] == total


def test_a_fit_crawling_along_a_valley_is_not_taken_for_a_stalled_one():
    # 23 Newton steps, its residual falling about a tenth a step for most of them.
    rng = np.random.default_rng(26)
    mu, sd = rng.normal(0, 1.5, 10), np.exp(rng.normal(0, 0.6, 10))
    mu, sd = mu - mu.mean(), sd / np.exp(np.log(sd).mean())
    win, top, _, _ = market_reference.markets(mu, sd, ks=(3,), trifecta=False, nodes=1)
    fit = pm.calibrate(win / win.sum(), place_probabilities={3: top[3] * 3 / top[3].sum()})
    assert fit.iterations > 2 * 6
    np.testing.assert_allclose(fit.sd, sd, atol=1e-9)
    np.testing.assert_allclose(fit.mu, mu, atol=1e-9)


def test_a_fit_stops_at_its_work_budget(monkeypatch):
    monkeypatch.setattr(pm.calibration, "MAX_FIT_WORK", 2000.0)
    with pytest.raises(pm.CalibrationError, match=r"it did the most work a fit may do") as caught:
        pm.calibrate(book(ODDS))
    assert caught.value.residual > 1e-12
