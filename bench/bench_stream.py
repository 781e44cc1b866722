"""Exchange streams on one core: the rate at which read_stream parses a recording of a
10-runner race over two days (win and place markets, about 10 MB and 45,000 lines, written
by the library's own writer), and the rate of repricing along it, warm against cold."""

import os

os.environ["PLACINGS_NUM_THREADS"] = "1"  # one core, before the module is loaded

import itertools  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import placings_market as pm  # noqa: E402
from common import best_of, machine_line  # noqa: E402
from placings_market.stream import read_state  # noqa: E402

UPDATES = 2000  # repricings timed along the stream


def main():
    print(f"{machine_line()}; Python {sys.version.split()[0]}; one thread")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "race.jsonl")
        pm.write_race_recording(path, runners=10, hours=48, updates=45_000, place_winners=3)
        size = os.path.getsize(path) / 1e6
        with open(path, "rb") as handle:
            lines = sum(1 for _ in handle)
        print(f"recording: {size:.1f} MB, {lines} lines, 10 runners, win and place[3] markets")

        state_only = best_of(lambda: read_state(path))
        whole = best_of(lambda: pm.read_stream(path))
        print(f"read_stream: {size / whole:.1f} MB/s ({whole:.3f} s, the card included); "
              f"the market state alone {size / state_only:.1f} MB/s")

        # The live path: follow_stream's own updates (parse, margins, warm fits).
        def follow():
            return list(itertools.islice(pm.follow_stream(path, places=(2, 3)), UPDATES))

        live = best_of(follow)
        updates = follow()
        targets = [(u.markets.win, u.markets.calibration.place) for u in updates
                   if u.markets is not None and u.markets.calibration.place]
        print(f"follow_stream: {len(updates) / live:.0f} updates/s along the stream "
              f"(win, place[2], place[3], no exotics; warm fits)")

        # The fits alone, on the same fair prices: each going on from the previous fit (its
        # Calibration, as follow_stream's do), or from scratch.
        def warm():
            previous = None
            for win, place in targets:
                previous = pm.price_race(win, sd=1.0 if previous is None else previous.sd,
                                         places=(2, 3), exotics=(), place_probabilities=place,
                                         start=None if previous is None else previous.calibration)

        def cold():
            for win, place in targets:
                pm.price_race(win, places=(2, 3), exotics=(), place_probabilities=place)

        warm_time, cold_time = best_of(warm), best_of(cold)
        print(f"repricing: warm {len(targets) / warm_time:.0f}/s, cold {len(targets) / cold_time:.0f}/s "
              f"({cold_time / warm_time:.1f}x) over {len(targets)} moments of the stream")


if __name__ == "__main__":
    main()
