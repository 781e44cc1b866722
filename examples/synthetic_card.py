"""A synthetic race card: a day of races with bookmakers' odds (12 to 25 % overround).

    python examples/synthetic_card.py --races 300 > card.csv
"""

import argparse
import sys

import numpy as np


def synthetic_card(races=300, seed=2024, runners=(6, 16)):
    """A pandas DataFrame with one row per runner: race, runner, odds (decimal)."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    rows = []
    for r in range(races):
        n = int(rng.integers(runners[0], runners[1] + 1))
        strength = rng.gamma(1.5, 1.0, n) + 0.05
        fair = strength / strength.sum()
        book = rng.uniform(1.12, 1.25)
        odds = 1.0 / (fair ** 0.95 * book / (fair ** 0.95).sum())
        rows += [{"race": f"R{r + 1}", "runner": f"H{i + 1}", "odds": round(float(odds[i]), 2)}
                 for i in range(n)]
    return pd.DataFrame(rows)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--races", type=int, default=300)
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args()
    synthetic_card(args.races, args.seed).to_csv(sys.stdout, index=False)
