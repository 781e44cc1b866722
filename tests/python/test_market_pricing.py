"""The pricing layer end to end: calibration round trips, every market against an
independent quadrature (market_reference.py) or Harville's rule summed over every finishing
order, sensitivities against finite differences through refitting, and refused inputs."""

import decimal
import itertools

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


def harville_by_prefixes(p, lam, k_max):
    """top-k (k < n), exacta and trifecta of the discounted Harville model summed over every
    finishing prefix in 60-digit decimals: strengths p**lam and their complements (the sums
    of the others' strengths) computed afresh, nothing by subtraction from 1."""
    n = len(p)
    with decimal.localcontext() as context:
        context.prec, context.Emin = 60, decimal.MIN_EMIN   # room for 1e-3 ** 1e6
        win = [decimal.Decimal(x) for x in p]       # the floats exactly
        q = [x ** decimal.Decimal(lam) for x in win]
        total = sum(win)
        top = np.zeros((k_max + 1, n))
        exacta, trifecta = np.zeros((n, n)), np.zeros((n, n, n))
        for k in range(2, k_max + 1):
            for order in itertools.permutations(range(n), k):
                prob = win[order[0]] / total
                for place in range(1, k):
                    prob *= q[order[place]] / sum(q[r] for r in range(n) if r not in order[:place])
                top[k, list(order)] += float(prob)
                if k == 2:
                    exacta[order] = float(prob)
                if k == 3:
                    trifecta[order] = float(prob)
    return top, exacta, trifecta


