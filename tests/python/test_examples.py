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
