"""The examples, the demo and the README's code: each run with small sizes, and their
numbers checked against independent computations (brute force, Monte Carlo, a fresh
forward pass)."""

import itertools
import json
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import placings
from references import factor_sampler, finishing_orders

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "demo"))

import calibrate_field  # noqa: E402
import exotics_vs_harville  # noqa: E402
import place_heatmap  # noqa: E402


def small_field(n=5, q=1, nodes=8, seed=4):
    rng = np.random.default_rng(seed)
    mu = rng.normal(0.0, 0.5, n)
    v, d, f, w = calibrate_field.factor_field(n, q, nodes, seed=seed)
    return mu, v, d, f, w


@pytest.mark.parametrize("n, q, nodes, margin", [(16, 1, 16, "power"),
                                                 (9, 2, 6, "proportional")])
def test_calibration_reproduces_the_targets(n, q, nodes, margin):
    odds = calibrate_field.market(n, seed=n)
    target = calibrate_field.fair_probabilities(odds, margin)
    v, d, f, w = calibrate_field.factor_field(n, q, nodes)
    mu, history = calibrate_field.calibrate(target, v, d, f, w, tol=1e-10, log=None)
    p, _, _ = placings.forward_and_slopes(mu, v, d, f, w)
    assert np.abs(p - target).max() <= 1e-10
    assert abs(mu.mean()) < 1e-12  # the pinned degree of freedom
    assert len(history) <= 10
    # Better-priced entrants sit further forward (the lowest performance wins).
    order = np.argsort(-target)
    assert np.corrcoef(np.arange(n), mu[order])[0, 1] > 0.5


def test_margin_removal():
    odds = np.array([2.5, 3.2, 6.0, 11.0, 26.0])
    implied = 1 / odds
    proportional = calibrate_field.fair_probabilities(odds, "proportional")
    np.testing.assert_allclose(proportional, implied / implied.sum(), rtol=1e-15)
    # Power method: the exponent by bisection, independently of the example's Newton.
    lo, hi = 1.0, 3.0
    for _ in range(200):
        c = 0.5 * (lo + hi)
        lo, hi = (c, hi) if (implied ** c).sum() > 1 else (lo, c)
    np.testing.assert_allclose(calibrate_field.fair_probabilities(odds, "power"),
                               implied ** c, rtol=1e-12)
    with pytest.raises(ValueError):
        calibrate_field.fair_probabilities(odds, "shin")


def test_calibration_example_runs(capsys):
    out = calibrate_field.main(["--entrants", "8", "--nodes", "6"])
    assert out["residual"] <= 1e-10
    assert "Newton" in capsys.readouterr().out


# --- exotics beside Harville -----------------------------------------------------------

def plackett_luce_prefixes(p, k):
    """Harville by brute force: sum the full-order probabilities of the exponential race."""
    n = len(p)
    table = np.zeros((n,) * k)
    for order in itertools.permutations(range(n)):
        prob = 1.0
        for j, a in enumerate(order):
            prob *= p[a] / sum(p[b] for b in order[j:])
        table[order[:k]] += prob
    return table.ravel()


def test_harville_matches_brute_force():
    p = np.array([0.35, 0.25, 0.2, 0.12, 0.05, 0.03])
    for k in (1, 2, 3):
        np.testing.assert_allclose(exotics_vs_harville.harville(p, k),
                                   plackett_luce_prefixes(p, k), rtol=1e-12, atol=1e-15)


def test_exotics_example_against_place_distribution_and_simulation(capsys):
    out = exotics_vs_harville.main(["--entrants", "6", "--nodes", "10", "--top", "2"])
    assert "trifecta" in capsys.readouterr().out
    mu, v, d, f, w = out["field"]
    n = len(mu)
    # The places from the trifecta table against the mixed rank marginals (another kernel).
    places = place_heatmap.place_distribution(mu, v, d, f, w)
    np.testing.assert_allclose(out["places"], places[:, :3], atol=1e-7)
    np.testing.assert_allclose(out["places"][:, 0], out["p_win"], atol=1e-6)
    # Exacta frequencies in a simulation of the field.
    draws = 200_000
    order = finishing_orders(factor_sampler(mu, v, d), draws, seed=0, places=2)
    freq = np.bincount(order[:, 0] * n + order[:, 1], minlength=n * n) / draws
    se = np.sqrt(out["exacta"] * (1 - out["exacta"]) / draws) + 1e-12
    assert np.abs((freq - out["exacta"]) / se).max() < 5


# --- finishing places and the heat map -------------------------------------------------