# A near-certain favourite, the same as a longshot among near-certain others, and discounts
# so strong that p**lam spans more than the floats hold.
@pytest.mark.parametrize("p, model, lam", [
    (np.array([1 - 6e-12] + [1e-12] * 6), "harville", None),
    (np.array([1e-12] * 3 + [1 - 3e-12]), "discounted_harville", None),
    (book([1.5, 4, 20, 1001, 1001]), "discounted_harville", 50.0),
    (book([1.5, 4, 20, 1001, 1001]), "discounted_harville", 150.0),
    (book([1.5, 4, 20, 1001, 1001]), "discounted_harville", 1e6),
    (book([1.5, 4, 20, 1001, 1001]), "discounted_harville", 1e-9),
])
def test_harville_models_at_their_extremes_against_exact_sums(p, model, lam):
    n = len(p)
    race = pm.price_race(p, model=model, lam=lam, places=range(2, n))
    top, exacta, trifecta = harville_by_prefixes(p, race.lam, n - 1)
    for table in [race.exacta, race.trifecta, race.quinella, race.trio, *race.place.values()]:
        assert np.all(np.isfinite(table)) and np.all((table >= 0) & (table <= 1))
    # Cell by cell, relative to the cell: the small ones are what a bettor's odds come from.
    np.testing.assert_allclose(race.exacta, exacta, rtol=1e-13, atol=1e-300)
    np.testing.assert_allclose(race.trifecta, trifecta, rtol=1e-13, atol=1e-300)
    for k in range(2, n):
        np.testing.assert_allclose(race.place[k], top[k], rtol=1e-13, atol=1e-15)
        assert abs(race.place[k].sum() - k) <= 1e-14
    np.testing.assert_allclose(race.exacta.sum(axis=1), p, rtol=1e-15, atol=0)
    np.testing.assert_allclose(race.trifecta.sum(axis=2), race.exacta, rtol=1e-15, atol=0)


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
    (lambda: pm.price_race([0.5, 0.5], places=(0,)), r"places 0 is not a whole number from 1"),
    (lambda: pm.price_race([0.5, 0.5], model="harville", lam=0.8), r"lam applies to the discounted"),
    (lambda: pm.price_race([0.5, 0.5], model="discounted_harville", lam=-1), r"lam must be positive"),
    *[(lambda lam=lam: pm.price_race([0.5, 0.5], model="discounted_harville", lam=lam),
       rf"lam must be positive and at most 1e6, got {shown}")
      for lam, shown in [(0.0, "0.0"), (float("inf"), "inf"), (float("nan"), "nan"), (2e6, "2000000.0"),
                         (10 ** 400, r"10000000000000000000\.\.\. \(401 characters\)")]],
    (lambda: pm.price_race([0.5, 0.3, 0.2], loadings=[[3.0, 3.0], [0, 0], [0, 0]], sd=0.1),
     r"a product rule of 602\*\*2 nodes is too large"),
])
def test_refused_inputs(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_discount_that_is_no_number_is_a_type_error():
    with pytest.raises(TypeError, match=r"lam must be a number, got '0\.5'"):
        pm.price_race([0.5, 0.5], model="discounted_harville", lam="0.5")


def test_a_tolerance_out_of_reach_is_an_error_with_the_residual():
    with pytest.raises(pm.CalibrationError, match=r"stopped at a largest error of") as caught:
        pm.calibrate(book(SHIN_CARD), tol=1e-30)
    assert 0 < caught.value.residual < 1e-12 and caught.value.iterations > 0


WIN4 = [0.4, 0.3, 0.2, 0.1]
PLACE4 = {2: [0.7, 0.6, 0.45, 0.25]}


@pytest.mark.parametrize("model, given, name", [
    ("harville", {"place_probabilities": PLACE4}, "place_probabilities"),
    ("harville", {"sd": 0.5}, "sd"),
    ("discounted_harville", {"loadings": [0.1, 0.2, 0.3, 0.4]}, "loadings"),
    ("discounted_harville", {"nodes": 8}, "nodes"),
    ("harville", {"tol": 1e-9}, "tol"),
    ("normal", {"lam": 0.9}, "lam"),
])
def test_an_argument_the_model_does_not_use_is_refused(model, given, name):
    with pytest.raises(ValueError, match=f"^the {model} model does not use {name}$"):
        pm.price_race(WIN4, model=model, **given)


@pytest.mark.parametrize("given, error, message", [
    ({"places": (2.5,)}, ValueError, r"^places 2\.5 is not a whole number from 1$"),
    ({"places": (float("inf"),)}, ValueError, r"^places inf is not a whole number from 1$"),
    ({"places": "two"}, ValueError, r"^places 'two' is not a whole number from 1$"),
    ({"places": (True,)}, TypeError, r"^places must be a whole number, not bool$"),
    ({"places": None}, TypeError, r"^places must be a whole number or several, not NoneType$"),
    ({"exotics": ("exacta", 3)}, TypeError, r"^exotics must be market names, not int$"),
    ({"exotics": "trifectas"}, ValueError, r"^unknown exotic market 'trifectas'; choose from exacta"),
    ({"model": None}, TypeError, r"^model must be a name, not NoneType$"),
    ({"place_probabilities": {2.5: PLACE4[2]}}, ValueError,
     r"^place_probabilities key 2\.5 is not a whole number from 1$"),
    ({"place_probabilities": [(2, PLACE4[2])]}, TypeError,
     r"^place_probabilities must be a mapping \{k: top-k probabilities\}, not list$"),
    ({"place_probabilities": {2: PLACE4[2], "2": PLACE4[2]}}, ValueError,
     r"^place_probabilities gives the place market k=2 twice$"),
    ({"nodes": float("inf")}, ValueError, r"^nodes inf is not a whole number from 1$"),
    ({"nodes": 0}, ValueError, r"^nodes 0 is not a whole number from 1$"),
    ({"tol": "tight"}, TypeError, r"^tol must be a number, not str$"),
    ({"tol": 10 ** 400}, ValueError, r"^tol 1000.* is too large$"),
    ({"sd": "wide"}, TypeError, r"^sd must be a number or an array of numbers, not str$"),
    ({"sd": {"A": 1.0}}, TypeError, r"^sd must be a number or an array of numbers, not dict$"),
    ({"sd": [1.0, 10 ** 400, 1.0, 1.0]}, ValueError, r"^sd holds a number too large: \[1\.0, 1000"),
    ({"sd": [1.0, 2.0]}, ValueError, r"^sd must be one number or one per runner \(4\), got shape \(2,\)$"),
    ({"places": -10 ** 5000}, ValueError, r"^places \(too long to show\) is not a whole number from 1$"),
    ({"loadings": [[0.1], [0.2, 0.3], [0.1], [0.0]]}, ValueError,
     r"^loadings must be a number or an array of numbers: \[\[0\.1\]"),
    ({"runners": "ABCD"}, TypeError, r"^runners must be a sequence of runner labels, not str$"),
    ({"runners": 4}, TypeError, r"^runners must be a sequence of runner labels, not int$"),
])
def test_option_values_refused_in_the_callers_terms(given, error, message):
    with pytest.raises(error, match=message) as caught:
        pm.price_race(WIN4, **given)
    assert type(caught.value) is error


def test_a_field_priced_directly_checks_its_options_the_same_way():
    field = pm.calibrate(WIN4).field
    with pytest.raises(TypeError, match=r"^field must be a NormalField, not list$"):
        pm.price_field(list(WIN4))
    with pytest.raises(ValueError, match=r"^places 0 is not a whole number from 1$"):
        pm.price_field(field, places=0)
    with pytest.raises(ValueError, match=r"^3 runner labels for a field of 4 runners$"):
        pm.price_field(field, runners=["A", "B", "C"])
    race = pm.price_field(field, places=3, exotics="trio")
    assert set(race.place) == {3} and race.trio is not None and race.exacta is None


@pytest.mark.parametrize("model", ["normal", "harville"])
def test_a_single_number_or_name_is_one_market(model):
    one = pm.price_race(WIN4, model=model, places=3, exotics="trifecta")
    listed = pm.price_race(WIN4, model=model, places=(3,), exotics=("trifecta",))
    assert set(one.place) == {3} and one.exacta is None and one.trio is None
    np.testing.assert_array_equal(one.place[3], listed.place[3])
    np.testing.assert_array_equal(one.trifecta, listed.trifecta)
    frame = one.exotics_frame(markets="trifecta")
    assert set(frame.market) == {"trifecta"} and len(frame) == 24


def test_whole_place_keys_in_any_form_are_the_same_market():
    by_int = pm.price_race(WIN4, place_probabilities=PLACE4, exotics=())
    by_float = pm.price_race(WIN4, place_probabilities={2.0: PLACE4[2]}, exotics=())
    np.testing.assert_array_equal(by_int.sd, by_float.sd)
    np.testing.assert_allclose(by_int.place[2], PLACE4[2], atol=1e-10)


def test_exotic_selections_name_each_position_so_no_label_is_misread():
    labels = ["A-B", "C", "A", "B-C"]
    race = pm.price_race(WIN4, runners=labels)
    frame = race.exotics_frame()
    assert list(frame.columns) == ["market", "selection", "first", "second", "third", "probability",
                                   "fair_odds"]
    exacta = frame[frame.market == "exacta"]
    assert (exacta.selection == "A-B-C").sum() == 2       # the text alone is ambiguous
    position = {label: i for i, label in enumerate(labels)}
    for row in exacta.itertuples():
        assert row.probability == race.exacta[position[row.first], position[row.second]]
        assert row.third is None
    trifecta = frame[frame.market == "trifecta"]
    assert len(set(zip(trifecta["first"], trifecta.second, trifecta.third))) == len(trifecta) == 24
    for row in trifecta.itertuples():
        assert row.probability == race.trifecta[position[row.first], position[row.second],
                                                 position[row.third]]
