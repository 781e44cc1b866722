"""Value of offered prices: the expected-profit formulas against hand-computed cases and an
enumeration of outcomes, and a card's ev_* columns (price_card(value=True), placings-price --value)."""

import re
import subprocess
import sys

import numpy as np
import pytest

pm = pytest.importorskip("placings_market")

from conftest import read_written_runners  # noqa: E402

EV_COLUMNS = ("ev_back", "ev_lay", "ev_place_back", "ev_place_lay", "ev_each_way")
pd = pytest.importorskip("pandas")


# p, odds, side, commission, expected profit per unit stake (worked by hand)
@pytest.mark.parametrize("p, odds, side, commission, expected", [
    (0.25, 5.0, "back", 0.0, 0.25),        # 0.25 * 4 - 0.75
    (0.25, 5.0, "lay", 0.0, -0.25),        # 0.75 - 0.25 * 4
    (0.2, 4.0, "back", 0.0, -0.2),         # 0.2 * 3 - 0.8
    (0.5, 2.0, "back", 0.05, -0.025),      # 0.5 * 0.95 - 0.5
    (0.5, 2.0, "lay", 0.05, -0.025),       # 0.5 * 0.95 - 0.5
    (0.1, 21.0, "lay", 0.02, -1.118),      # 0.9 * 0.98 - 0.1 * 20
    (1.0, 1.5, "back", 0.1, 0.45),         # a sure winner: winnings less commission
    (0.0, 3.0, "back", 0.0, -1.0),         # a sure loser: the stake
    (0.0, 3.0, "lay", 0.02, 0.98),         # laying a sure loser: its stake less commission
])
def test_expected_value_by_hand(p, odds, side, commission, expected):
    got = pm.expected_value(p, odds, side=side, commission=commission)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-14, abs=1e-15)


def test_back_and_lay_without_commission_sum_to_nothing():
    rng = np.random.default_rng(3)
    p, odds = rng.uniform(0, 1, 50), rng.uniform(1.01, 100, 50)
    total = pm.expected_value(p, odds) + pm.expected_value(p, odds, side="lay")
    np.testing.assert_allclose(total, 0.0, atol=1e-12)


def test_inputs_broadcast_and_keep_a_series_labels():
    p = np.array([[0.1], [0.3], [0.5]])
    odds = np.array([2.0, 4.0, 8.0, 16.0])
    got = pm.expected_value(p, odds, side="lay", commission=0.05)
    assert got.shape == (3, 4)
    assert got[1, 2] == pytest.approx(0.7 * 0.95 - 0.3 * 7.0, rel=1e-14)
    series = pd.Series([0.5, 0.2], index=["Red Rum", "Arkle"])
    valued = pm.expected_value(series, 3.0)
    assert list(valued.index) == ["Red Rum", "Arkle"]
    assert valued["Arkle"] == pytest.approx(0.2 * 2.0 - 0.8, rel=1e-14)


@pytest.mark.parametrize("call, error, message", [
    (lambda: pm.expected_value(1.2, 3.0), ValueError, r"probability must be a probability in \[0, 1\], got 1\.2"),
    (lambda: pm.expected_value([0.2, np.nan], 3.0), ValueError, r"probability .* got nan"),
    (lambda: pm.expected_value(0.2, 1.0), ValueError, r"odds must be decimal odds above 1 and finite, got 1\.0"),
    (lambda: pm.expected_value(0.2, [3.0, np.inf]), ValueError, r"odds .* got inf"),
    (lambda: pm.expected_value(0.2, "5/2"), ValueError, r"odds must be numbers, got '5/2'"),
    (lambda: pm.expected_value(0.2, 3.0, side="both"), ValueError, r"side must be 'back' or 'lay', got 'both'"),
    (lambda: pm.expected_value(0.2, 3.0, commission=1.0), ValueError, r"commission must be in \[0, 1\)"),
    (lambda: pm.expected_value(0.2, 3.0, commission=-0.1), ValueError, r"commission .* got -0\.1"),
    (lambda: pm.expected_value(0.2, 3.0, commission="5%"), TypeError, r"commission must be a number"),
    (lambda: pm.expected_value([0.2, 0.3], [3.0, 4.0, 5.0]), ValueError,
     r"shapes do not broadcast together: probability \(2,\), odds \(3,\)"),
    (lambda: pm.each_way_value(0.2, 0.5, 6.0, fraction=0.0), ValueError, r"fraction must be in \(0, 1\]"),
    (lambda: pm.each_way_value(0.2, 0.5, 6.0, fraction=1.25), ValueError, r"fraction .* got 1\.25"),
    (lambda: pm.each_way_value(0.4, 0.3, 6.0, fraction=0.25), ValueError,
     r"place 0\.3 is below win 0\.4: a winner is placed"),
    (lambda: pm.each_way_value(0.2, -0.5, 6.0, fraction=0.25), ValueError, r"place must be a probability"),
])
def test_bad_inputs_are_refused_by_name(call, error, message):
    with pytest.raises(error, match=message):
        call()


