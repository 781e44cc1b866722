"""make demo: a race card's decimal odds to every market, with the pricing layer.

1. Margin: the bookmaker's overround comes off the odds by the power method
   (`remove_margin`: implied probabilities raised to the power that makes them sum to 1).
2. Markets: `price_race` on the example field, each runner with its own sd and loadings
   on two common factors ("going" and "pace"; demo/example_field.py): the locations mu
   are fitted to the fair win prices, then the place markets (first 2, first 3), the
   exacta and the trifecta come from the same fitted field.
3. Harville's model and the discounted Harville model price the same win prices, for
   comparison: second and third place, the likeliest exactas and trifectas.
4. Finishing places: the fitted field's chance of every runner in every place
   (`finishing_places`), drawn as a heat map PNG (with matplotlib).
5. Check: a Monte Carlo simulation of the fitted field; its win, top-3 and exacta
   frequencies against the prices, as the largest z-score (|frequency - price| over the
   simulation's standard error; beyond about 4.5 would be a fault).
Each step's time is listed at the end.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import placings_market as pm  # noqa: E402
from example_field import LOADINGS, NAMES, ODDS, SD  # noqa: E402
from exotics_vs_harville import finishing_chances, likeliest  # noqa: E402

# Largest |z| over every simulated price that the check accepts: 156 prices are compared
# (win, top 3, exacta), and a standard normal exceeds 4.5 in size with probability 7e-6.
Z_LIMIT = 4.5


class Steps:
    """Times each step; the list is printed at the end."""

    def __init__(self):
        self.times = []

    def __call__(self, label, fn, *args, **kwargs):
        start = time.perf_counter()
        result = fn(*args, **kwargs)
        self.times.append((label, time.perf_counter() - start))
        return result


def simulate(mu, sd, loadings, draws, seed=1, batch=100_000):
    """Frequencies of winning, of a top-3 finish and of each exacta in simulated races of
    the field (lowest performance wins)."""
    rng = np.random.default_rng(seed)
    n = len(mu)
    wins, top3, exacta = np.zeros(n), np.zeros(n), np.zeros(n * n)
    for done in range(0, draws, batch):
        b = min(batch, draws - done)
        perf = (mu + rng.standard_normal((b, loadings.shape[1])) @ loadings.T
                + sd * rng.standard_normal((b, n)))
        order = np.argsort(perf, axis=1)[:, :3]
        wins += np.bincount(order[:, 0], minlength=n)
        top3 += np.bincount(order.ravel(), minlength=n)
        exacta += np.bincount(order[:, 0] * n + order[:, 1], minlength=n * n)
    return wins / draws, top3 / draws, exacta.reshape(n, n) / draws


def largest_z(frequencies, prices, draws):
    """Largest |frequency - price| in units of the simulation's standard error."""
    z = [np.abs(f - p) / np.sqrt(np.maximum(p * (1 - p), 1e-12) / draws)
         for f, p in zip(frequencies, prices)]
    return float(max(x.max() for x in z))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("build", "demo", "place_heatmap.png"),
                        help="the heat map PNG")
    parser.add_argument("--draws", type=int, default=200_000, help="simulated races of the check")
    parser.add_argument("--nodes", type=int, help="Gauss-Hermite points per factor (default: "
                        "chosen by the layer for accuracy)")
    args = parser.parse_args(argv)

    step = Steps()
    n = len(ODDS)
    book = step("margin removed (remove_margin)", pm.remove_margin, ODDS, "power", runners=NAMES)
    fair = book.probabilities
    normal = step("calibration and markets (price_race)", pm.price_race, fair, sd=SD,
                  loadings=LOADINGS, exotics=("exacta", "trifecta"), nodes=args.nodes, runners=NAMES)
    races = {"normal": normal}
    races["harville"] = step("Harville (price_race)", pm.price_race, fair, model="harville",
                             exotics=("exacta", "trifecta"), runners=NAMES)
    races["discounted_harville"] = step("discounted Harville (price_race)", pm.price_race, fair,
                                        model="discounted_harville", exotics=("exacta", "trifecta"),
                                        runners=NAMES)
    fit = normal.calibration
    field = fit.field
    print(f"Race card: {n} runners, overround {book.margin:.1%} removed (power k = "
          f"{book.parameter:.4f})")
    print(f"Field: sd {SD.min():.2f} to {SD.max():.2f}, loadings on {field.factors} common factors "
          f"({field.nodes}**{field.factors} Gauss-Hermite nodes); mu fitted to the fair win prices "
          f"to {fit.residual:.0e} in {fit.iterations} Newton steps")

    chances = {model: finishing_chances(race) for model, race in races.items()}
    models = list(races)
    print(f"\n{'':<45}{'second place':^21}{'third place':^21}".rstrip())
    print(f"{'runner':<9}{'odds':>6}{'win':>8}{'mu':>8}{'top 2':>7}{'top 3':>7}"
          + "".join(f"{m:>7}" for m in ("normal", "Harv", "disc")) * 2)
    for i in range(n):
        print(f"{NAMES[i]:<9}{ODDS[i]:6.1f}{fair[i]:8.4f}{normal.mu[i]:8.3f}{normal.place[2][i]:7.3f}"
              f"{normal.place[3][i]:7.3f}" + "".join(f"{chances[m][i, 1]:7.3f}" for m in models)
              + "".join(f"{chances[m][i, 2]:7.3f}" for m in models))
    likeliest(races, "exacta", NAMES, 3)
    likeliest(races, "trifecta", NAMES, 3)

    places = step("finishing places (finishing_places)", field.finishing_places)
    try:
        import matplotlib.pyplot  # noqa: F401  (imported before the clock starts: seconds of it)
        from place_heatmap import draw
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        step("heat map PNG", draw, places, NAMES, args.out,
             title="Example field: finishing-place probabilities")
        print(f"\nfinishing-place heat map: {args.out}")
    except ImportError:
        print("\nmatplotlib is not installed: no heat map")

    simulated = step(f"simulation ({args.draws:,} races)", simulate, field.mu, field.sd,
                     field.loadings, args.draws)
    z = largest_z(simulated, (fair, normal.place[3], normal.exacta), args.draws)
    print(f"check by simulation of {args.draws:,} races: win within "
          f"{np.abs(simulated[0] - fair).max():.4f}, top 3 within "
          f"{np.abs(simulated[1] - normal.place[3]).max():.4f}, exacta within "
          f"{np.abs(simulated[2] - normal.exacta).max():.4f}; largest z-score {z:.1f} "
          f"({'consistent' if z < Z_LIMIT else 'NOT consistent'} with the prices)")

    print("\nstep timings:")
    for label, seconds in step.times:
        print(f"  {label:<40}{seconds * 1e3:9.1f} ms")
    return {"book": book, "races": races, "places": places, "simulated": simulated,
            "z": z, "out": args.out}


if __name__ == "__main__":
    main()
