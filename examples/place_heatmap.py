"""Finishing-place distributions of a factor field, drawn as a heat map.

`rank_marginals` gives the full place distribution of independent normal performances.
A factor field is independent normal once the common factors are fixed: at factor
node r, entrant i performs N(mu_i + v_i . f_r, d_i). So the factor field's place
distribution is the node-weighted mixture of `rank_marginals` over the nodes, on one
lattice window that covers every node's field. `top_k` mixes the same way.

    python examples/place_heatmap.py --entrants 12 --out places.png
"""

import argparse

import numpy as np

import placings


def node_fields(mu, v, d, f):
    """Each factor node's independent-normal field: locations (m, n) and sd (n,)."""
    return mu + f @ v.T, np.sqrt(d)


def shared_window(locations, sd, pad=8.0):
    return float(locations.min() - pad * sd.max()), float(locations.max() + pad * sd.max())


def place_distribution(mu, v, d, f, w, points=401):
    """(n, n) array: row i is entrant i's distribution over places 1..n (lowest first)."""
    locations, sd = node_fields(mu, v, d, f)
    lo, hi = shared_window(locations, sd)
    n = len(mu)
    table = np.zeros(n * n)
    for loc, weight in zip(locations, w):
        table += weight * placings.rank_marginals(loc, sd, lo, hi, points)
    return table.reshape(n, n)


def top_k_mixture(mu, v, d, f, w, k, points=401):
    """Each entrant's chance of finishing in the first k places."""
    locations, sd = node_fields(mu, v, d, f)
    lo, hi = shared_window(locations, sd)
    return sum(weight * placings.top_k(loc, sd, k, lo, hi, points)
               for loc, weight in zip(locations, w))


def draw(places, names, path, title="Finishing-place probabilities"):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = len(names)
    fig, ax = plt.subplots(figsize=(1.0 + 0.55 * n, 0.9 + 0.45 * n), dpi=110)
    image = ax.imshow(places, cmap="viridis", vmin=0.0, aspect="auto")
    ax.set_xticks(range(n), [str(m + 1) for m in range(n)])
    ax.set_yticks(range(n), names)
    ax.set_xlabel("place")
    ax.set_ylabel("entrant")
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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entrants", type=int, default=12)
    parser.add_argument("--nodes", type=int, default=12, help="Gauss-Hermite nodes")
    parser.add_argument("--points", type=int, default=401, help="lattice points")
    parser.add_argument("--out", default="place_heatmap.png")
    args = parser.parse_args(argv)

    n = args.entrants
    rng = np.random.default_rng(11)
    mu = np.sort(rng.normal(0.0, 0.6, n))
    v = 0.4 * rng.standard_normal((n, 1))
    d = rng.uniform(0.5, 1.5, n)
    x, wx = np.polynomial.hermite_e.hermegauss(args.nodes)
    f, w = x[:, None], wx / wx.sum()

    places = place_distribution(mu, v, d, f, w, args.points)
    names = [f"#{i + 1}" for i in range(n)]
    draw(places, names, args.out)
    print(f"{n} entrants, {len(w)} factor nodes: heat map in {args.out}")
    print(f"row sums within {np.abs(places.sum(axis=1) - 1).max():.1e} of 1, "
          f"column sums within {np.abs(places.sum(axis=0) - 1).max():.1e} of 1")
    print("likeliest place: " + ", ".join(f"{nm} {np.argmax(r) + 1}" for nm, r in zip(names, places)))
    return {"places": places, "field": (mu, v, d, f, w), "out": args.out}


if __name__ == "__main__":
    main()
