"""From a race card's win odds to a priced field.

1. Margin: the bookmaker's overround is removed from the decimal odds by the power
   method (implied probabilities raised to the power that makes them sum to one).
2. Calibration: the locations mu of the factor field (lowest performance wins) are
   found so that its win probabilities equal those fair prices, to 1e-10.
3. Places: each entrant's chance of finishing in the first two and three places.
   `top_k` works on independent normals; the factor field is exactly that once its
   common factors are fixed, so the demo mixes `top_k` over the factor nodes with
   their weights. The place prices therefore come from the same calibrated field as
   the win prices (an independent-normal field calibrated on its own would ignore
   the correlation the factors bring).
4. Exotics: exacta and trifecta prices (`ordered_prefixes`) beside Harville's.
5. Heat map: the finishing-place distribution (mixed `rank_marginals`) as a PNG.
6. Check: a Monte Carlo simulation of the calibrated field's winners and top threes.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import placings  # noqa: E402
from calibrate_field import calibrate, fair_probabilities  # noqa: E402
from example_field import EXAMPLE_ODDS, example_field  # noqa: E402
from exotics_vs_harville import factor_prefixes, harville, place_probabilities  # noqa: E402
from place_heatmap import place_distribution, top_k_mixture  # noqa: E402


class Steps:
    """Times each step; the list is printed at the end."""

    def __init__(self):
        self.times = []

    def __call__(self, label, fn, *args, **kwargs):
        start = time.perf_counter()
        result = fn(*args, **kwargs)
        self.times.append((label, time.perf_counter() - start))
        return result


def simulate_places(mu, v, d, draws, seed=1):
    """Monte Carlo of the factor field: frequencies of 1st place and of a top-3 finish."""
    rng = np.random.default_rng(seed)
    n = len(mu)
    wins, top3 = np.zeros(n), np.zeros(n)
    for done in range(0, draws, 100_000):
        b = min(100_000, draws - done)
        perf = (mu + rng.standard_normal((b, v.shape[1])) @ v.T
                + np.sqrt(d) * rng.standard_normal((b, n)))
        order = np.argsort(perf, axis=1)
        wins += np.bincount(order[:, 0], minlength=n)
        top3 += np.bincount(order[:, :3].ravel(), minlength=n)
    return wins / draws, top3 / draws


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join("build", "demo", "place_heatmap.png"))
    parser.add_argument("--draws", type=int, default=1_000_000, help="Monte Carlo draws")
    parser.add_argument("--nodes", type=int, default=8, help="Gauss-Hermite nodes per factor")
    args = parser.parse_args(argv)

    step = Steps()
    names, _, v, d, f, w = example_field(args.nodes)
    odds = np.array(EXAMPLE_ODDS)
    n = len(odds)
    overround = (1.0 / odds).sum() - 1.0

    fair = step("margin removed (power)", fair_probabilities, odds, "power")
    print(f"Race card: {n} entrants, {v.shape[1]} common factors, {len(w)} factor nodes, "
          f"overround {overround:.1%}\nCalibration (lowest performance wins):")
    mu, history = step("calibration", calibrate, fair, v, d, f, w, tol=1e-10)
    top2 = step("top-2 (top_k over nodes)", top_k_mixture, mu, v, d, f, w, 2)
    top3 = step("top-3 (top_k over nodes)", top_k_mixture, mu, v, d, f, w, 3)
    exacta = step("exacta (ordered_prefixes)", factor_prefixes, mu, v, d, f, w, 2)
    trifecta = step("trifecta (ordered_prefixes)", factor_prefixes, mu, v, d, f, w, 3)
    exacta_h, trifecta_h = step("Harville exacta and trifecta",
                                lambda: (harville(fair, 2), harville(fair, 3)))
    places = place_probabilities(trifecta, n)
    places_h = place_probabilities(trifecta_h, n)

    print(f"\n{'entrant':<9}{'odds':>6}{'win':>7}{'mu':>8}{'top 2':>7}{'top 3':>7}"
          f"{'2nd':>7}{'Harv':>6}{'3rd':>7}{'Harv':>6}")
    for i in range(n):
        print(f"{names[i]:<9}{odds[i]:6.1f}{fair[i]:7.3f}{mu[i]:8.3f}{top2[i]:7.3f}{top3[i]:7.3f}"
              f"{places[i, 1]:7.3f}{places_h[i, 1]:6.3f}{places[i, 2]:7.3f}{places_h[i, 2]:6.3f}")

    def likeliest(table, table_h, k, label, rows=3):
        for flat in np.argsort(-table)[:rows]:
            order = np.unravel_index(flat, (n,) * k)
            print(f"{label:<9}{'-'.join(names[a] for a in order):<26}fair odds {1 / table[flat]:7.2f}"
                  f"  Harville {1 / table_h[flat]:7.2f}")

    print()
    likeliest(exacta, exacta_h, 2, "exacta")
    likeliest(trifecta, trifecta_h, 3, "trifecta")

    try:
        from place_heatmap import draw
        heat = step("finishing places (rank_marginals)", place_distribution, mu, v, d, f, w)
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        step("heat map PNG", draw, heat, names, args.out,
             title="Example field: finishing-place probabilities")
        print(f"\nfinishing-place heat map: {args.out}")
    except ImportError:
        print("\nmatplotlib is not installed: no heat map")

    sim_win, sim_top3 = step(f"simulation ({args.draws:,} draws)", simulate_places,
                             mu, v, d, args.draws)
    se = np.sqrt(sim_top3 * (1 - sim_top3) / args.draws)
    print(f"check by simulation: win within {np.abs(sim_win - fair).max():.4f}, "
          f"top 3 within {np.abs(sim_top3 - top3).max():.4f} "
          f"(largest top-3 z-score {np.abs((sim_top3 - top3) / se).max():.1f})")

    print("\nstep timings:")
    for label, seconds in step.times:
        print(f"  {label:<36}{seconds * 1e3:9.1f} ms")
    return {"odds": odds, "fair": fair, "mu": mu, "top2": top2, "top3": top3,
            "exacta": exacta, "trifecta": trifecta, "field": (v, d, f, w), "out": args.out}


if __name__ == "__main__":
    main()
