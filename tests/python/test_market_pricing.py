"""The pricing layer end to end: calibration round trips, every market against an
independent quadrature (market_reference.py) or Harville's rule summed over every finishing
order, sensitivities against finite differences through refitting, and refused inputs."""

import numpy as np
import pytest

pm = pytest.importorskip("placings_market")
import placings  # noqa: E402

import market_reference  # noqa: E402

SHIN_CARD = [2.5, 4, 6, 8, 10, 15, 20, 30, 50, 100, 200, 1000]


def book(odds, method="power"):
    return pm.fair_probabilities(odds, method)


def spread_book(n, seed, lo=1.5, hi=500.0):
    rng = np.random.default_rng(seed)
    return book(np.exp(rng.uniform(np.log(lo), np.log(hi), n)))


def fine_win(fit, points=6001):
    """The fitted field's win probabilities on a lattice far finer than the fit's own."""
    field = fit.field
    p, _ = placings.win_probabilities_factor(field.mu, field.loadings, field.sd ** 2,
                                             field.factor_nodes, field.factor_weights, points)
    return p


@pytest.mark.parametrize("win, options", [
    (book([1.4, 3.2]), {}),
    (book([1.05] + [1000] * 11), {}),                                   # odds-on favourite
    (book(SHIN_CARD, "shin"), {}),
    (book(SHIN_CARD, "shin"), {"sd": np.linspace(0.5, 1.5, 12)}),
    (spread_book(40, 1, hi=1000.0), {}),
    (book([1.8, 3, 7, 12, 25, 1000, 1000]), {"loadings": [0.5, -0.3, 0.2, 0.4, -0.5, 0.1, 0.0]}),
    (spread_book(6, 2), {"loadings": np.full((6, 2), 0.25)}),           # two common factors
])
def test_calibration_reproduces_win_prices(win, options):
    fit = pm.calibrate(win, **options)
    assert fit.residual <= 1e-12
    assert abs(fit.mu.mean()) < 1e-12
    np.testing.assert_allclose(fine_win(fit), win, atol=1e-12, rtol=0)


# Fields whose favourite is all but certain of a place once made the fit crawl along a
# valley to a wrong field (residuals in log p weigh 1 - p too little): k near n among them.
@pytest.mark.parametrize("n, k, seed", [(8, 3, 4), (7, 5, 8), (8, 7, 8), (12, 6, 2), (16, 15, 8)])
def test_joint_fit_recovers_a_field_from_its_win_and_place_prices(n, k, seed):
    rng = np.random.default_rng(seed)
    mu, sd = rng.normal(0, 0.8, n), np.exp(rng.normal(0, 0.3, n))
    mu, sd = mu - mu.mean(), sd / np.exp(np.log(sd).mean())
    win, top, _, _ = market_reference.markets(mu, sd, ks=(k,), trifecta=False)
    place = {k: top[k] * k / top[k].sum()}
    race = pm.price_race(win / win.sum(), place_probabilities=place, places=(k,), exotics=())
    np.testing.assert_allclose(race.mu, mu, atol=1e-9)
    np.testing.assert_allclose(race.sd, sd, atol=1e-9)
    np.testing.assert_allclose(race.place[k], top[k], atol=1e-10, rtol=0)
    np.testing.assert_allclose(race.win, win, atol=1e-10, rtol=0)


@pytest.mark.parametrize("field", [
    {"odds": SHIN_CARD, "sd": 1.0},
    {"odds": [1.05, 30, 60, 150, 400, 1000, 1000, 1000], "sd": np.linspace(0.7, 1.3, 8)},
    {"odds": [2.2, 3.5, 6, 9, 21, 101], "sd": 1.0, "loadings": [0.5, -0.4, 0.3, 0.0, 0.45, -0.2]},
])
def test_markets_against_an_independent_quadrature(field):
    win = book(field["odds"])
    loadings = field.get("loadings")
    race = pm.price_race(win, sd=field["sd"], loadings=loadings, places=(2, 3, 4))
    ref_win, top, exacta, trifecta = market_reference.markets(race.mu, race.sd, loadings,
                                                              ks=(2, 3, 4), nodes=32)
    np.testing.assert_allclose(race.win, ref_win, atol=1e-9, rtol=0)
    for k in (2, 3, 4):
        np.testing.assert_allclose(race.place[k], top[k], atol=1e-9, rtol=0)
    np.testing.assert_allclose(race.exacta, exacta, atol=1e-9, rtol=0)
    np.testing.assert_allclose(race.quinella, exacta + exacta.T, atol=1e-9, rtol=0)
    for table, ref in ((race.trifecta, trifecta), (race.trio, pm.markets.trio_from_trifecta(trifecta))):
        big = ref >= 1e-7
        assert big.sum() > 10
        np.testing.assert_allclose(table[big], ref[big], rtol=1e-6, atol=0)
        np.testing.assert_allclose(table, ref, atol=1e-11, rtol=0)
    places = race.calibration.field.finishing_places()
    for k in (2, 3, 4):
        np.testing.assert_allclose(places[:, :k].sum(axis=1), top[k], atol=1e-9, rtol=0)
    # Consistency between the markets.
    np.testing.assert_allclose(race.exacta.sum(axis=1), race.win, atol=1e-12, rtol=0)
    np.testing.assert_allclose(race.trifecta.sum(axis=2), race.exacta, atol=1e-9, rtol=0)
    top3 = sum(race.trifecta.sum(axis=tuple(a for a in range(3) if a != pos)) for pos in range(3))
    np.testing.assert_allclose(top3, race.place[3], atol=1e-9, rtol=0)


