"""The finishing-place table of a field fitted to win odds, drawn as a heat map.

The card's margin comes off by the power method; `placings_market.calibrate` fits the
locations of a field with an sd per runner and one common factor to the fair prices, and
the fitted field's `finishing_places()` gives every runner's chance of every place 1..n:
at each Gauss-Hermite node of the factor the runners are independent normals, whose place
table the kernel `rank_marginals` computes; the layer mixes the nodes by their weights on
one lattice. Row i is runner i's distribution over the places, column r the distribution
of who finishes r-th: every row and every column sums to 1, and column 1 is the win
market the field was fitted to.

Printed: how closely the rows, the columns and column 1 meet those sums and prices, and
each runner's likeliest and expected place. The picture needs matplotlib.

    python examples/place_heatmap.py --entrants 12 --out places.png
"""

import argparse

import numpy as np

import placings_market as pm
from calibrate_field import synthetic_field, synthetic_odds


def draw(places, names, path, title="Finishing-place probabilities"):
    """The (n, n) place table as a heat map PNG: runners down, places across."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = len(names)
    fig, ax = plt.subplots(figsize=(1.0 + 0.55 * n, 0.9 + 0.45 * n), dpi=110)
    image = ax.imshow(places, cmap="viridis", vmin=0.0, aspect="auto")
    ax.set_xticks(range(n), [str(m + 1) for m in range(n)])
    ax.set_yticks(range(n), names)
    ax.set_xlabel("place")
    ax.set_ylabel("runner")
    ax.set_title(title)
    if n <= 16:
        top = places.max()
        for i in range(n):
            for m in range(n):
                ax.text(m, i, f"{100 * places[i, m]:.0f}", ha="center", va="center",
                        fontsize=7, color="black" if places[i, m] > 0.6 * top else "white")
    fig.colorbar(image, ax=ax, label="probability (cells in per cent)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entrants", type=int, default=12, help="runners in the race")
    parser.add_argument("--out", default="place_heatmap.png", help="the PNG to write")
    args = parser.parse_args(argv)

    n = args.entrants
    win = pm.fair_probabilities(synthetic_odds(n, seed=11), "power")
    sd, loadings = synthetic_field(n, 1, seed=11)
    fit = pm.calibrate(win, sd=sd, loadings=loadings)
    places = fit.field.finishing_places()
    names = [f"#{i + 1}" for i in range(n)]
    try:
        draw(places, names, args.out)
        print(f"{n} runners, one common factor: heat map in {args.out}")
    except ImportError:
        print(f"{n} runners, one common factor: matplotlib is not installed, no heat map")
    print(f"rows sum to 1 within {np.abs(places.sum(axis=1) - 1).max():.1e}, columns within "
          f"{np.abs(places.sum(axis=0) - 1).max():.1e}; place 1 is the fitted win market within "
          f"{np.abs(places[:, 0] - win).max():.1e}")
    expected = places @ np.arange(1, n + 1)
    print(f"{'runner':<8}{'win':>8}{'likeliest place':>17}{'expected place':>16}")
    for i in range(n):
        print(f"{names[i]:<8}{win[i]:8.4f}{np.argmax(places[i]) + 1:17d}{expected[i]:16.2f}")
    return {"win": win, "fit": fit, "places": places, "out": args.out}


if __name__ == "__main__":
    main()
