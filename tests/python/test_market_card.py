"""Race cards: the reader's refusals, per-race failures that cost nothing else, the
non-runner rule, place markets, threads against one worker, and the placings-price command."""

import json
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import read_written_runners

pm = pytest.importorskip("placings_market")
pd = pytest.importorskip("pandas")


sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from synthetic_card import synthetic_card  # noqa: E402


def card_frame(races=3, seed=5, runners=(5, 9)):
    """A small synthetic card with a carried column."""
    frame = synthetic_card(races, seed, runners)
    return frame.assign(trainer=[f"T{i % 3}" for i in range(len(frame))])


def write(tmp_path, text, name="card.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("text, message", [
    (None, r"card '.*missing\.csv': no such file"),
    ("race,runner\nR1,A\n", r"has no 'odds' column \(it needs race, runner and odds"),
    ("runner,odds\nA,2\n", r"has no 'race' column"),
    ("race,runner,odds,place_odds\nR1,A,2,1.5\n", r"place_odds but no 'places' column"),
    ("race,runner,odds\n", r"has no runners"),
    ("race,runner,odds,loading,loading_1\nR1,A,2,0.1,0.2\n", r"both 'loading' and numbered loading"),
    ("", r"cannot be read"),
    ("race,runner,odds,odds\nR1,A,2,3\n", r"has two columns named 'odds'"),
    ("race,runner,odds, trainer,trainer\nR1,A,2,X,Y\n", r"has two columns named 'trainer'"),
])
def test_cards_that_cannot_be_used(tmp_path, text, message):
    path = str(tmp_path / "missing.csv") if text is None else write(tmp_path, text)
    with pytest.raises(pm.CardError, match=message):
        pm.read_card(path)


@pytest.mark.parametrize("column", ["win", "mu", "place_2", "place_7", "ev_back", "ev_each_way",
                                    "selection", "first", "probability", "fair_odds"])
def test_a_column_named_like_an_output_is_refused(tmp_path, column):
    text = f"race,runner,odds,{column}\nR1,A,2,0.5\nR1,B,3,0.4\n"
    message = f"has a column '{column}', a name the priced output gives its own values; rename it"
    with pytest.raises(pm.CardError, match=re.escape(message)):
        pm.read_card(write(tmp_path, text))
    frame = pd.DataFrame({"race": "R1", "runner": ["A", "B"], "odds": [2, 3], column: 0.5})
    with pytest.raises(pm.CardError, match=re.escape(message)):
        pm.price_card(frame, workers=1)


def test_a_repeated_column_in_a_frame_is_refused():
    frame = pd.DataFrame([["R1", "A", 2.0, 3.0]], columns=["race", "runner", "odds", "odds"])
    with pytest.raises(pm.CardError, match=r"^the card has two columns named 'odds'$"):
        pm.read_card(frame)


BAD_RACES = [
    ("odds at 1", {"odds": "1.0"}, "H2", r"runner 'H2': odds '1\.0' must be a decimal price above 1"),
    ("unparsable odds", {"odds": "2 to 1"}, "H2", r"runner 'H2': odds '2 to 1' is not a price"),
    ("missing odds", {"odds": ""}, "H2", r"runner 'H2': odds missing"),
    ("duplicated runner", {"runner": "H1"}, "H1", r"runner 'H1' appears twice"),
    ("unreadable scratching", {"scratched": "maybe"}, "H2", r"scratched 'maybe' is neither yes nor no"),
    ("blank loading", {"loading": ""}, "H2", r"^runner 'H2': loading '' is not a number$"),
    ("loading in words", {"loading": "high"}, "H2", r"^runner 'H2': loading 'high' is not a number$"),
    ("sd with an underscore", {"sd": "1_0"}, "H2", r"^runner 'H2': sd '1_0' is not a number$"),
]


@pytest.mark.parametrize("label, change, runner, message", BAD_RACES, ids=[b[0] for b in BAD_RACES])
def test_a_bad_row_costs_its_race_only(label, change, runner, message):
    frame = card_frame().astype({"odds": str})
    frame["scratched"] = ""
    frame["loading"] = "0.2"
    frame["sd"] = "1.1"
    row = frame.index[(frame.race == "R2")][1]
    for column, value in change.items():
        frame.loc[row, column] = value
    result = pm.price_card(frame, workers=1)
    assert [(f.race, f.runner) for f in result.failures] == [("R2", runner)]
    assert re.search(message, result.failures[0].reason), result.failures[0].reason
    assert set(result.runners.race) == {"R1", "R3"}
    assert set(result.exotics.race) == {"R1", "R3"}


