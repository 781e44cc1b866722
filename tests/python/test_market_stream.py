# Exchange data into cards: stream recordings (written here by the library's own writer),
# market-book stand-ins, live repricing against cold fits, and placings-price --stream.

import bz2
import gzip
import json
import subprocess
import sys
import zlib
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import placings_market as pm
from placings_market import CardError, StreamWriter

from conftest import read_written_runners

OFF = pd.Timestamp("2026-06-01 15:30", tz="UTC")
T0 = OFF - pd.Timedelta(hours=1)


def ms(minutes):
    """Publish time `minutes` after T0."""
    return T0 + pd.Timedelta(minutes=minutes)


WIN_RUNNERS = [
    {"id": 11, "name": "Alpha", "adjustmentFactor": 40.0},
    {"id": 12, "name": "Bravo", "adjustmentFactor": 25.0},
    {"id": 13, "name": "Charlie", "adjustmentFactor": 15.0},
    {"id": 14, "name": "Delta", "adjustmentFactor": 12.0},
    {"id": 15, "name": "Echo", "adjustmentFactor": 8.0},
]


def write_race(writer, *, event="E1", win="1.10", place="1.20", venue="Ascot", off=OFF,
               reconcile=True, markets=("win", "place")):
    """A race whose offers are known by hand (see EXPECTED):

    win market (full-depth ladders, atb/atl): images, then deltas that add and remove prices;
    Echo is withdrawn (REMOVED, factor 8); Delta has only a lay offer, Charlie none at all but
    a last traded price. Place market (best-offer levels, batb/batl) paying 2.
    After the off, prices still move and must not count.
    """
    runners = [dict(r) for r in WIN_RUNNERS]
    if "win" in markets:
        writer.definition(ms(0), win, market_type="WIN", event_id=event, market_time=off,
                          venue=venue, runners=runners, image=True)
        writer.prices(ms(0), win, {11: {"atb": [[2.0, 10], [2.02, 5]], "atl": [[2.1, 7]], "ltp": 2.04},
                                   12: {"atb": [[4.0, 3]], "atl": [[4.4, 9], [4.5, 2]], "ltp": 4.2},
                                   13: {"ltp": 7.5},
                                   14: {"atl": [[11.0, 4]]},
                                   15: {"atb": [[9.0, 1]], "atl": [[10.0, 1]]}}, image=True)
        # Deltas: Alpha's best back goes (size 0) and a new one appears; Bravo's best lay goes.
        writer.prices(ms(10), win, {11: {"atb": [[2.02, 0], [2.04, 6]]}, 12: {"atl": [[4.4, 0]]}})
        runners_removed = [dict(r) for r in runners]
        runners_removed[4]["status"] = "REMOVED"
        writer.definition(ms(20), win, market_type="WIN", event_id=event, market_time=off,
                          venue=venue, runners=runners_removed)
    if "place" in markets:
        writer.definition(ms(1), place, market_type="PLACE", event_id=event, market_time=off,
                          venue=venue, number_of_winners=2, runners=runners, image=True)
        writer.prices(ms(1), place, {
            11: {"batb": [[0, 1.3, 5], [1, 1.28, 5]], "batl": [[0, 1.36, 5]], "ltp": 1.33},
            12: {"batb": [[0, 1.9, 5]], "batl": [[0, 2.0, 5]], "ltp": 1.95},
            13: {"batb": [[0, 2.9, 5]], "batl": [[0, 3.1, 5]], "ltp": 3.0},
            14: {"batb": [[0, 3.6, 5]], "batl": [[0, 4.0, 5]], "ltp": 3.8}}, image=True)
        # A delta: Bravo's level 0 back improves; Charlie's lay level is emptied, its next
        # level becomes the best.
        writer.prices(ms(11), place, {12: {"batb": [[0, 1.92, 8]]},
                                      13: {"batl": [[0, 3.1, 0], [1, 3.2, 4]]}})
    # The off: in play, starting prices reconciled (or not), then prices that must be ignored.
    for market_id, kind, winners, wanted in ((win, "WIN", 1, "win"), (place, "PLACE", 2, "place")):
        if wanted not in markets:
            continue
        done = [dict(r) for r in runners]
        done[4]["status"] = "REMOVED"
        if reconcile:
            for r, bsp in zip(done, ((2.0, 1.18), (4.0, 1.8), (6.0, 2.9), (12.0, 4.0), (None, None))):
                if bsp[0] is not None:
                    r["bsp"] = bsp[0] if kind == "WIN" else bsp[1]
        writer.definition(OFF, market_id, market_type=kind, event_id=event, market_time=off,
                          venue=venue, number_of_winners=winners, runners=done, in_play=True)
        writer.prices(OFF + pd.Timedelta(seconds=5), market_id,
                      {11: {"atb": [[1.5, 100]], "batb": [[0, 1.1, 100]], "ltp": 1.5}})


