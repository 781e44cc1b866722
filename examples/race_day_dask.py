"""Price a whole day of races in parallel with Dask.

Each race is one task: remove the margin from its win odds, calibrate a factor field
to them (calibrate_field.py), then price each entrant's chance of a top-three finish
(place_heatmap.py) and the favourite's exacta. Without --scheduler the tasks run on a
LocalCluster of worker processes on this machine; with --scheduler tcp://HOST:8786 the
same code runs on a multi-machine cluster (whose workers need `placings` and numpy
installed; the helper modules travel with the tasks).

    python examples/race_day_dask.py --races 300 --workers 2
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calibrate_field  # noqa: E402
import place_heatmap  # noqa: E402


def race_card(races, seed=2024, min_entrants=6, max_entrants=14):
    """Synthetic win odds of a day's races, with 12-25% overround."""
    rng = np.random.default_rng(seed)
    card = []
    for race in range(races):
        n = int(rng.integers(min_entrants, max_entrants + 1))
        strength = rng.gamma(1.5, 1.0, n) + 0.05
        fair = strength / strength.sum()
        book = rng.uniform(1.12, 1.25)
        card.append({"race": race, "odds": 1.0 / (fair ** 0.95 * book / (fair ** 0.95).sum()),
                     "seed": seed + race})
    return card


def price_race(race, nodes=12):
    """Everything a race needs, as plain numbers (cheap to send back)."""
    import placings

    start = time.perf_counter()
    target = calibrate_field.fair_probabilities(race["odds"], "power")
    n = len(target)
    v, d, f, w = calibrate_field.factor_field(n, 1, nodes, seed=race["seed"])
    mu, history = calibrate_field.calibrate(target, v, d, f, w, log=None)
    top3 = place_heatmap.top_k_mixture(mu, v, d, f, w, min(3, n - 1))
    exacta, total = placings.ordered_prefixes(mu, v, d, f, w, k=2)
    fav = int(np.argmax(target))
    second = np.delete(np.arange(n), fav)[np.argmax(np.delete(exacta[fav * n:(fav + 1) * n], fav))]
    return {"race": race["race"], "n": n, "target": target, "mu": mu, "top3": top3,
            "newton": len(history) - 1, "residual": history[-1][0],
            "best_exacta": (fav, int(second), exacta[fav * n + second] / total),
            "seconds": time.perf_counter() - start}


def run(card, client, show_progress=True):
    from distributed import progress

    futures = client.map(price_race, card, pure=False)
    if show_progress:
        progress(futures)  # a text bar outside notebooks; returns when all are done
        print()
    return client.gather(futures)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--races", type=int, default=300)
    parser.add_argument("--workers", type=int, default=2, help="local worker processes")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--no-progress", action="store_true")
    parser.add_argument("--save", metavar="FILE", help="write every race's prices as JSON")
    args = parser.parse_args(argv)

    import cloudpickle
    from distributed import Client, LocalCluster

    # Ship the helper modules by value, so that remote workers need no copy of examples/.
    for module in (calibrate_field, place_heatmap, sys.modules[__name__]):
        cloudpickle.register_pickle_by_value(module)

    card = race_card(args.races)
    start = time.perf_counter()
    if args.scheduler:
        with Client(args.scheduler) as client:
            results = run(card, client, not args.no_progress)
    else:
        # One thread per worker process and one kernel thread per worker: the workers
        # are the parallelism. No dashboard, so that nothing binds a fixed port.
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None, env={"PLACINGS_NUM_THREADS": "1"}) as cluster, \
                Client(cluster) as client:
            results = run(card, client, not args.no_progress)
    elapsed = time.perf_counter() - start

    busy = sum(r["seconds"] for r in results)
    print(f"{len(results)} races, {sum(r['n'] for r in results)} entrants: {elapsed:.2f} s wall, "
          f"{busy:.2f} s in tasks; worst residual {max(r['residual'] for r in results):.1e}, "
          f"Newton steps {min(r['newton'] for r in results)}-{max(r['newton'] for r in results)}")
    print(f"{'race':>4}{'n':>4}{'fav win':>9}{'fav top3':>10}{'fav exacta':>12}{'prob':>8}")
    for r in results[:5]:
        fav, second, prob = r["best_exacta"]
        print(f"{r['race']:4d}{r['n']:4d}{r['target'][fav]:9.3f}{r['top3'][fav]:10.3f}"
              f"{f'{fav + 1}-{second + 1}':>12}{prob:8.4f}")
    if args.save:
        with open(args.save, "w") as out:
            json.dump([{"race": r["race"], "odds": c["odds"].tolist(), "win": r["target"].tolist(),
                        "mu": r["mu"].tolist(), "top3": r["top3"].tolist()}
                       for c, r in zip(card, results)], out)
    return {"card": card, "results": results, "seconds": elapsed}


if __name__ == "__main__":
    main()
