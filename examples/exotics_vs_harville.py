"""Exacta and trifecta prices of a factor field beside Harville's formula.

Harville prices the places from the win probabilities alone, as if every later place
were a fresh race among those left: P(a, b) = p_a p_b / (1 - p_a) and
P(a, b, c) = P(a, b) p_c / (1 - p_a - p_b). The factor field prices them from the
performance model itself (`ordered_prefixes`, lowest performance first). Both start
from the same win probabilities; where they differ shows how much the independence of
the later places in Harville's rule misprices second and third places.

    python examples/exotics_vs_harville.py --entrants 10
"""

import argparse
import itertools

import numpy as np

import placings


def harville(p, k):
    """Harville's ordered k-prefix probabilities as a flat n**k array in C order."""
    p = np.asarray(p, dtype=float)
    n = len(p)
    table = np.zeros((n,) * k)
    for prefix in itertools.permutations(range(n), k):
        prob, left = 1.0, 1.0
        for a in prefix:
            prob *= p[a] / left
            left -= p[a]
        table[prefix] = prob
    return table.ravel()


def factor_prefixes(mu, v, d, f, w, k, points=501):
    """The factor field's ordered k-prefix probabilities, normalised to sum to one.

    Win and exacta sums are plain rectangle sums of smooth integrands over the whole
    line, accurate far beyond the lattice spacing h. The trifecta's inner integral is a
    running sum with the current point at half weight, a trapezoid rule whose error
    falls as h^2 (about 2e-5 at 501 points on a field of unit scale). Halving h and
    extrapolating, (4 T(h/2) - T(h)) / 3, removes that term.
    """
    table, total = placings.ordered_prefixes(mu, v, d, f, w, points, k=k)
    table = table / total
    if k == 3:
        fine, fine_total = placings.ordered_prefixes(mu, v, d, f, w, 2 * points - 1, k=k)
        table = (4.0 * fine / fine_total - table) / 3.0
    return table


def place_probabilities(trifecta, n):
    """P(entrant finishes 1st, 2nd, 3rd) from a flat n**3 trifecta table: (n, 3) array."""
    t = trifecta.reshape(n, n, n)
    return np.column_stack([t.sum(axis=(1, 2)), t.sum(axis=(0, 2)), t.sum(axis=(0, 1))])


def report(names, p_win, exacta, exacta_h, trifecta, trifecta_h, top=5):
    n = len(names)
    places = place_probabilities(trifecta, n)
    places_h = place_probabilities(trifecta_h, n)
    print(f"{'entrant':<10}{'win':>8}{'2nd model':>11}{'2nd Harv':>10}"
          f"{'3rd model':>11}{'3rd Harv':>10}")
    for i in np.argsort(-p_win):
        print(f"{names[i]:<10}{p_win[i]:8.4f}{places[i, 1]:11.4f}{places_h[i, 1]:10.4f}"
              f"{places[i, 2]:11.4f}{places_h[i, 2]:10.4f}")

    def best(table, table_h, k, label):
        print(f"\n{label}: the {top} likeliest under the model, fair odds (1/probability);"
              " H/model is the ratio of the probabilities")
        print(f"{'order':<30}{'model':>9}{'Harville':>10}{'H/model':>9}")
        for flat in np.argsort(-table)[:top]:
            order = np.unravel_index(flat, (n,) * k)
            print(f"{' > '.join(names[a] for a in order):<30}{1 / table[flat]:9.2f}"
                  f"{1 / table_h[flat]:10.2f}{table_h[flat] / table[flat]:9.3f}")

    best(exacta, exacta_h, 2, "exacta")
    best(trifecta, trifecta_h, 3, "trifecta")
    return places, places_h


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entrants", type=int, default=10)
    parser.add_argument("--nodes", type=int, default=16, help="Gauss-Hermite nodes")
    parser.add_argument("--top", type=int, default=5, help="rows of the exacta/trifecta lists")
    args = parser.parse_args(argv)

    n = args.entrants
    rng = np.random.default_rng(5)
    mu = np.sort(rng.normal(0.0, 0.5, n))
    v = 0.3 * rng.standard_normal((n, 1))
    d = np.full(n, 1.0)
    x, wx = np.polynomial.hermite_e.hermegauss(args.nodes)
    f, w = x[:, None], wx / wx.sum()

    names = [f"#{i + 1}" for i in range(n)]
    p_win, _, _ = placings.forward_and_slopes(mu, v, d, f, w)
    exacta, trifecta = (factor_prefixes(mu, v, d, f, w, k) for k in (2, 3))
    exacta_h, trifecta_h = (harville(p_win, k) for k in (2, 3))
    print(f"{n} entrants, one common factor; the same win probabilities feed both\n")
    places, places_h = report(names, p_win, exacta, exacta_h, trifecta, trifecta_h, args.top)
    fav, outsider = np.argmax(p_win), np.argmin(p_win)
    print(f"\nsecond place: model/Harville = {places[fav, 1] / places_h[fav, 1]:.3f} for the "
          f"favourite, {places[outsider, 1] / places_h[outsider, 1]:.3f} for the outsider")
    return {"p_win": p_win, "exacta": exacta, "trifecta": trifecta,
            "exacta_h": exacta_h, "trifecta_h": trifecta_h, "places": places,
            "places_h": places_h, "field": (mu, v, d, f, w)}


if __name__ == "__main__":
    main()