@pytest.mark.parametrize("model, lam", [("harville", None), ("discounted_harville", None),
                                        ("discounted_harville", 0.7)])
def test_harville_models_against_every_finishing_order(model, lam):
    p = book([1.9, 4, 5.5, 11, 34, 151])
    discount = 1.0 if model == "harville" else (0.85 if lam is None else lam)
    n = len(p)
    top, exacta, trifecta = np.zeros((n, n)), np.zeros((n, n)), np.zeros((n, n, n))
    for order, prob in market_reference.harville_orders(p, discount):
        for place, runner in enumerate(order):
            top[runner, place:] += prob
        exacta[order[:2]] += prob
        trifecta[order[:3]] += prob
    race = pm.price_race(p, model=model, lam=lam, places=range(1, n + 1))
    assert race.mu is None and race.sd is None and race.lam == discount
    for k in range(1, n + 1):
        np.testing.assert_allclose(race.place[k], top[:, k - 1], atol=1e-13, rtol=0)
    # The closed forms against sums of up to 720 orders' rounding.
    np.testing.assert_allclose(race.exacta, exacta, atol=1e-14, rtol=0)
    np.testing.assert_allclose(race.trifecta, trifecta, atol=1e-14, rtol=0)
    np.testing.assert_allclose(race.quinella, exacta + exacta.T, atol=1e-14, rtol=0)


@pytest.mark.parametrize("options", [
    {}, {"loadings": [0.4, -0.2, 0.3, 0.1, -0.4]}, {"model": "discounted_harville"},
    {"place_probabilities": "from a wider field"}])
def test_sensitivities_against_refitting(options):
    win = book([2.1, 3.4, 6, 10, 19])
    n = len(win)
    if options.get("place_probabilities"):
        options = {"place_probabilities": {2: pm.price_race(win, sd=np.linspace(0.8, 1.2, n)).place[2]}}
    race = pm.price_race(win, **options)
    slopes = pm.market_sensitivities(race)
    step = 1e-6
    for j in (0, 3):
        direction = np.full(n, -1.0 / n)
        direction[j] += 1.0
        up = pm.price_race(win + step * direction, **options)
        down = pm.price_race(win - step * direction, **options)
        for market in ("exacta", "quinella", "trifecta", "trio"):
            fd = (getattr(up, market) - getattr(down, market)) / (2 * step)
            np.testing.assert_allclose(getattr(slopes, market)[..., j], fd, atol=2e-8, rtol=0)
        for k in race.place:
            fd = (up.place[k] - down.place[k]) / (2 * step)
            np.testing.assert_allclose(slopes.place[k][:, j], fd, atol=2e-8, rtol=0)
    # Changes within the book only: a change of every target alike moves nothing.
    assert np.abs(slopes.trifecta.sum(axis=-1)).max() < 1e-12


def test_sensitivities_to_the_place_market_of_a_joint_fit():
    win = book([2.1, 3.4, 6, 10, 19])
    n = len(win)
    place = pm.price_race(win, sd=np.linspace(0.8, 1.2, n)).place[2]
    race = pm.price_race(win, place_probabilities={2: place})
    slopes = pm.market_sensitivities(race, wrt="place")
    step = 1e-6
    direction = np.full(n, -1.0 / n)
    direction[1] += 1.0
    up = pm.price_race(win, place_probabilities={2: place + step * direction})
    down = pm.price_race(win, place_probabilities={2: place - step * direction})
    for market in ("exacta", "trifecta"):
        fd = (getattr(up, market) - getattr(down, market)) / (2 * step)
        np.testing.assert_allclose(getattr(slopes, market)[..., 1], fd, atol=2e-8, rtol=0)
    np.testing.assert_allclose(slopes.place[2][:, 1], direction, atol=1e-8)
    np.testing.assert_allclose(slopes.win[:, 1], 0.0, atol=1e-8)
    with pytest.raises(ValueError, match="wrt must be 'win'"):
        pm.market_sensitivities(pm.price_race(win), wrt="place")


