"""Fit a field of normal performances to a race's win odds with the pricing layer.

The bookmaker's margin comes off the decimal odds first (`placings_market.remove_margin`,
by any of its methods); `placings_market.calibrate` then finds the locations mu of a field
whose runners perform mu_i + loadings_i . F + sd_i Z_i (lowest wins; F common standard
normal factors) so that its win probabilities equal those fair prices: damped Newton
(Levenberg-Marquardt) steps on the exact Jacobian of the lattice sums, to 1e-12 by
default, the mean of mu pinned at 0. The layer chooses the Gauss-Hermite rule over the factors and the
lattice from the field.

With --place K the card is instead a fair win and top-K market made by a hidden field
with an sd of its own per runner; the joint fit recovers mu and sd per runner from the
two markets (the geometric mean of sd pinned at 1).

Printed: the margin removed, each runner's odds, fair probability and fitted mu and sd,
the fit's largest residual, Newton steps and time, the rule and lattice the layer chose,
and the fitted field's win probabilities recomputed by the kernel on a lattice ten times
finer (`placings.win_probabilities_factor`), as a check that the fit is not an artefact
of its lattice.

    python examples/calibrate_field.py --entrants 16 --factors 1 --margin shin
    python examples/calibrate_field.py --entrants 10 --place 3
"""

import argparse
import time

import numpy as np

import placings
import placings_market as pm
from placings_market.field import NormalField

# What each margin method fits to make the fair probabilities sum to 1.
FITTED_CONSTANT = {"power": "exponent k", "shin": "insider share z", "odds_ratio": "odds ratio c"}


def synthetic_odds(n, seed=3):
    """n runners' decimal odds with about 18% overround, loaded a little on the outsiders."""
    rng = np.random.default_rng(seed)
    strength = np.sort(rng.gamma(1.2, 1.0, n))[::-1] + 0.05
    fair = strength / strength.sum()
    return 1.0 / (fair ** 0.95 * 1.18 / (fair ** 0.95).sum())


def synthetic_field(n, factors=1, seed=7):
    """Per-runner sds, and loadings (n, factors) on common factors (None without factors)."""
    rng = np.random.default_rng(seed)
    loadings = 0.3 * rng.standard_normal((n, factors))
    sd = rng.uniform(0.75, 1.1, n)
    return sd, (loadings if factors else None)


def hidden_market(n, k, loadings=None, seed=5):
    """Fair win and top-k probabilities of a hidden field: (win, top_k, mu, sd).

    Its locations have mean 0 and its sds geometric mean 1, the values a joint fit pins,
    so that the fit can recover them.
    """
    rng = np.random.default_rng(seed)
    mu = np.sort(rng.normal(0.0, 0.5, n))
    sd = np.exp(rng.normal(0.0, 0.25, n))
    mu, sd = mu - mu.mean(), sd / np.exp(np.log(sd).mean())
    race = pm.price_field(NormalField.build(mu, sd, loadings), places=(k,), exotics=())
    return race.win, race.place[k], mu, sd


def check_on_finer_lattice(field, refine=10):
    """Largest difference between the field's win probabilities and the kernel's on a
    lattice `refine` times finer over the same window."""
    grid = field.lattice()
    p, _ = field.win()
    fine, _ = placings.win_probabilities_factor(field.mu, field.loadings, field.sd ** 2,
                                                field.factor_nodes, field.factor_weights,
                                                refine * (grid.points - 1) + 1, grid.lo, grid.hi)
    return float(np.abs(fine - p).max()), refine * (grid.points - 1) + 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entrants", type=int, default=16, help="runners in the race")
    parser.add_argument("--factors", type=int, default=1, help="common factors (0 for none)")
    parser.add_argument("--margin", choices=pm.METHODS, default="power",
                        help="how the margin comes off the odds")
    parser.add_argument("--tol", type=float, default=1e-12, help="largest residual accepted")
    parser.add_argument("--place", type=int, metavar="K",
                        help="fit sd per runner too, to a fair top-K market (2 <= K < entrants)")
    args = parser.parse_args(argv)

    n = args.entrants
    sd, loadings = synthetic_field(n, args.factors)
    hidden = None
    if args.place is None:
        odds = synthetic_odds(n)
        book = pm.remove_margin(odds, args.margin)
        win, place = book.probabilities, None
        parameter = ("" if book.parameter is None
                     else f" ({FITTED_CONSTANT[args.margin]} {book.parameter:.6g})")
        print(f"{n} runners: margin {book.margin:.2%} removed by the {args.margin} method{parameter}")
    else:
        win, place, hidden_mu, hidden_sd = hidden_market(n, args.place, loadings)
        odds, book, sd, hidden = 1.0 / win, None, 1.0, (hidden_mu, hidden_sd)
        print(f"{n} runners: a fair win and top-{args.place} market of a hidden field; "
              f"mu and sd fitted jointly")

    start = time.perf_counter()
    fit = pm.calibrate(win, sd=sd, loadings=loadings, tol=args.tol,
                       place_probabilities=None if place is None else {args.place: place})
    seconds = time.perf_counter() - start
    field = fit.field
    grid = field.lattice()
    rule = (f"{field.factors} common factor{'s' if field.factors > 1 else ''}, a {field.nodes}-point "
            f"Gauss-Hermite rule per factor" if field.factors else "no common factor")
    print(f"fit: largest |model - market| {fit.residual:.1e} after {fit.iterations} Newton steps, "
          f"{seconds * 1e3:.1f} ms")
    print(f"field: {rule}; lattice of {grid.points} points on [{grid.lo:.2f}, {grid.hi:.2f}]\n")

    header = f"{'runner':>6}{'odds':>9}{'fair win':>10}{'mu':>9}{'sd':>7}"
    if place is not None:
        header += f"{f'top-{args.place}':>9}{'hidden mu':>11}{'hidden sd':>11}"
    print(header)
    for i in range(n):
        row = f"{i + 1:6d}{odds[i]:9.2f}{win[i]:10.5f}{fit.mu[i]:9.4f}{fit.sd[i]:7.3f}"
        if hidden is not None:
            row += f"{place[i]:9.4f}{hidden[0][i]:11.4f}{hidden[1][i]:11.4f}"
        print(row)

    finer, points = check_on_finer_lattice(field)
    print(f"\nthe fitted field's win probabilities on {points} lattice points "
          f"(win_probabilities_factor): within {finer:.1e} of the fit's own")
    if hidden is not None:
        print(f"recovered the hidden field: mu within {np.abs(fit.mu - hidden[0]).max():.1e}, "
              f"sd within {np.abs(fit.sd - hidden[1]).max():.1e}")
    return {"odds": odds, "book": book, "win": win, "place": place, "fit": fit,
            "hidden": hidden, "finer": finer, "seconds": seconds}


if __name__ == "__main__":
    main()
