"""The pricing layer's race: odds to every market (calibration, win, places 2 and 3, exacta,
quinella, trifecta, trio at the layer's accuracy) against the same markets estimated by a
1,000,000-draw Monte Carlo simulation of the same calibrated field in NumPy. One process
on one thread (PLACINGS_NUM_THREADS=1, one BLAS thread)."""

import os
import subprocess
import sys

import numpy as np

from common import machine_line

ODDS = [2.5, 4, 6, 8, 10, 15, 20, 30, 50, 100, 200, 1000]
# Loadings that differ between runners (a loading every runner shares moves no price).
LOADINGS = np.linspace(0.2, 0.6, 12)
DRAWS = 1_000_000

CODE = """
import numpy as np, placings_market as pm
from common import best_time, machine_line
from bench_market import ODDS, LOADINGS, simulate
win = pm.fair_probabilities(ODDS)
for name, loadings in (("no common factor", None), ("one common factor", LOADINGS)):
    race = pm.price_race(win, loadings=loadings)
    t_ours = best_time(lambda: pm.price_race(win, loadings=loadings), repeat=5, min_total=1.0)
    t_sim = best_time(lambda: simulate(race), repeat=1, min_total=0.0)
    sim = simulate(race)
    err = max(np.abs(sim[m] - getattr(race, m)).max() for m in ("exacta", "trifecta"))
    err = max(err, np.abs(sim["place3"] - race.place[3]).max())
    nodes = race.calibration.field.nodes if loadings is not None else 1
    print(f"{name:>18}: {len(win)} runners, {nodes} factor node(s): price_race {t_ours * 1e3:.2f} ms, "
          f"simulation of {len(sim['draws']):,} draws {t_sim * 1e3:.0f} ms, ratio {t_sim / t_ours:.0f}; "
          f"largest |simulation - ours| {err:.1e}")
"""


def simulate(race, draws=DRAWS, seed=0, batch=200_000):
    """Frequencies of the markets in draws of the fitted field, NumPy only."""
    rng = np.random.default_rng(seed)
    field = race.calibration.field
    n = field.n
    counts = {"place3": np.zeros(n), "exacta": np.zeros(n * n), "trifecta": np.zeros(n ** 3)}
    for start in range(0, draws, batch):
        b = min(batch, draws - start)
        perf = field.mu + field.sd * rng.standard_normal((b, n))
        if field.factors:
            perf += rng.standard_normal((b, field.factors)) @ field.loadings.T
        order = np.argsort(perf, axis=1)[:, :3]
        counts["place3"] += np.bincount(order.ravel(), minlength=n)
        counts["exacta"] += np.bincount(order[:, 0] * n + order[:, 1], minlength=n * n)
        counts["trifecta"] += np.bincount((order[:, 0] * n + order[:, 1]) * n + order[:, 2],
                                          minlength=n ** 3)
    out = {"draws": range(draws), "place3": counts["place3"] / draws,
           "exacta": counts["exacta"].reshape(n, n) / draws,
           "trifecta": counts["trifecta"].reshape(n, n, n) / draws}
    out["quinella"] = out["exacta"] + out["exacta"].T
    return out


def main():
    print(machine_line())
    env = dict(os.environ, PLACINGS_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    here = os.path.dirname(os.path.abspath(__file__))
    print("price_race, one thread, against a NumPy simulation of the same fitted field:")
    subprocess.run([sys.executable, "-c", CODE], env=env, cwd=here, check=True)


if __name__ == "__main__":
    main()