def test_result_frames_are_labelled():
    pd = pytest.importorskip("pandas")
    win = pd.Series(book([2.0, 3.0, 7.0, 15.0]), index=["Arkle", "Kauto", "Denman", "Bula"])
    race = pm.price_race(win)
    runners = race.runners_frame()
    assert list(runners.index) == ["Arkle", "Kauto", "Denman", "Bula"]
    assert list(runners.columns) == ["win", "place_2", "place_3", "mu", "sd"]
    exotics = race.exotics_frame()
    assert exotics.groupby("market").size().to_dict() == {"exacta": 12, "quinella": 6,
                                                          "trifecta": 24, "trio": 4}
    row = exotics[(exotics.market == "exacta") & (exotics.selection == "Bula-Arkle")].iloc[0]
    assert row.probability == race.exacta[3, 0] and row.fair_odds == 1 / race.exacta[3, 0]
    assert set(exotics[exotics.market == "trio"].selection) == {
        "Arkle-Kauto-Denman", "Arkle-Kauto-Bula", "Arkle-Denman-Bula", "Kauto-Denman-Bula"}


def test_two_runner_race_has_certain_places_and_no_third():
    race = pm.price_race([0.7, 0.3])
    np.testing.assert_array_equal(race.place[3], [1.0, 1.0])
    np.testing.assert_allclose(race.place[2], [1.0, 1.0], atol=1e-15)
    assert not race.trifecta.any() and not race.trio.any()
    np.testing.assert_allclose(race.exacta, [[0, 0.7], [0.3, 0]], atol=1e-13)


def test_requested_markets_only():
    race = pm.price_race(book([2.0, 3.0, 7.0]), places=(2,), exotics=("quinella",))
    assert race.exacta is None and race.trifecta is None and race.trio is None
    assert set(race.place) == {2} and race.quinella.shape == (3, 3)


@pytest.mark.parametrize("call, message", [
    (lambda: pm.calibrate([0.5, 0.6]), r"sum to 1\.1, not 1: remove the margin first"),
    (lambda: pm.calibrate([1.0, 0.0]), r"runner at index 0: win probability 1\.0 is not inside \(0, 1\)"),
    (lambda: pm.calibrate([0.5, float("nan"), 0.5]), r"runner at index 1: win probability nan"),
    (lambda: pm.calibrate([1.0]), r"at least two runners"),
    (lambda: pm.calibrate([0.5, 0.3, 0.2], sd=[1, -1, 1]), r"sd of runner at index 1 is -1\.0"),
    (lambda: pm.calibrate([0.5, 0.3, 0.2], loadings=np.ones((2, 1))), r"one row per runner \(3\)"),
    (lambda: pm.calibrate([0.5, 0.3, 0.2], place_probabilities={2: [0.9, 0.3, 0.8]}),
     r"runner at index 1: top-2 probability 0\.3 is not above its win probability"),
    (lambda: pm.calibrate([0.5, 0.3, 0.2], place_probabilities={2: [0.9, 0.6, 0.6]}),
     r"top-2 probabilities sum to 2\.1, not 2"),
    (lambda: pm.calibrate([0.5, 0.3, 0.2], place_probabilities={2: [1.0, 0.6, 0.4]}),
     r"runner at index 0: top-2 probability 1\.0 is not inside \(0, 1\)"),
    (lambda: pm.calibrate([0.5, 0.3, 0.2], place_probabilities={3: [1.0, 1.0, 1.0]}),
     r"k must be 2 to 2 for 3 runners"),
    (lambda: pm.calibrate([0.4, 0.3, 0.2, 0.1], place_probabilities={2: [.7, .6, .4, .3], 3: [.9, .8, .7, .6]}),
     r"a joint fit takes one place market"),
    (lambda: pm.price_race([0.5, 0.5], model="logit"), r"unknown model 'logit'"),
    (lambda: pm.price_race([0.5, 0.5], exotics=("superfecta",)), r"unknown exotic market 'superfecta'"),
    (lambda: pm.price_race([0.5, 0.5], places=(0,)), r"place market k=0: k counts places from 1"),
    (lambda: pm.price_race([0.5, 0.5], model="harville", lam=0.8), r"lam applies to the discounted"),
    (lambda: pm.price_race([0.5, 0.5], model="discounted_harville", lam=-1), r"lam must be positive"),
    (lambda: pm.price_race([0.5, 0.3, 0.2], loadings=[[3.0, 3.0], [0, 0], [0, 0]], sd=0.1),
     r"a product rule of 602\*\*2 nodes is too large"),
])
def test_refused_inputs(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_tolerance_out_of_reach_is_an_error_with_the_residual():
    with pytest.raises(pm.CalibrationError, match=r"stopped at a largest error of") as caught:
        pm.calibrate(book(SHIN_CARD), tol=1e-30)
    assert 0 < caught.value.residual < 1e-12 and caught.value.iterations > 0