@pytest.mark.parametrize("change, message", [
    ("all but one scratched", r"1 runner left after scratchings; a race needs at least two"),
    ("place terms differ", r"the place terms differ between runners \(2, 3\)"),
    ("place odds too short", r"top-2 probability .* is not above its win probability"),
    ("place odds missing", r"runner 'H3': place odds missing while other runners have them"),
    ("places too many", r"a place market paying 5 places with 5 runners cannot be fitted"),
    ("places not whole", r"runner 'H0': places '2\.5' is not a whole number from 1"),
])
def test_races_that_cannot_be_fitted(change, message):
    frame = pd.DataFrame({"race": ["ok"] * 4 + ["bad"] * 5,
                          "runner": [f"H{i}" for i in range(4)] + [f"H{i}" for i in range(5)],
                          "odds": [2.5, 3.5, 6.0, 9.0, 2.2, 4.0, 5.0, 8.0, 15.0],
                          "place_odds": [""] * 4 + ["1.3", "1.8", "2.1", "3.0", "5.0"],
                          "places": [""] * 4 + ["2"] * 5, "scratched": [""] * 9})
    bad = frame.race == "bad"
    if change == "all but one scratched":
        frame.loc[bad, "scratched"] = ["yes", "1", "true", "y", ""]
    elif change == "place terms differ":
        frame.loc[frame.index[bad][2], "places"] = "3"
    elif change == "place odds too short":
        frame.loc[frame.index[bad][0], "place_odds"] = "3.2"
    elif change == "place odds missing":
        frame.loc[frame.index[bad][3], "place_odds"] = ""
    elif change == "places not whole":
        frame.loc[bad, "places"] = "2.5"
    else:
        frame.loc[bad, "places"] = "5"
    result = pm.price_card(frame, workers=1)
    assert [f.race for f in result.failures] == ["bad"]
    assert re.search(message, str(result.failures[0])), str(result.failures[0])
    assert list(result.runners.race.unique()) == ["ok"]


def test_a_non_runner_is_removed_before_the_margin():
    frame = card_frame(races=1)
    with_scratching = frame.assign(scratched=["", "yes"] + [""] * (len(frame) - 2))
    priced = pm.price_card(with_scratching, workers=1)
    without = pm.price_card(frame.drop(index=1), workers=1)
    running = priced.runners[priced.runners.scratched != "yes"].reset_index(drop=True)
    for column in ("win", "place_2", "place_3", "mu"):
        np.testing.assert_array_equal(running[column], without.runners[column])
    scratched = priced.runners[priced.runners.scratched == "yes"].iloc[0]
    assert scratched.runner == "H2" and np.isnan(scratched.win)
    assert not priced.exotics.selection.str.contains(r"\bH2\b").any()
    expected = pm.fair_probabilities(frame.odds.drop(index=1).to_numpy())
    np.testing.assert_allclose(running.win, expected, atol=1e-12)


@pytest.mark.parametrize("model", ["harville", "discounted_harville"])
def test_columns_a_model_does_not_use_are_carried_never_read(model):
    frame = card_frame(races=2).assign(loading="", sd="wide", place_odds="evens?", places="2.5")
    priced = pm.price_card(frame, model=model, workers=1)
    assert not priced.failures
    for column in ("loading", "sd", "place_odds", "places"):
        assert (priced.runners[column] == frame[column]).all()
    for race, rows in frame.groupby("race", sort=False):
        got = priced.runners[priced.runners.race == race]
        np.testing.assert_allclose(got.win, pm.fair_probabilities(rows.odds), rtol=1e-15, atol=0)
    assert priced.runners.mu.isna().all()


@pytest.mark.parametrize("word", ["REMOVED", "removed", "NR", "nr", "Non-Runner", "non-runner"])
def test_exchange_words_for_a_non_runner(word):
    frame = card_frame(races=1).assign(scratched="")
    frame.loc[1, "scratched"] = word
    priced = pm.price_card(frame, workers=1)
    assert not priced.failures
    assert np.isnan(priced.runners.win[1])
    np.testing.assert_allclose(priced.runners.win.drop(index=1),
                               pm.fair_probabilities(frame.odds.drop(index=1)), atol=1e-12)


@pytest.mark.parametrize("given, error, message", [
    ({"model": "factor"}, ValueError,
     r"^unknown model 'factor'; choose one of normal, harville, discounted_harville$"),
    ({"model": "independent"}, ValueError, r"^unknown model 'independent'"),
    ({"margin": "fancy"}, ValueError, r"^unknown margin method 'fancy'"),
    ({"lam": 0.9}, ValueError, r"^the normal model does not use lam$"),
    ({"model": "harville", "sd": 2.0}, ValueError, r"^the harville model does not use sd$"),
    ({"model": "harville", "nodes": 8}, ValueError, r"^the harville model does not use nodes$"),
    ({"model": "discounted_harville", "lam": -1.0}, ValueError, r"lam must be positive"),
    ({"sd": -1.0}, ValueError, r"^sd must be positive and finite, got -1\.0$"),
    ({"sd": "1"}, TypeError, r"^sd must be a number, not str$"),
    ({"nodes": 2.5}, ValueError, r"^nodes 2\.5 is not a whole number from 1$"),
    ({"places": (2, 2.5)}, ValueError, r"^places 2\.5 is not a whole number from 1$"),
    ({"exotics": "superfecta"}, ValueError, r"^unknown exotic market 'superfecta'"),
])
def test_a_mistake_about_the_whole_card_prices_nothing(monkeypatch, given, error, message):
    from placings_market import day

    def never(rows, options):
        raise AssertionError("a race was priced")

    monkeypatch.setattr(day, "price_rows", never)
    with pytest.raises(error, match=message):
        pm.price_card(card_frame(races=2), workers=1, **given)