def each_way_by_outcomes(w, q, odds, fraction, commission):
    """Stake 1 + 1; the profit in each outcome times its chance, per unit of the total stake."""
    win_leg = (odds - 1) * (1 - commission)
    place_leg = (odds - 1) * fraction * (1 - commission)
    outcomes = [(w, win_leg + place_leg),          # won (and so placed): both legs pay
                (q - w, -1.0 + place_leg),         # placed, not won: the win stake lost
                (1 - q, -2.0)]                     # unplaced: both stakes lost
    return sum(chance * profit for chance, profit in outcomes) / 2.0


def test_each_way_against_its_outcomes():
    assert pm.each_way_value(0.2, 0.5, 6.0, fraction=0.25) == pytest.approx(0.1625, rel=1e-14)
    rng = np.random.default_rng(11)
    w = rng.uniform(0, 0.5, 40)
    q = w + rng.uniform(0, 1, 40) * (1 - w)
    odds, fraction = rng.uniform(1.1, 50, 40), rng.choice([1 / 4, 1 / 5, 1.0], 40)
    got = pm.each_way_value(w, q, odds, fraction=fraction, commission=0.03)
    expected = [each_way_by_outcomes(*args, 0.03) for args in zip(w, q, odds, fraction)]
    np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-14)


# ---- a card valued ----------------------------------------------------------------------

def offers_card():
    """Two races: A with a 2-place market and a non-runner, B with each-way terms only."""
    return pd.DataFrame({
        "race": ["A"] * 5 + ["B"] * 4,
        "runner": ["a", "b", "c", "d", "e", "w", "x", "y", "z"],
        "odds": [2.5, 4.0, 6.0, 8.0, 15.0, "evens", "2/1", "4/1", "8/1"],
        "scratched": [0, 0, 0, 0, 1, 0, 0, 0, 0],
        "back": [2.6, 4.1, "", 8.2, 16.0, 2.02, 3.05, 5.1, 9.4],
        "lay": [2.64, 4.2, 6.4, 8.6, 17.0, 2.06, 3.1, 5.3, 10.0],
        "place_odds": [1.3, 1.7, 2.1, 2.5, 4.0] + [""] * 4,
        "places": [2] * 5 + [""] * 4,
        "place_back": [1.4, 1.8, 2.2, "", 4.0] + [""] * 4,
        "place_lay": [1.45, 1.9, 2.3, 2.8, 4.5] + [""] * 4,
        "ew_fraction": [""] * 5 + ["1/5", "1/5", "0.2", "1/5"],
        "ew_places": [""] * 5 + [3, 3, 3, 3],
    })


