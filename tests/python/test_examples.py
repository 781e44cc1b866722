"""The examples, the demo and the README's code: each run with small sizes, and their
numbers checked against independent computations (a quadrature of the fitted field,
Harville's rule summed over every finishing order, sums every table must meet, a fresh
pass of the kernels)."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import placings
import placings_market as pm

import market_reference
from conftest import read_written_runners

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "demo"))

import calibrate_field  # noqa: E402
import exchange_place_models  # noqa: E402
import exchange_place_price  # noqa: E402
import exotics_vs_harville  # noqa: E402
import place_heatmap  # noqa: E402


def has_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def assert_png(path, min_side=200):
    with open(path, "rb") as png:
        header = png.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
    assert width > min_side and height > min_side


# --- calibration ------------------------------------------------------------------------

@pytest.mark.parametrize("args", [
    ["--entrants", "8", "--factors", "1", "--margin", "power"],
    ["--entrants", "7", "--factors", "0", "--margin", "shin", "--tol", "1e-13"],
    ["--entrants", "6", "--factors", "1", "--place", "3"],
])
def test_calibration_example_fits_the_card(args, capsys):
    out = calibrate_field.main(args)
    assert "Newton steps" in capsys.readouterr().out
    fit, win, place = out["fit"], out["win"], out["place"]
    tol = float(args[args.index("--tol") + 1]) if "--tol" in args else 1e-12
    assert fit.residual <= tol and abs(fit.mu.mean()) < 1e-12
    # The fitted field against a quadrature of its own (no lattice, a finer factor rule).
    k = int(args[args.index("--place") + 1]) if "--place" in args else None
    loadings = None if fit.field.factors == 0 else fit.field.loadings
    ref_win, ref_top, _, _ = market_reference.markets(fit.mu, fit.sd, loadings, ks=(k,) if k else (),
                                                      nodes=40, trifecta=False)
    np.testing.assert_allclose(ref_win, win, atol=1e-10, rtol=0)
    assert out["finer"] < 1e-13
    if k:
        np.testing.assert_allclose(ref_top[k], place, atol=1e-10, rtol=0)
        hidden_mu, hidden_sd = out["hidden"]
        np.testing.assert_allclose(fit.mu, hidden_mu, atol=1e-9)
        np.testing.assert_allclose(fit.sd, hidden_sd, atol=1e-9)
    else:
        # The margin the book reports is the card's overround.
        assert out["book"].margin == pytest.approx((1 / out["odds"]).sum() - 1, abs=1e-15)


# --- exotics beside Harville ---------------------------------------------------------------

def test_exotics_example_against_every_finishing_order_and_a_quadrature(capsys):
    lam = 0.8
    out = exotics_vs_harville.main(["--entrants", "6", "--lam", str(lam), "--top", "2"])
    assert "trifecta" in capsys.readouterr().out
    win, chances = out["win"], out["chances"]
    n = len(win)
    # Harville's models: first, second and third place summed over all 720 orders.
    for model, discount in (("harville", 1.0), ("discounted_harville", lam)):
        places = np.zeros((n, 3))
        for order, prob in market_reference.harville_orders(win, discount):
            places[order[:3], range(3)] += prob
        np.testing.assert_allclose(chances[model], places, atol=1e-13, rtol=0)
    # The normal field: second place as the exacta's column sums, third from the top-3 and
    # top-2 markets, all by quadrature of the fitted field.
    race = out["races"]["normal"]
    ref_win, top, exacta, _ = market_reference.markets(race.mu, race.sd, out["loadings"],
                                                       ks=(2, 3), nodes=40, trifecta=False)
    expected = np.column_stack([ref_win, exacta.sum(axis=0), top[3] - top[2]])
    np.testing.assert_allclose(chances["normal"], expected, atol=1e-9, rtol=0)
    np.testing.assert_allclose(ref_win, win, atol=1e-10, rtol=0)


# --- finishing places and the heat map -------------------------------------------------

def test_heat_map_example(tmp_path, capsys):
    path = tmp_path / "places.png"
    out = place_heatmap.main(["--entrants", "5", "--out", str(path)])
    text = capsys.readouterr().out
    places = out["places"]
    # Every runner finishes somewhere, every place is taken once, and the first place is
    # the win market the field was fitted to.
    np.testing.assert_allclose(places.sum(axis=1), 1, atol=1e-12)
    np.testing.assert_allclose(places.sum(axis=0), 1, atol=1e-12)
    np.testing.assert_allclose(places[:, 0], out["win"], atol=1e-12)
    assert places.min() >= 0
    if has_matplotlib():
        assert_png(path)
    else:
        assert "matplotlib is not installed" in text


# --- exchange data: a recorded race's place market, and a runner followed along a stream ---

def test_place_models_example_against_the_written_offers_and_independent_sums(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    k = 2
    out = exchange_place_models.main(["--runners", "6", "--places", str(k), "--commission", "0.05"])
    assert "mean absolute difference from the place market" in capsys.readouterr().out
    frame, normal, harville = out["card"].frame, out["normal"], out["harville"]
    # The card holds the best offers the writer put last before the off, and their mid.
    for column, offers in (("back", out["win_offers"]), ("place_lay", out["place_offers"])):
        side = "batb" if column.endswith("back") else "batl"
        np.testing.assert_array_equal(frame[column].astype(float), [o[side][0][1] for o in offers])
    np.testing.assert_allclose(frame.odds.astype(float), 0.5 * (frame.back + frame.lay), rtol=1e-15)
    # The normal field is fitted to the win market alone: its places by quadrature of that field.
    fair = pm.remove_margin(frame.odds).probabilities
    np.testing.assert_allclose(normal.win, fair, atol=1e-10)
    _, top, _, _ = market_reference.markets(normal.mu, normal.sd, ks=(k,), trifecta=False)
    np.testing.assert_allclose(normal[f"place_{k}"], top[k], atol=1e-9)
    # Harville's top-k summed over all 720 finishing orders.
    place = np.zeros(len(fair))
    for order, prob in market_reference.harville_orders(fair):
        place[list(order[:k])] += prob
    np.testing.assert_allclose(harville[f"place_{k}"], place, atol=1e-13)
    # The value of each place offer, worked from its definition.
    p, back, lay = top[k], frame.place_back.astype(float), frame.place_lay.astype(float)
    np.testing.assert_allclose(normal.ev_place_back, p * (back - 1) * 0.95 - (1 - p), atol=1e-9)
    np.testing.assert_allclose(normal.ev_place_lay, (1 - p) * 0.95 - p * (lay - 1), atol=1e-9)
    market = out["market"]
    assert market.sum() == pytest.approx(k, abs=1e-12)
    assert out["mad"]["Harville"] == pytest.approx(np.abs(place - market).mean(), abs=1e-12)
    if has_matplotlib():
        assert_png(tmp_path / "place_models.png")


def test_place_price_example_follows_the_stream_as_cold_fits_would(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    k = 3
    out = exchange_place_price.main(["--runners", "6", "--hours", "0.5", "--runner", "Runner 2"])
    assert "updates of the win market" in capsys.readouterr().out
    frame, files = out["frame"], out["files"]
    assert len(frame) >= 20
    # At a few moments: a cold fit to the win market as it stood then, and the place offers
    # of the place file (read on its own) at that moment.
    for when in frame.index[[0, len(frame) // 2, -1]]:
        win_card = pm.read_stream(files[0], at=when)
        cold = pm.price_card(win_card, places=(k,), exotics=(), workers=1).runners.set_index("runner")
        assert frame.fair[when] == pytest.approx(1 / cold.loc["Runner 2", f"place_{k}"], rel=1e-9)
        both = pm.read_stream(files, at=when).frame.set_index("runner")
        assert frame.back[when] == float(both.place_back["Runner 2"])
        assert frame.lay[when] == float(both.place_lay["Runner 2"])
        assert frame.back[when] < frame.lay[when]
    # Fitted to both markets, the place price is the place market's own, margin removed.
    last = pm.read_stream(files).frame
    fair_place = pm.remove_place_margin(last.place_odds, k).probabilities
    assert frame.joint.iloc[-1] == pytest.approx(1 / fair_place[1], rel=1e-8)
    chance = 1 / frame.fair
    np.testing.assert_allclose(frame.ev_back, chance * (frame.back - 1) - (1 - chance), atol=1e-12)
    if has_matplotlib():
        assert_png(tmp_path / "place_price.png")


def test_exchange_page_code_runs(tmp_path, monkeypatch):
    with open(os.path.join(ROOT, "docs", "exchange.md")) as page:
        blocks = re.findall(r"```python\n(.*?)```", page.read(), flags=re.S)
    assert len(blocks) >= 4
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for index, block in enumerate(blocks):
        exec(compile(block, f"docs/exchange.md block {index}", "exec"), namespace)
    valued = namespace["valued"].runners
    assert {"ev_back", "ev_lay", "ev_place_back", "ev_place_lay"} <= set(valued.columns)


# --- the demo ------------------------------------------------------------------------------

def test_demo(tmp_path, capsys):
    import demo

    path = tmp_path / "demo.png"
    nodes = 6
    out = demo.main(["--draws", "20000", "--nodes", str(nodes), "--out", str(path)])
    text = capsys.readouterr().out
    book, normal = out["book"], out["races"]["normal"]
    # Power method: log fair - k log implied is the same for every runner, with k > 1.
    implied, fair = 1 / np.array(demo.ODDS), book.probabilities
    k = np.polyfit(np.log(implied), np.log(fair), 1)[0]
    np.testing.assert_allclose(np.log(fair) - k * np.log(implied),
                               np.log(fair[0]) - k * np.log(implied[0]), atol=1e-12)
    assert k > 1
    # The fitted field's markets by quadrature on the same factor rule.
    ref_win, top, exacta, _ = market_reference.markets(normal.mu, normal.sd, demo.LOADINGS,
                                                       ks=(2, 3), nodes=nodes, trifecta=False)
    np.testing.assert_allclose(ref_win, fair, atol=1e-10, rtol=0)
    for k in (2, 3):
        np.testing.assert_allclose(normal.place[k], top[k], atol=1e-9, rtol=0)
    np.testing.assert_allclose(normal.exacta, exacta, atol=1e-9, rtol=0)
    np.testing.assert_allclose(out["places"].sum(axis=0), 1, atol=1e-12)
    np.testing.assert_allclose(out["places"][:, :3].sum(axis=1), top[3], atol=1e-9)
    assert out["z"] < demo.Z_LIMIT and "consistent with the prices" in text
    assert "step timings" in text and "price_race" in text
    assert path.exists() == has_matplotlib()


# --- Dask: a day of races on a small local cluster ------------------------------------------

def test_race_day_on_a_local_cluster(tmp_path):
    pytest.importorskip("distributed", reason="dask.distributed is not installed in this environment")
    if os.environ.get("PLACINGS_SIMD"):
        pytest.skip("the cluster run starts worker processes for seconds and is checked once, "
                    "on the default instruction set")
    pytest.importorskip("pandas")
    from synthetic_card import synthetic_card

    races = 4
    saved = tmp_path / "prices"
    cmd = [sys.executable, os.path.join(ROOT, "examples", "race_day_dask.py"), "--races", str(races),
           "--workers", "1", "--no-progress", "--save", str(saved)]
    # A session of its own: afterwards no process may be left in its group.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("the race-day example did not finish in 120 s")
    assert proc.returncode == 0, stderr
    assert f"{races} races" in stdout
    deadline = time.monotonic() + 10
    while True:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break  # nothing left behind
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            pytest.fail("worker processes outlived the example")
        time.sleep(0.1)

    # The saved prices are those of the same card priced in this process.
    alone = pm.price_card(synthetic_card(races), workers=1)
    runners = read_written_runners(saved / "runners.csv")
    assert list(runners.race.unique()) == [f"R{r + 1}" for r in range(races)]
    np.testing.assert_allclose(runners.win, alone.runners.win, rtol=1e-15, atol=0)
    np.testing.assert_allclose(runners.place_3, alone.runners.place_3, rtol=1e-15, atol=0)
    for race, group in runners.groupby("race"):
        p, _ = placings.win_probabilities_factor(group.mu.to_numpy(), np.zeros((len(group), 0)),
                                                 np.ones(len(group)), np.zeros((1, 0)), np.ones(1))
        np.testing.assert_allclose(p, group.win, atol=1e-12)


# --- the README's code ---------------------------------------------------------------------

def readme_blocks():
    with open(os.path.join(ROOT, "README.md")) as readme:
        return re.findall(r"```python\n(.*?)```", readme.read(), flags=re.S)


@pytest.mark.parametrize("index", range(len(readme_blocks())))
def test_readme_code_runs(index):
    exec(compile(readme_blocks()[index], f"README.md block {index}", "exec"), {})
