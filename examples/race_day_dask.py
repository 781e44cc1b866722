"""Price a whole day of races on a Dask cluster.

`placings_market.price_card(card, client=client)` runs every race (margin removal,
calibration, places, exotics) as Dask tasks and gathers the same DataFrames as on one
machine. Without --scheduler the tasks run on a LocalCluster of worker processes here; with
--scheduler tcp://HOST:8786 they run on a multi-machine cluster whose workers have
`placings` installed. The card is a CSV file (--card) or a synthetic day of races.

    python examples/race_day_dask.py --races 300 --workers 2
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import placings_market as pm  # noqa: E402
from synthetic_card import synthetic_card  # noqa: E402


def run(card, client, progress=True):
    return pm.price_card(card, client=client, progress=progress)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--card", help="a card CSV (default: a synthetic day of --races races)")
    parser.add_argument("--races", type=int, default=300)
    parser.add_argument("--workers", type=int, default=2, help="local worker processes")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--no-progress", action="store_true")
    parser.add_argument("--save", metavar="DIR", help="write runners.csv and exotics.csv there")
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    card = pm.read_card(args.card if args.card else synthetic_card(args.races))
    progress = False if args.no_progress else None
    start = time.perf_counter()
    if args.scheduler:
        with Client(args.scheduler) as client:
            result = run(card, client, progress)
    else:
        # One thread per worker process and one kernel thread per worker: the workers are
        # the parallelism. No dashboard, so that nothing binds a fixed port.
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None, env={"PLACINGS_NUM_THREADS": "1"}) as cluster, \
                Client(cluster) as client:
            result = run(card, client, progress)
    elapsed = time.perf_counter() - start

    runners, exotics = result
    print(f"{len(card.races)} races, {len(runners)} runners, {len(exotics):,} exotic selections: "
          f"{elapsed:.2f} s wall; {len(result.failures)} races not priced")
    for failure in result.failures:
        print(f"  {failure}")
    favourites = runners.loc[runners.groupby("race", sort=False).win.idxmax()]
    print(favourites.head(5).to_string(index=False, float_format=lambda x: f"{x:.3f}"))
    if args.save:
        os.makedirs(args.save, exist_ok=True)
        runners.to_csv(os.path.join(args.save, "runners.csv"), index=False)
        exotics.to_csv(os.path.join(args.save, "exotics.csv"), index=False)
    return {"card": card, "result": result, "seconds": elapsed}


if __name__ == "__main__":
    main()