# Per runner (Alpha .. Echo): win back, lay, ltp, bsp; place back, lay, ltp, bsp.
EXPECTED = {
    "back": ([2.04, 4.0, None, None, 9.0], [1.3, 1.92, 2.9, 3.6, None]),
    "lay": ([2.1, 4.5, None, 11.0, 10.0], [1.36, 2.0, 3.2, 4.0, None]),
    "ltp": ([2.04, 4.2, 7.5, None, None], [1.33, 1.95, 3.0, 3.8, None]),
    "bsp": ([2.0, 4.0, 6.0, 12.0, None], [1.18, 1.8, 2.9, 4.0, None]),
    # mean of both sides; one side alone; last traded where neither.
    "mid": ([2.07, 4.25, 7.5, 11.0, 9.5], [1.33, 1.96, 3.05, 3.8, None]),
}


@pytest.fixture
def race_file(tmp_path):
    path = tmp_path / "race.jsonl"
    with StreamWriter(path) as writer:
        write_race(writer)
    return path


def column(frame, name):
    return [None if pd.isna(v) else float(v) for v in frame[name]]


@pytest.mark.parametrize("price", sorted(EXPECTED))
def test_stream_prices_as_of_the_off(race_file, price):
    card = pm.read_stream(race_file, price=price)
    frame = card.frame
    win, place = EXPECTED[price]
    assert list(frame.runner) == ["Alpha", "Bravo", "Charlie", "Delta", "Echo"]
    for got, want in zip(column(frame, "odds"), win):
        assert got == pytest.approx(want) if want is not None else got is None
    for got, want in zip(column(frame, "place_odds"), place):
        assert got == pytest.approx(want) if want is not None else got is None
    assert list(frame.race.unique()) == ["Ascot 15:30"]
    assert set(frame.places) == {2}


def test_stream_card_carries_the_offers_and_the_race(race_file):
    frame = pm.read_stream(race_file).frame
    assert list(frame.scratched) == [False, False, False, False, True]
    assert column(frame, "adjustment_factor") == [40.0, 25.0, 15.0, 12.0, 8.0]
    assert column(frame, "back") == [2.04, 4.0, None, None, 9.0]
    assert column(frame, "place_lay") == [1.36, 2.0, 3.2, 4.0, None]
    assert list(frame.selection_id) == [11, 12, 13, 14, 15]
    assert set(frame.win_market_id) == {"1.10"} and set(frame.place_market_id) == {"1.20"}
    assert set(frame.event_id) == {"E1"} and set(frame.venue) == {"Ascot"}
    assert set(frame.off) == {OFF}


def test_stream_at_a_moment(race_file):
    # Before the deltas at 10 and 11 minutes: Alpha's best back was 2.02, Bravo's place 1.9;
    # at 15 minutes, Echo still ran.
    early = pm.read_stream(race_file, price="back", at=ms(5)).frame
    assert column(early, "odds")[0] == 2.02 and column(early, "place_odds")[1] == 1.9
    later = pm.read_stream(race_file, price="back", at=(ms(15)).to_pydatetime()).frame
    assert column(later, "odds")[0] == 2.04 and not later.scratched.iloc[4]
    # In play the moved prices count when asked for (the best-offer levels where the stream
    # sends them as well as the full ladder).
    in_play = pm.read_stream(race_file, price="back", at=OFF + pd.Timedelta(seconds=10)).frame
    assert column(in_play, "odds")[0] == 1.1
    with pytest.raises(ValueError, match="at 'soon' is not a moment"):
        pm.read_stream(race_file, at="soon")