def test_every_place_market_fitted_is_written_beside_those_asked_for():
    frame = pd.DataFrame({"race": ["three"] * 8 + ["none"] * 4,
                          "runner": [f"H{i}" for i in range(8)] + [f"G{i}" for i in range(4)],
                          "odds": [3, 4, 5, 7, 9, 12, 20, 30, 2.5, 3.5, 6, 9],
                          "place_odds": [1.3, 1.5, 1.7, 2.1, 2.5, 3.2, 5, 7] + [""] * 4,
                          "places": ["3"] * 8 + [""] * 4})
    priced = pm.price_card(frame, places=(2,), workers=1, exotics=())
    assert not priced.failures
    assert [c for c in priced.runners.columns if re.match(r"place_\d", c)] == ["place_2", "place_3"]
    three = priced.runners[priced.runners.race == "three"]
    fair = pm.remove_place_margin(frame.place_odds[:8], 3).probabilities
    np.testing.assert_allclose(three.place_3, fair, atol=1e-10)    # the market it was fitted to
    assert priced.runners[priced.runners.race == "none"].place_3.isna().all()


def test_card_exotics_name_each_position():
    frame = pd.DataFrame({"race": "R", "runner": ["A-B", "C", "A", "B-C"], "odds": [2.5, 3.5, 5, 9]})
    exotics = pm.price_card(frame, workers=1).exotics
    assert list(exotics.columns) == ["race", "market", "selection", "first", "second", "third",
                                     "probability", "fair_odds"]
    direct = pm.price_race(pm.fair_probabilities(frame.odds), runners=list(frame.runner)).exotics_frame()
    pd.testing.assert_frame_equal(exotics.drop(columns="race").fillna(""), direct.fillna(""),
                                  check_dtype=False)
    exacta = exotics[exotics.market == "exacta"]
    assert (exacta.selection == "A-B-C").sum() == 2
    assert len(set(zip(exacta["first"], exacta.second))) == len(exacta) == 12


def test_place_odds_give_a_joint_fit():
    frame = pd.DataFrame({"race": "R", "runner": list("ABCDEF"),
                          "odds": ["6/4", "3/1", "5/1", "7/1", "12/1", "25/1"],
                          "place_odds": [1.25, 1.6, 2.1, 2.6, 3.9, 6.5], "places": 2})
    result = pm.price_card(frame, workers=1, margin="power")
    assert not result.failures
    fair_place = pm.remove_place_margin(frame.place_odds, 2).probabilities
    np.testing.assert_allclose(result.runners.place_2, fair_place, atol=1e-10)
    np.testing.assert_allclose(result.runners.win, pm.fair_probabilities(frame.odds), atol=1e-10)
    assert result.runners.sd.std() > 0.01      # sds fitted per runner


def test_normal_model_takes_the_cards_loadings_and_sds():
    frame = card_frame(races=2, seed=9)
    frame["loading"] = np.linspace(-0.4, 0.4, len(frame))
    frame["sd"] = np.linspace(0.8, 1.2, len(frame))
    priced = pm.price_card(frame, model="normal", workers=1, exotics=("exacta",))
    for race, rows in frame.groupby("race", sort=False):
        direct = pm.price_race(pm.fair_probabilities(rows.odds), sd=rows.sd, loadings=rows.loading,
                               exotics=("exacta",))
        got = priced.runners[priced.runners.race == race]
        np.testing.assert_array_equal(got.win, direct.win)
        np.testing.assert_array_equal(got.place_3, direct.place[3])
        np.testing.assert_array_equal(got.loading, rows.loading)     # carried as read


def test_frames_carry_columns_and_unpack():
    runners, exotics = pm.price_card(card_frame(), workers=1, places=(2, 3, 4),
                                     exotics=("exacta", "trio"))
    assert list(runners.columns) == ["race", "runner", "odds", "win", "place_2", "place_3", "place_4",
                                     "mu", "sd", "trainer"]
    assert set(exotics.market) == {"exacta", "trio"}
    np.testing.assert_allclose(runners.groupby("race").win.sum(), 1.0, atol=1e-12)
    np.testing.assert_allclose(exotics.fair_odds, 1 / exotics.probability)