def test_place_distribution_against_simulation_and_top_k():
    mu, v, d, f, w = small_field(n=6, q=2, nodes=6)
    places = place_heatmap.place_distribution(mu, v, d, f, w)
    np.testing.assert_allclose(places.sum(axis=1), 1, atol=1e-9)
    np.testing.assert_allclose(places.sum(axis=0), 1, atol=1e-9)
    p, _, _ = placings.forward_and_slopes(mu, v, d, f, w)
    np.testing.assert_allclose(places[:, 0], p, atol=1e-6)
    for k in (2, 3):
        np.testing.assert_allclose(place_heatmap.top_k_mixture(mu, v, d, f, w, k),
                                   places[:, :k].sum(axis=1), atol=1e-9)
    # The mixture over factor nodes is the factor field's place distribution; a
    # Gauss-Hermite rule of 6 nodes per factor leaves errors well below the noise here.
    draws = 200_000
    order = finishing_orders(factor_sampler(mu, v, d), draws, seed=0, places=len(mu))
    n = len(mu)
    freq = np.zeros((n, n))
    for place in range(n):
        freq[:, place] = np.bincount(order[:, place], minlength=n) / draws
    se = np.sqrt(places * (1 - places) / draws)
    assert np.abs((freq - places) / se).max() < 5


def test_heat_map_png(tmp_path, capsys):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed in this environment")
    path = tmp_path / "places.png"
    out = place_heatmap.main(["--entrants", "5", "--nodes", "6", "--out", str(path)])
    with open(path, "rb") as png:
        header = png.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
    assert width > 200 and height > 200
    np.testing.assert_allclose(out["places"].sum(axis=0), 1, atol=1e-9)
    assert "heat map" in capsys.readouterr().out


# --- the demo ------------------------------------------------------------------------------

def test_demo(tmp_path, capsys):
    import demo

    path = tmp_path / "demo.png"
    out = demo.main(["--draws", "20000", "--nodes", "4", "--out", str(path)])
    text = capsys.readouterr().out
    v, d, f, w = out["field"]
    p, _, _ = placings.forward_and_slopes(out["mu"], v, d, f, w)
    assert np.abs(p - out["fair"]).max() <= 1e-10
    implied = 1 / out["odds"]
    # Power method: log fair - c log implied is the same for every entrant.
    c = np.polyfit(np.log(implied), np.log(out["fair"]), 1)[0]
    np.testing.assert_allclose(np.log(out["fair"]) - c * np.log(implied),
                               np.log(out["fair"][0]) - c * np.log(implied[0]), atol=1e-12)
    assert c > 1
    # Top 3 = top 2 + third place from the trifecta table (two different kernels).
    n = len(p)
    third = out["trifecta"].reshape(n, n, n).sum(axis=(0, 1))
    np.testing.assert_allclose(out["top3"], out["top2"] + third, atol=1e-7)
    assert "step timings" in text and "calibration" in text
    try:
        import matplotlib  # noqa: F401
        assert path.exists()
    except ImportError:
        assert "no heat map" in text


# --- Dask: a day of races on a small local cluster ------------------------------------------

def test_race_day_on_a_local_cluster(tmp_path):
    pytest.importorskip("distributed", reason="dask.distributed is not installed in this environment")
    if os.environ.get("PLACINGS_SIMD"):
        pytest.skip("the cluster run starts worker processes for seconds and is checked once, "
                    "on the default instruction set")
    import race_day_dask

    races = 4
    saved = tmp_path / "prices.json"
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

    prices = json.loads(saved.read_text())
    card = race_day_dask.race_card(races)
    assert [r["race"] for r in prices] == list(range(races))
    for race, result in zip(card, prices):
        np.testing.assert_array_equal(race["odds"], result["odds"])
        fair = calibrate_field.fair_probabilities(race["odds"])
        n = len(fair)
        v, d, f, w = calibrate_field.factor_field(n, 1, 12, seed=race["seed"])
        p, _, _ = placings.forward_and_slopes(np.array(result["mu"]), v, d, f, w)
        assert np.abs(p - fair).max() <= 1e-10
        np.testing.assert_allclose(np.sum(result["top3"]), 3, atol=1e-6)


# --- the README's code ---------------------------------------------------------------------

def readme_blocks():
    with open(os.path.join(ROOT, "README.md")) as readme:
        return re.findall(r"```python\n(.*?)```", readme.read(), flags=re.S)


@pytest.mark.parametrize("index", range(len(readme_blocks())))
def test_readme_code_runs(index):
    exec(compile(readme_blocks()[index], f"README.md block {index}", "exec"), {})
