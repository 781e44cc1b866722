"""A race day: a 300-race card of 6 to 16 runners (the normal model, margin removal,
calibration, places 2 and 3, all four exotics) priced by price_card with one worker, with
threads on every core, with worker processes (the alternative measured against threads),
and on a Dask scheduler and two worker processes on this machine; the scaling plot from 1
to 300 races (card_scaling.png)."""

import json
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import placings_market as pm
from placings_market.day import _assemble, _options, default_workers, price_rows

from common import best_of, machine_line

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from synthetic_card import synthetic_card  # noqa: E402

RACES = 300


def with_processes(card, workers):
    """The same races on a pool of forked worker processes (the alternative to threads)."""
    options = _options("power", "normal", (2, 3), pm.EXOTICS, None, None, None)
    context = multiprocessing.get_context("fork")
    with ProcessPoolExecutor(workers, mp_context=context) as pool:
        outcomes = list(pool.map(price_rows, card.race_rows(), [options] * len(card.races), chunksize=4))
    return _assemble(card, options, outcomes)


def dask_cluster(directory, workers=2):
    """A scheduler and worker processes on this machine, as `dask` starts them."""
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    scheduler_file = os.path.join(directory, "scheduler.json")
    env = dict(os.environ, PLACINGS_NUM_THREADS="1")

    def start(args):
        return subprocess.Popen([dask, *args], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    processes = [start(["scheduler", "--scheduler-file", scheduler_file, "--host", "127.0.0.1",
                        "--port", "0", "--no-dashboard"])]
    while not os.path.exists(scheduler_file) or not json.load(open(scheduler_file)).get("address"):
        time.sleep(0.1)
    processes += [start(["worker", "--scheduler-file", scheduler_file, "--nthreads", "1",
                         "--no-dashboard", "--host", "127.0.0.1"]) for _ in range(workers)]
    return scheduler_file, processes


def main():
    print(machine_line())
    card = pm.read_card(synthetic_card(RACES))
    cores = default_workers()
    runners = len(card.frame)
    t_one = best_of(lambda: pm.price_card(card, workers=1, progress=False))
    t_threads = best_of(lambda: pm.price_card(card, progress=False))
    t_processes = best_of(lambda: with_processes(card, cores))
    one = pm.price_card(card, workers=1, progress=False)
    threads = pm.price_card(card, progress=False)
    same = one.runners.equals(threads.runners) and one.exotics.equals(threads.exotics)
    print(f"price_card, {RACES} races ({runners} runners, {len(one.exotics):,} exotic selections), "
          f"{cores} cores:")
    print(f"  workers=1          {t_one:6.2f} s  {RACES / t_one:6.0f} races/s")
    print(f"  threads ({cores})        {t_threads:6.2f} s  {RACES / t_threads:6.0f} races/s  "
          f"{t_one / t_threads:.2f}x workers=1; same bits: {same}")
    print(f"  processes ({cores})      {t_processes:6.2f} s  {RACES / t_processes:6.0f} races/s  "
          f"{t_one / t_processes:.2f}x workers=1")

    try:
        import distributed
    except ImportError:
        print("  dask.distributed is not installed: no cluster timing")
    else:
        with tempfile.TemporaryDirectory() as directory:
            scheduler_file, processes = dask_cluster(directory)
            try:
                with distributed.Client(scheduler_file=scheduler_file) as client:
                    client.wait_for_workers(2, timeout=60)
                    t_dask = best_of(lambda: pm.price_card(card, client=client, progress=False))
                    on_cluster = pm.price_card(card, client=client, progress=False)
                    same = one.runners.equals(on_cluster.runners) and one.exotics.equals(on_cluster.exotics)
            finally:
                for process in processes:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        print(f"  dask, 2 worker processes {t_dask:5.2f} s  {RACES / t_dask:6.0f} races/s  "
              f"{t_dask / t_threads:.2f}x the in-process time; same bits: {same}")

    counts = [1, 3, 10, 30, 100, 300]
    frames = {r: card.frame[card.frame.race.isin(card.races[:r])] for r in counts}
    scaling = {w: [best_of(lambda f=frames[r]: pm.price_card(f, workers=w, progress=False), repeat=2)
                   for r in counts] for w in (1, cores)}
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(5.5, 4))
    for w, times in scaling.items():
        ax.loglog(counts, times, "o-", label=f"workers={w}")
    ax.loglog(counts, np.array(counts) * scaling[1][-1] / counts[-1], "k:", lw=0.8, label="slope 1")
    ax.set_xlabel("races on the card")
    ax.set_ylabel("price_card wall time (s)")
    ax.set_title("Race-day pricing: 6 to 16 runners a race")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(os.path.dirname(os.path.abspath(__file__)), "card_scaling.png"), dpi=110)
    print("  scaling:", ", ".join(f"{r} races {scaling[cores][i] * 1e3:.0f} ms" for i, r in enumerate(counts)),
          "(card_scaling.png)")


if __name__ == "__main__":
    main()