@pytest.mark.parametrize("model", ["normal", "harville"])
def test_threads_give_the_same_bits_as_one_worker(model):
    frame = card_frame(races=8, seed=11)
    one = pm.price_card(frame, workers=1, model=model)
    many = pm.price_card(frame, workers=3, model=model)
    pd.testing.assert_frame_equal(one.runners, many.runners, check_exact=True)
    pd.testing.assert_frame_equal(one.exotics, many.exotics, check_exact=True)


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "placings_market", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=300)


def test_command_line_writes_every_priced_race(tmp_path):
    frame = card_frame()
    frame.loc[frame.index[frame.race == "R3"][0], "odds"] = 0.5
    card = tmp_path / "card.csv"
    frame.to_csv(card, index=False)
    out = tmp_path / "out"
    done = run_cli(str(card), "--out", str(out), "--margin", "shin", "--places", "2", "--workers", "2")
    assert done.returncode == 1, done.stderr
    refusal = "race R3: NOT PRICED: runner 'H1': odds '0.5' must be a decimal price above 1"
    assert refusal in done.stderr and "R3" not in done.stdout    # diagnostics on the error stream
    assert "2 of 3 races priced" in done.stdout and "Traceback" not in done.stderr
    assert sorted(os.listdir(out)) == ["exotics.csv", "runners.csv"]
    runners = read_written_runners(out / "runners.csv")
    assert set(runners.race) == {"R1", "R2"} and "place_3" not in runners
    expected = pm.price_card(frame, margin="shin", places=(2,), workers=1).runners
    np.testing.assert_array_equal(runners.win, expected.win)   # written to the last bit

    again = run_cli(str(card), "--out", str(out), "--format", "json")
    assert again.returncode == 2 and "exists; give --force" in again.stderr
    forced = run_cli(str(card), "--out", str(out), "--format", "json", "--force", "--exotics", "exacta")
    assert forced.returncode == 1
    records = json.loads((out / "exotics.json").read_text())
    assert {r["market"] for r in records} == {"exacta"}
    assert not [name for name in os.listdir(out) if name.endswith(".part")]


def run_in_process(args, cwd, capsys):
    """placings-price in this interpreter: (exit status, stdout, stderr)."""
    from placings_market import cli

    here = os.getcwd()
    os.chdir(cwd)
    try:
        status = cli.main(args)
    except SystemExit as exit_:      # argparse's usage errors
        status = exit_.code
    finally:
        os.chdir(here)
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize("args, message", [
    (["missing.csv", "--out", "o"], "placings-price: card 'missing.csv': no such file"),
    (["card.csv", "--out", "o", "--places", "2,x"], "places 'x' is not a whole number from 1"),
    (["card.csv", "--out", "o", "--exotics", "superfecta"], "unknown exotic market 'superfecta'"),
    (["card.csv", "--out", "o", "--margin", "fancy"], "invalid choice: 'fancy'"),
    (["card.csv", "--out", "o", "--model", "factor"],
     "unknown model 'factor'; choose one of normal, harville, discounted_harville"),
    (["card.csv", "--out", "o", "--places", "2.5"], "places '2.5' is not a whole number from 1"),
    (["card.csv"], "the following arguments are required: --out"),
    (["card.csv", "--out", ""], "placings-price: --out needs the name of a directory"),
])
def test_command_line_refusals(tmp_path, capsys, args, message):
    card_frame().to_csv(tmp_path / "card.csv", index=False)
    status, _, err = run_in_process(args, tmp_path, capsys)
    assert status == 2 and message in err
    assert not (tmp_path / "o").exists()


def test_all_races_good_exits_zero(tmp_path, capsys):
    card_frame(races=2).to_csv(tmp_path / "card.csv", index=False)
    status, out, _ = run_in_process(["card.csv", "--out", "o", "--model", "discounted_harville"],
                                    tmp_path, capsys)
    assert status == 0
    assert out.count("runners priced in") == 2


@pytest.mark.parametrize("progress, shown", [(True, True), (None, False), (False, False)])
def test_progress_bar_only_for_slow_cards_on_request_or_a_terminal(monkeypatch, capsys, progress, shown):
    from placings_market import day

    priced = day.price_rows

    def slow(rows, options):      # a card that takes more than a second
        time.sleep(0.3)
        return priced(rows, options)

    monkeypatch.setattr(day, "price_rows", slow)
    pm.price_card(card_frame(races=4), workers=1, progress=progress)
    err = capsys.readouterr().err     # not a terminal: None means no bar
    assert ("4/4" in err) == shown, err
    capsys.readouterr()
    pm.price_card(card_frame(races=1), workers=1, progress=True)
    assert "1/1" not in capsys.readouterr().err      # under a second: no bar even when asked