@pytest.mark.parametrize("model", [None, "harville"])   # None: the card's normal model
def test_card_values_each_offer_against_the_models_chances(model):
    card = offers_card()
    chosen = {} if model is None else {"model": model}
    race_model = "normal" if model is None else model
    priced = pm.price_card(card, value=True, commission=0.02, places=(3,), exotics=(), workers=1,
                           **chosen)
    assert not priced.failures
    runners = priced.runners.set_index("runner")
    # The place market valued against comes with the place markets asked for; ev_* last.
    assert list(runners.columns[:4]) == ["race", "odds", "place_odds", "places"]
    assert "place_2" in runners.columns and "place_3" in runners.columns
    assert list(runners.columns[-5:]) == ["ev_back", "ev_lay", "ev_place_back", "ev_place_lay",
                                          "ev_each_way"]
    for race, names, odds in (("A", ["a", "b", "c", "d"], [2.5, 4.0, 6.0, 8.0]),
                              ("B", ["w", "x", "y", "z"], [2.0, 3.0, 5.0, 9.0])):
        # The field is fitted to the win odds alone: the place odds are valued, not fitted.
        fair = pm.remove_margin(odds).probabilities
        markets = pm.price_race(fair, model=race_model, places=(2, 3), exotics=())
        rows = runners.loc[names]
        np.testing.assert_allclose(rows.win, markets.win, rtol=1e-9, atol=1e-12)
        for column, side in (("back", "back"), ("lay", "lay")):
            offered = pd.to_numeric(card.set_index("runner").loc[names, column], errors="coerce")
            expected = np.where(np.isnan(offered), np.nan, pm.expected_value(
                markets.win, np.nan_to_num(offered, nan=2.0), side=side, commission=0.02))
            np.testing.assert_allclose(rows[f"ev_{column}"], expected, rtol=1e-9, atol=1e-12)
    a = runners.loc[["a", "b", "c", "d"]]
    place_2 = pm.price_race(pm.remove_margin([2.5, 4.0, 6.0, 8.0]).probabilities,
                            model=race_model, places=(2,),
                            exotics=()).place[2]
    np.testing.assert_allclose(a.place_2, place_2, rtol=1e-9)
    np.testing.assert_allclose(a.ev_place_lay, pm.expected_value(place_2, [1.45, 1.9, 2.3, 2.8],
                                                                 side="lay", commission=0.02), rtol=1e-9)
    assert np.isnan(a.ev_place_back["d"]) and np.isnan(a.ev_back["c"])      # blank offers
    assert a.ev_place_back["a"] == pytest.approx(
        pm.expected_value(place_2[0], 1.4, commission=0.02), rel=1e-9)
    assert runners.loc[["a", "b", "c", "d"], "ev_each_way"].isna().all()     # no each-way terms in A
    b = runners.loc[["w", "x", "y", "z"]]
    np.testing.assert_allclose(b.ev_each_way, pm.each_way_value(
        b.win.to_numpy(), b.place_3.to_numpy(), [2.0, 3.0, 5.0, 9.0], fraction=0.2, commission=0.02),
        rtol=1e-12)
    assert b[["ev_place_back", "ev_place_lay", "place_2"]].isna().all().all()
    assert runners.loc["e"].filter(like="ev_").isna().all()                  # the non-runner


def test_absent_offers_leave_their_columns_out():
    card = offers_card().drop(columns=["lay", "ew_fraction", "ew_places"]).assign(place_back="")
    runners = pm.price_card(card, value=True, exotics=(), workers=1).runners
    assert [c for c in runners.columns if c.startswith("ev_")] == ["ev_back", "ev_place_lay"]
    plain = pm.price_card(offers_card(), exotics=(), workers=1).runners
    assert not [c for c in plain.columns if c.startswith("ev_")]


@pytest.mark.parametrize("race, runner, column, value, message", [
    ("A", "b", "place_lay", "abc", r"runner 'b': place_lay 'abc' is not a price"),
    ("A", "a", "back", 0.9, r"runner 'a': back 0\.9 must be a decimal price above 1"),
    ("B", "x", "ew_fraction", "2/1", r"runner 'x': ew_fraction '2/1' is not a share of the odds"),
    ("B", "y", "ew_places", "two", r"runner 'y': ew_places 'two' is not a number of places"),
    ("B", "z", "ew_places", "", r"runner 'z': ew_places missing while the other each-way term is given"),
    ("A", "c", "places", "", r"runner 'c': places missing while the race has place offers"),
])
def test_a_malformed_offer_costs_its_race_only(race, runner, column, value, message):
    card = offers_card()
    card[column] = card[column].astype(object)
    card.loc[card.runner == runner, column] = value
    priced = pm.price_card(card, value=True, exotics=(), workers=1)
    [failure] = priced.failures
    assert failure.race == race and failure.runner == runner
    assert re.search(message, failure.reason)
    assert set(priced.runners.race) == {"A", "B"} - {race}


