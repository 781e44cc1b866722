"""Exotic prices of the normal field beside Harville's and the discounted Harville model.

One card of fair win probabilities (margin removed by the power method), priced by
`placings_market.price_race` under three models of the later places:

- "normal": runner i performs mu_i + loading_i F + Z_i (F one common standard normal
  factor, lowest wins), mu fitted to the win prices;
- "harville": each later place a fresh race among the runners left, in proportion to
  their win probabilities: exacta P(a, b) = p_a p_b / (1 - p_a);
- "discounted_harville" (Lo and Bacon-Shone): the later places in proportion to p**lam
  instead (lam 0.85 by default), which shortens the favourites' chances of the minor places.

All three reproduce the win prices; they part on second and third place and on the
exotics built from them. Printed: each runner's chance of finishing first, second and
third under each model, and the likeliest exactas and trifectas (by the normal model)
with their fair odds (1 / probability) under each.

    python examples/exotics_vs_harville.py --entrants 10 --loading 0.4 --lam 0.85
"""

import argparse

import numpy as np

import placings_market as pm
from calibrate_field import synthetic_odds

LABELS = {"normal": "normal", "harville": "Harville", "discounted_harville": "discounted"}


def price_models(win, loadings, lam=None):
    """The race priced by each model: {model: RaceMarkets} with exacta and trifecta."""
    exotics = ("exacta", "trifecta")
    return {"normal": pm.price_race(win, loadings=loadings, exotics=exotics),
            "harville": pm.price_race(win, model="harville", exotics=exotics),
            "discounted_harville": pm.price_race(win, model="discounted_harville", lam=lam,
                                                 exotics=exotics)}


def finishing_chances(race):
    """(n, 3): each runner's chance of finishing first, second and third, from the place
    markets (first k less first k - 1)."""
    return np.column_stack([race.win, race.place[2] - race.win, race.place[3] - race.place[2]])


def likeliest(races, market, names, rows):
    """The `rows` likeliest combinations of a market by the normal model, with fair odds."""
    tables = {model: getattr(race, market) for model, race in races.items()}
    cells = [np.unravel_index(flat, tables["normal"].shape)
             for flat in np.argsort(-tables["normal"], axis=None)[:rows]]
    selections = ["-".join(names[i] for i in cell) for cell in cells]
    width = max(len(s) for s in selections + ["selection"]) + 2
    print(f"\n{market}: the {rows} likeliest by the normal model, fair odds under each model")
    print(f"{'selection':<{width}}" + "".join(f"{LABELS[m]:>12}" for m in races))
    for cell, selection in zip(cells, selections):
        print(f"{selection:<{width}}" + "".join(f"{1 / tables[m][cell]:12.2f}" for m in races))

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entrants", type=int, default=10, help="runners in the race (at least 3)")
    parser.add_argument("--loading", type=float, default=0.4,
                        help="spread of the runners' loadings on the common factor")
    parser.add_argument("--lam", type=float, default=0.85, help="the discounted model's power")
    parser.add_argument("--top", type=int, default=5, help="rows of the exacta and trifecta lists")
    args = parser.parse_args(argv)

    n = args.entrants
    win = pm.fair_probabilities(synthetic_odds(n, seed=5), "power")
    loadings = np.random.default_rng(5).normal(0.0, args.loading, n)
    races = price_models(win, loadings, args.lam)
    chances = {model: finishing_chances(race) for model, race in races.items()}
    names = [f"#{i + 1}" for i in range(n)]

    fit = races["normal"].calibration
    print(f"{n} runners; the normal field has one common factor (loadings {loadings.min():+.2f} "
          f"to {loadings.max():+.2f}), mu fitted to the win prices to {fit.residual:.0e}; "
          f"discounted Harville with lam = {args.lam}\n")
    models = list(races)
    print(f"{'':<16}{'second place':^36}{'third place':^36}".rstrip())
    print(f"{'runner':<8}{'win':>8}" + "".join(f"{LABELS[m]:>12}" for m in models) * 2)
    for i in range(n):
        print(f"{names[i]:<8}{win[i]:8.4f}" + "".join(f"{chances[m][i, 1]:12.4f}" for m in models)
              + "".join(f"{chances[m][i, 2]:12.4f}" for m in models))

    likeliest(races, "exacta", names, args.top)
    likeliest(races, "trifecta", names, args.top)
    normal, harville = chances["normal"], chances["harville"]
    fav, outsider = int(np.argmax(win)), int(np.argmin(win))
    print(f"\nsecond place, normal over Harville: {normal[fav, 1] / harville[fav, 1]:.3f} for the "
          f"favourite {names[fav]}, {normal[outsider, 1] / harville[outsider, 1]:.3f} for the "
          f"outsider {names[outsider]}")
    return {"win": win, "loadings": loadings, "races": races, "chances": chances}


if __name__ == "__main__":
    main()