def test_stream_race_prices_and_refusals(tmp_path):
    # Two races: the first reconciled, the second not: with price="bsp" only the second is
    # refused, naming its market; with "mid" Charlie's race prices from his last traded price.
    path = tmp_path / "two.jsonl"
    with StreamWriter(path) as writer:
        write_race(writer)
        write_race(writer, event="E2", win="1.30", place="1.40", venue="York", reconcile=False)
    priced = pm.price_card(pm.read_stream(path, price="bsp"), exotics=(), workers=1)
    assert [str(f) for f in priced.failures] == [
        "race 'York 15:30': the win market 1.30 has no reconciled starting prices (price='bsp'); "
        "choose another price or a later moment"]
    runners = priced.runners
    assert list(runners.race.unique()) == ["Ascot 15:30"]
    assert np.isnan(runners.win.iloc[4])  # the non-runner
    assert runners.win.iloc[:4].sum() == pytest.approx(1.0, abs=1e-12)
    # Fitted to the place market: its fair book comes back.
    fair = pm.remove_place_margin([1.18, 1.8, 2.9, 4.0], 2).probabilities
    assert runners.place_2.iloc[:4].to_numpy() == pytest.approx(fair, abs=1e-10)
    # "back": Charlie and Delta have none, the race is refused naming the runner.
    refused = pm.price_card(pm.read_stream(path, price="back"), exotics=(), workers=1)
    assert len(refused.failures) == 2
    assert "runner 'Charlie': odds missing" in refused.failures[0].reason


def test_win_and_place_markets_in_one_file_or_two(tmp_path, race_file):
    win, place = tmp_path / "win.jsonl", tmp_path / "place.jsonl"
    with StreamWriter(win) as writer:
        write_race(writer, markets=("win",))
    with StreamWriter(place) as writer:
        write_race(writer, markets=("place",))
    one = pm.read_stream(race_file).frame
    pd.testing.assert_frame_equal(pm.read_stream([win, place]).frame, one)
    pd.testing.assert_frame_equal(pm.read_stream([place, win]).frame, one)
    alone = pm.read_stream(win).frame  # a win market alone: a race without a place market
    assert "place_odds" not in alone and alone.place_market_id.isna().all()