@pytest.mark.parametrize("change, kwargs, error, message", [
    (lambda c: c.drop(columns="ew_places"), {"value": True}, pm.CardError,
     r"has 'ew_fraction' but no 'ew_places' column"),
    (lambda c: c.drop(columns=["places", "place_odds"]), {"value": True}, pm.CardError,
     r"place offers but no 'places' column"),
    (lambda c: c[["race", "runner", "odds"]], {"value": True}, pm.CardError,
     r"nothing to value: the card has no 'back', 'lay'"),
    (lambda c: c, {"commission": 0.05}, ValueError, r"commission 0\.05 is charged on the bets valued: it needs value=True"),
    (lambda c: c, {"value": True, "commission": 1.5}, ValueError, r"commission must be in \[0, 1\)"),
    (lambda c: c, {"value": "yes"}, TypeError, r"value must be True or False, got 'yes'"),
])
def test_card_wide_refusals(change, kwargs, error, message):
    with pytest.raises(error, match=message):
        pm.price_card(change(offers_card()), exotics=(), workers=1, **kwargs)


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "placings_market", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=300)


def test_command_line_values_a_card(tmp_path):
    offers_card().to_csv(tmp_path / "card.csv", index=False)
    done = run_cli("card.csv", "--out", "out", "--value", "--commission", "0.05", "--exotics", "exacta",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = read_written_runners(tmp_path / "out" / "runners.csv", EV_COLUMNS)
    expected = pm.price_card(offers_card(), value=True, commission=0.05, exotics=("exacta",),
                             workers=1).runners
    for column in EV_COLUMNS:
        np.testing.assert_allclose(written[column], expected[column], rtol=1e-15)


@pytest.mark.parametrize("args, message", [
    (["--commission", "0.05"], "--commission needs --value"),
    (["--value", "--commission", "5%"], "commission must be a share of net winnings in [0, 1): '5%'"),
    (["--value", "--commission", "1"], "commission must be a share of net winnings in [0, 1): '1'"),
])
def test_command_line_value_refusals(tmp_path, args, message):
    offers_card().to_csv(tmp_path / "card.csv", index=False)
    done = run_cli("card.csv", "--out", "out", *args, cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr
    assert not (tmp_path / "out").exists()


def test_command_line_refuses_a_card_with_nothing_to_value(tmp_path):
    offers_card()[["race", "runner", "odds"]].to_csv(tmp_path / "card.csv", index=False)
    done = run_cli("card.csv", "--out", "out", "--value", cwd=tmp_path)
    assert done.returncode == 2 and "placings-price: nothing to value: the card has no 'back'" in done.stderr
    assert "Traceback" not in done.stderr and not (tmp_path / "out").exists()


def test_command_line_values_a_stream(tmp_path):
    from placings_market.stream_writer import write_race_recording

    write_race_recording(tmp_path / "race.jsonl.gz", runners=6, hours=1, updates=300, place_winners=2)
    done = run_cli("--stream", "race.jsonl.gz", "--out", "out", "--value", "--commission", "0.02",
                   "--exotics", "exacta", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = read_written_runners(tmp_path / "out" / "runners.csv", EV_COLUMNS + ("place_2",))
    card = pm.read_stream(tmp_path / "race.jsonl.gz")
    p = pm.price_race(pm.remove_margin(card.frame.odds).probabilities, places=(2,), exotics=()).place[2]
    np.testing.assert_allclose(written.place_2, p, atol=1e-9)   # from the win market alone
    np.testing.assert_allclose(written.ev_place_lay, (1 - p) * 0.98 - p * (card.frame.place_lay - 1),
                               atol=1e-9)
