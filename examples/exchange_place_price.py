"""A runner's fair place price along a recorded stream, beside the place market's best offers.

The recording is written as in `exchange_place_models`, by the library's own writer: four
hours of a race's win market and place market before the off, the race behind them
drifting every minute, the two markets in two files. `follow_stream` replays the win file
alone: each time the win prices move it fits the field again, starting from the last fit,
and yields the race's markets, so the runner's fair place price (1 / its top-k chance) is
the model's reading of the win market. At each update the two files are also read as they
stood then (`read_stream(..., at=time)`): the place market's best back and lay, and a card
that `price_card` fits to both markets, whose place price is the place market's own with
its margin removed (drawn dashed).

Where the fair price sits below the best back, backing the place offer is worth it at the
model's chance; above the best lay, laying it is.

Printed: the number of updates and how long the replay took, then at every half hour the
runner's fair place price, the best offers and their expected profit per unit stake.

    python examples/exchange_place_price.py --runner "Runner 7" --hours 4 --out place_price.png
"""

import argparse
import time

import pandas as pd

import placings_market as pm
from exchange_place_models import OFF, write_recording


def draw(frame, runner, k, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    minutes = (frame.index - OFF).total_seconds() / 60.0
    fig, ax = plt.subplots(figsize=(8.0, 4.6), dpi=110)
    ax.fill_between(minutes, frame.back, frame.lay, step="post", color="0.9", label="back-lay spread")
    ax.step(minutes, frame.back, where="post", color="tab:blue", lw=1.2, label="best back")
    ax.step(minutes, frame.lay, where="post", color="tab:pink", lw=1.2, label="best lay")
    ax.plot(minutes, frame.fair, color="black", lw=1.6, label="fair, from the win market (normal model)")
    ax.plot(minutes, frame.joint, color="0.35", lw=1.0, ls="--",
            label="fair, fitted to both markets")
    ax.set_xlabel("minutes before the off")
    ax.set_ylabel(f"place price (decimal, top {k})")
    ax.set_title(f"{runner}: fair place price along the stream")
    ax.legend(loc="best", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runners", type=int, default=8, help="runners in the race")
    parser.add_argument("--places", type=int, default=3, help="places the place market pays")
    parser.add_argument("--runner", default="Runner 7", help="whose place price to follow")
    parser.add_argument("--hours", type=float, default=4.0, help="recorded before the off")
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--out", default="place_price.png", help="the PNG to write")
    args = parser.parse_args(argv)
    k = args.places

    files = ["win.jsonl.bz2", "place.jsonl.bz2"]
    write_recording(files[0], args.runners, k, args.seed, hours=args.hours, minutes=1, drift=0.012,
                    place_path=files[1])
    start = time.perf_counter()
    updates = [u for u in pm.follow_stream(files[0], places=(k,), exotics=()) if u.markets is not None]
    seconds = time.perf_counter() - start
    print(f"{len(updates)} updates of the win market, repriced from the last fit in "
          f"{seconds:.2f} s")
    rows = []
    for update in updates:
        i = list(update.markets.runners).index(args.runner)
        card = pm.read_stream(files, at=update.time)
        # The place market may be one no field can meet (a race refused): no dashed line then.
        both = pm.price_card(card, places=(k,), exotics=(), workers=1).runners.set_index("runner")
        offers = card.frame.set_index("runner").loc[args.runner]
        rows.append({"time": update.time, "fair": 1.0 / update.markets.place[k][i],
                     "joint": 1.0 / both.loc[args.runner, f"place_{k}"] if len(both) else float("nan"),
                     "back": float(offers.place_back), "lay": float(offers.place_lay),
                     "chance": update.markets.place[k][i]})
    frame = pd.DataFrame(rows).set_index("time")
    frame["ev_back"] = pm.expected_value(frame.chance, frame.back)
    frame["ev_lay"] = pm.expected_value(frame.chance, frame.lay, side="lay")
    shown = frame[~frame.index.floor("30min").duplicated()]
    print(f"{args.runner}, top {k}: fair place price and the place market's best offers")
    print(shown[["fair", "joint", "back", "lay", "ev_back", "ev_lay"]].to_string(
        float_format=lambda x: f"{x:.3f}"))
    try:
        draw(frame, args.runner, k, args.out)
        print(f"plot in {args.out}")
    except ImportError:
        print("matplotlib is not installed, no plot")
    return {"frame": frame, "files": files, "updates": updates, "out": args.out}


if __name__ == "__main__":
    main()