@pytest.mark.parametrize("suffix, opener", [(".gz", gzip.open), (".bz2", bz2.open)])
def test_compressed_recordings(tmp_path, race_file, suffix, opener):
    path = tmp_path / f"race.jsonl{suffix}"
    with StreamWriter(path) as writer:
        write_race(writer)
    with opener(path, "rt") as handle:
        assert handle.read() == race_file.read_text()
    pd.testing.assert_frame_equal(pm.read_stream(path).frame, pm.read_stream(race_file).frame)
    # A compressed recording cut off: read up to its last whole line.
    cut = tmp_path / f"cut.jsonl{suffix}"
    data = path.read_bytes()
    cut.write_bytes(data[:len(data) * 3 // 4])
    partial = (zlib.decompressobj(31).decompress(data[:len(data) * 3 // 4]) if suffix == ".gz"
               else bz2.BZ2Decompressor().decompress(data[:len(data) * 3 // 4]))
    whole = tmp_path / "whole.jsonl"
    whole.write_bytes(partial[:partial.rfind(b"\n") + 1])
    if b"WIN" in whole.read_bytes():
        pd.testing.assert_frame_equal(pm.read_stream(cut).frame, pm.read_stream(whole).frame)
    else:  # (a bz2 block is decompressed whole or not at all)
        with pytest.raises(CardError, match="holds no win market"):
            pm.read_stream(cut)
    with open(race_file, "rb") as handle:  # an open file works as well
        pd.testing.assert_frame_equal(pm.read_stream(handle).frame, pm.read_stream(race_file).frame)


def test_truncated_last_line_other_ops_and_bad_lines(tmp_path, race_file):
    text = race_file.read_text()
    cut = tmp_path / "cut.jsonl"
    # A recording cut off mid-line, with a heartbeat of another op at its start.
    cut.write_text('{"op":"connection","connectionId":"x"}\n' + text + text.splitlines()[3][:40])
    pd.testing.assert_frame_equal(pm.read_stream(cut).frame, pm.read_stream(race_file).frame)
    lines = text.splitlines()
    for number, bad in ((3, lines[2][:30]), (4, '[1, 2]'), (5, '{"op":"mcm","pt":1,"mc":[{"rc":[]}]}')):
        broken = tmp_path / f"bad{number}.jsonl"
        broken.write_text("\n".join(lines[:number - 1] + [bad] + lines[number - 1:]) + "\n")
        with pytest.raises(CardError, match=rf"stream file '.*bad{number}.jsonl', line {number}: not a"):
            pm.read_stream(broken)
    odd = tmp_path / "odd.jsonl"
    odd.write_text('{"op":"mcm","pt":1,"mc":[{"id":"1.5","marketDefinition":{"marketType":"WIN",'
                   '"numberOfWinners":"one","runners":[]}}]}\n')
    with pytest.raises(CardError, match="market 1.5: its definition cannot be read"):
        pm.read_stream(odd)
    with pytest.raises(CardError, match="no such file"):
        pm.read_stream(tmp_path / "missing.jsonl")
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    with pytest.raises(CardError, match="holds no win market"):
        pm.read_stream(empty)
    with pytest.raises(ValueError, match="unknown price 'best'"):
        pm.read_stream(race_file, price="best")
    with pytest.raises(TypeError, match="a path, an open file or a list of them, not int"):
        pm.read_stream(3)


def test_catalogue_names_the_runners(tmp_path, race_file):
    catalogue = tmp_path / "catalogue.json"
    catalogue.write_text(json.dumps([{"marketId": "1.10", "runners": [
        {"selectionId": 11, "runnerName": "Alpha Star"}, {"selectionId": 13, "runnerName": "Cee"}]}]))
    frame = pm.read_stream(race_file, catalogues=catalogue).frame
    assert list(frame.runner) == ["Alpha Star", "Bravo", "Cee", "Delta", "Echo"]
    bad = tmp_path / "bad.json"
    bad.write_text('{"runners": [{"selectionId": 1}]}')
    with pytest.raises(CardError, match="catalogue .*bad.json.*selectionId and runnerName"):
        pm.read_stream(race_file, catalogues=[bad])


def books_of_race(as_dicts=False):
    """Market books (stand-ins of the frameworks' objects) holding the race's offers at the off."""
    def item(price, size):
        return {"price": price, "size": size} if as_dicts else SimpleNamespace(price=price, size=size)

    def book(market_id, kind, winners, offers):
        definition = SimpleNamespace(
            market_type=kind, number_of_winners=winners, event_id="E1",
            market_time=OFF.tz_convert(None).to_pydatetime(), venue="Ascot",
            runners=[SimpleNamespace(selection_id=r["id"], name=r["name"],
                                     status="REMOVED" if r["id"] == 15 else "ACTIVE",
                                     adjustment_factor=r["adjustmentFactor"]) for r in WIN_RUNNERS])
        runners = []
        for sid, (backs, lays, ltp) in offers.items():
            ex = SimpleNamespace(available_to_back=[item(*b) for b in backs],
                                 available_to_lay=[item(*l) for l in lays])
            runners.append(SimpleNamespace(selection_id=sid, status="ACTIVE", last_price_traded=ltp,
                                           ex=ex, sp=SimpleNamespace(actual_sp=float("nan"))))
        return SimpleNamespace(market_id=market_id, market_definition=definition, runners=runners)

    win = book("1.10", "WIN", 1, {11: ([(2.04, 6), (2.0, 10)], [(2.1, 7)], 2.04),
                                  12: ([(4.0, 3)], [(4.5, 2)], 4.2), 13: ([], [], 7.5),
                                  14: ([], [(11.0, 4)], None), 15: ([(9.0, 1)], [(10.0, 1)], None)})
    place = book("1.20", "PLACE", 2, {11: ([(1.3, 5), (1.28, 5)], [(1.36, 5)], 1.33),
                                      12: ([(1.92, 8)], [(2.0, 5)], 1.95),
                                      13: ([(2.9, 5)], [(3.2, 4)], 3.0), 14: ([(3.6, 5)], [(4.0, 5)], 3.8)})
    return [win, place]


@pytest.mark.parametrize("price", ["mid", "back", "lay", "ltp"])
@pytest.mark.parametrize("as_dicts", [False, True])
def test_market_books_make_the_same_card_as_the_stream(race_file, price, as_dicts):
    from_books = pm.read_market_books(books_of_race(as_dicts), price=price).frame
    from_stream = pm.read_stream(race_file, price=price).frame
    pd.testing.assert_frame_equal(from_books, from_stream)


def test_market_books_refusals():
    books = books_of_race()
    card = pm.read_market_books(books, price="bsp")  # NaN starting prices: not reconciled
    assert "1.10 has no reconciled starting prices" in card.refused["Ascot 15:30"]
    with pytest.raises(CardError, match="needs market_id and market_definition"):
        pm.read_market_books([SimpleNamespace(market_id="1.1")])
    with pytest.raises(CardError, match="holds no win market"):
        pm.read_market_books(books[1:])
    with pytest.raises(TypeError, match="a market book or a list of them, not NoneType"):
        pm.read_market_books(None)
    books[0].runners[0].last_price_traded = "soon"
    with pytest.raises(CardError, match="market 1.10: not a market book of the usual shape"):
        pm.read_market_books(books)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("follow") / "race.jsonl"
    pm.write_race_recording(path, runners=7, hours=2, updates=150, place_winners=3, seed=4)
    return path


def test_follow_stream_warm_fits_equal_cold_fits(recording):
    updates = list(pm.follow_stream(recording, places=(2, 3)))
    priced = [u for u in updates if u.markets is not None]
    assert len(priced) > 100
    assert all(u.time < OFF for u in updates)  # stops at the off
    warm_steps = []
    # (At the first moment the markets' images arrive one by one: the later ones are taken.)
    for update in [u for u in priced if u.time > priced[0].time][::7]:
        # The cold fit: a card read afresh at that moment, priced from scratch.
        cold = pm.price_card(pm.read_stream(recording, at=update.time), exotics=(), workers=1).runners
        assert update.race == cold.race.iloc[0]
        markets = update.markets
        assert markets.win == pytest.approx(cold.win.to_numpy(), abs=1e-9, rel=0)
        for k in (2, 3):
            assert markets.place[k] == pytest.approx(cold[f"place_{k}"].to_numpy(), abs=1e-9, rel=0)
        warm_steps.append(markets.calibration.iterations)
    assert max(warm_steps[1:]) <= 2


def test_follow_stream_every_in_play_and_messages(recording):
    every = list(pm.follow_stream(recording, every=600.0))
    times = [u.time for u in every]
    assert all(b - a >= pd.Timedelta(seconds=600) for a, b in zip(times, times[1:]))
    # Decoded messages (as a live connection hands them) give the same updates.
    with open(recording) as handle:
        decoded = [json.loads(line) for line in handle]
    direct = [(u.time, u.race, u.reason) for u in pm.follow_stream(recording)]
    assert [(u.time, u.race, u.reason) for u in pm.follow_stream(iter(decoded))] == direct
    # In play the race goes on past the off (the settling definition moves the prices here:
    # the last ones then stand for all markets).
    assert len(list(pm.follow_stream(recording, in_play=True))) >= len(direct)
    with pytest.raises(ValueError, match="unknown margin method"):
        pm.follow_stream(recording, margin="none")
    for every in ("often", -1.0, float("nan")):
        with pytest.raises(ValueError, match="every must be a number of seconds from 0, got"):
            pm.follow_stream(recording, every=every)
    with pytest.raises(TypeError, match="a stream message is a dict"):
        list(pm.follow_stream([3]))
    with pytest.raises(TypeError, match="stream files or an iterable of messages, not int"):
        pm.follow_stream(3)
    with pytest.raises(ValueError, match="message 2: not a market change message"):
        list(pm.follow_stream([decoded[0], {"op": "mcm", "mc": [{"id": "1.9"}]}]))


@pytest.mark.parametrize("options", [
    dict(places=(2, 3), exotics=()),
    dict(places=(2,), exotics=("exacta", "trio"), sd=[0.8, 1.0, 1.2, 0.9, 1.1, 1.0]),
    dict(places=(3,), exotics=(), loadings=[[0.3], [0.2], [0.4], [0.1], [0.3], [0.2]], nodes=20),
    dict(places=(2,), exotics=("exacta",), model="discounted_harville", lam=0.8),
])
def test_reprice_equals_a_cold_fit(options):
    rng = np.random.default_rng(7)
    strength = rng.normal(0.0, 0.7, 6)
    first = np.exp(strength) / np.exp(strength).sum()
    moved = np.exp(strength + rng.normal(0.0, 0.02, 6))
    moved /= moved.sum()
    markets = pm.price_race(first, **options)
    again = pm.reprice(markets, moved)
    # The same options; the sds a normal field was fitted with are the markets' own.
    cold = pm.price_race(moved, **(options if "model" in options else {**options, "sd": markets.sd}))
    for name in ("win", "exacta", "quinella", "trifecta", "trio"):
        a, b = getattr(again, name), getattr(cold, name)
        assert (a is None) == (b is None)
        if a is not None:
            np.testing.assert_allclose(a, b, atol=1e-9, rtol=0)
    assert sorted(again.place) == sorted(cold.place)
    for k in cold.place:
        np.testing.assert_allclose(again.place[k], cold.place[k], atol=1e-9, rtol=0)


def test_reprice_joint_and_refusals():
    rng = np.random.default_rng(3)
    p = np.exp(rng.normal(0, 0.6, 7))
    p /= p.sum()
    from placings_market import harville

    q = harville.top_k(p, 3)
    markets = pm.price_race(p, place_probabilities={3: q}, exotics=())
    p2 = p * np.exp(rng.normal(0, 0.02, 7))
    p2 /= p2.sum()
    q2 = harville.top_k(p2, 3)
    again = pm.reprice(markets, p2, place_probabilities={3: q2})
    cold = pm.price_race(p2, place_probabilities={3: q2}, exotics=())
    np.testing.assert_allclose(again.place[2], cold.place[2], atol=1e-9, rtol=0)
    np.testing.assert_allclose(again.sd, cold.sd, atol=1e-8, rtol=0)
    assert again.calibration.iterations <= cold.calibration.iterations
    with pytest.raises(ValueError, match="they have 7, win has 6"):
        pm.reprice(markets, p2[:6] / p2[:6].sum())
    with pytest.raises(ValueError, match="start must be one location per runner \\(7\\), got shape \\(6,\\)"):
        pm.calibrate(p2, start=[0.0] * 6)


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "placings_market", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=300)


def test_command_line_prices_a_stream(tmp_path, race_file):
    other = tmp_path / "york.jsonl.gz"
    with StreamWriter(other) as writer:
        write_race(writer, event="E2", win="1.30", place="1.40", venue="York", reconcile=False)
    done = run_cli("--stream", str(race_file), str(other), "--price", "bsp", "--exotics", "exacta",
                   "--out", "out", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert "race York 15:30: NOT PRICED: the win market 1.30 has no reconciled" in done.stderr
    runners = read_written_runners(tmp_path / "out" / "runners.csv")
    expected = pm.price_card(pm.read_stream([race_file, other], price="bsp"), exotics=("exacta",),
                             workers=1).runners
    np.testing.assert_allclose(runners.win, expected.win, rtol=1e-15)
    assert list(runners.runner) == list(expected.runner)
    assert {"selection_id", "back", "place_lay", "adjustment_factor"} <= set(runners.columns)
    usage = run_cli("card.csv", "--stream", str(race_file), "--out", "o2", cwd=tmp_path)
    assert usage.returncode == 2 and "exactly one of them" in usage.stderr
    stray = run_cli("card.csv", "--price", "bsp", "--out", "o3", cwd=tmp_path)
    assert stray.returncode == 2 and "apply to --stream" in stray.stderr
    bad = run_cli("--stream", "nothing.jsonl", "--out", "o4", cwd=tmp_path)
    assert bad.returncode == 2 and "no such file" in bad.stderr
