"""The place market of a recorded exchange race beside the normal model's and Harville's.

The recording is written first, by the library's own writer (`StreamWriter`, messages in
the exchange stream format, gzip-compressed): a race's win market and its place market,
two hours of best offers to back and lay moving as the race behind them drifts, then the
off. That race is a normal field with a common factor and a spread of its own for each
runner, which neither model assumes; the offers sit a tick or two either side of its fair
prices.

`read_stream` turns the recording into a card (the mid prices and best offers just before
the off); `price_card` with ``value=True`` fits the normal field to the win market alone
and values the place offers against it, and Harville's model is priced from the same win
market. The place market's own chances are its prices with the margin removed
(`remove_place_margin`). The scatter puts each runner's model place chance against the
market's: on the diagonal they agree.

Printed: each runner's place chance by the market and by both models, the best place offers
and the expected profit per unit stake of backing and laying them at the normal model's
chances; then each model's mean absolute difference from the market.

    python examples/exchange_place_models.py --runners 10 --places 3 --out place_models.png
"""

import argparse
import os

import numpy as np
import pandas as pd

import placings_market as pm
from placings_market.stream_writer import StreamWriter, tick

OFF = pd.Timestamp("2026-05-02 14:05", tz="UTC")
WIN_ID, PLACE_ID, EVENT_ID = "1.240000001", "1.240000002", "34000001"


def race_behind(n, seed):
    """The field the recording is made from: locations, sds and one common factor."""
    rng = np.random.default_rng(seed)
    mu = np.sort(rng.normal(0.0, 0.7, n))
    sd = rng.uniform(0.9, 1.1, n)
    loadings = rng.uniform(0.1, 0.3, (n, 1))
    return pm.NormalField.build(mu, sd, loadings)


def offers(p, margin):
    """Best three back and lay levels, [level, price, size], around fair chances p."""
    back = [tick(1.0 / (q * (1 + margin)), -1) for q in p]
    lay = [max(tick(1.0 / (q * (1 - margin)), +1), tick(b + 0.001, +1)) for q, b in zip(p, back)]
    out = []
    for b, l in zip(back, lay):
        out.append({"batb": [[level, tick(b - 0.001, -1) if level else b, 50.0 * (level + 1)]
                             for level in range(2)],
                    "batl": [[level, tick(l + 0.001, +1) if level else l, 40.0 * (level + 1)]
                             for level in range(2)]})
    return out


def write_recording(path, n, k, seed, *, hours=2.0, minutes=5, drift=0.03, place_path=None):
    """A race's win and place markets from `hours` before the off, the race drifting every
    `minutes` (each location by `drift` sd); the place market into `place_path` if given
    (a second file), else beside the win market. Returns the last fair chances and offers."""
    rng = np.random.default_rng(seed + 1)
    field = race_behind(n, seed)
    ids = [7100 + 3 * i for i in range(n)]
    runners = [{"id": sid, "name": f"Runner {i + 1}", "sortPriority": i + 1} for i, sid in enumerate(ids)]
    start = OFF - pd.Timedelta(hours=hours)
    with StreamWriter(path) as win_writer, StreamWriter(place_path or os.devnull) as other:
        place_writer = other if place_path else win_writer
        markets = ((win_writer, WIN_ID, "WIN", 1), (place_writer, PLACE_ID, "PLACE", k))
        for writer, market, kind, winners in markets:
            writer.definition(start, market, market_type=kind, event_id=EVENT_ID, market_time=OFF,
                              venue="Sheffield", number_of_winners=winners, runners=runners, image=True)
        for step in range(int(hours * 60 / minutes)):
            # The race drifts a little at each step; both markets follow it.
            mu = field.mu + rng.normal(0.0, drift, n) if step else field.mu
            field = pm.NormalField.build(mu, field.sd, field.loadings)
            truth = pm.price_field(field, places=(k,), exotics=())
            now = start + pd.Timedelta(minutes=step * minutes)
            win_offers, place_offers = offers(truth.win, 0.01), offers(truth.place[k], 0.02)
            win_writer.prices(now, WIN_ID, dict(zip(ids, win_offers)), image=step == 0)
            place_writer.prices(now, PLACE_ID, dict(zip(ids, place_offers)), image=step == 0)
        for writer, market, kind, winners in markets:
            writer.definition(OFF, market, market_type=kind, event_id=EVENT_ID, market_time=OFF,
                              venue="Sheffield", number_of_winners=winners, runners=runners,
                              in_play=True)
    return truth, win_offers, place_offers


def draw(market, models, names, k, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.2, 6.0), dpi=110)
    top = 1.05 * max(market.max(), *(m.max() for m in models.values()))
    ax.plot([0, top], [0, top], color="0.6", lw=1, zorder=0, label="agreement")
    for (label, chances), marker in zip(models.items(), ("o", "s")):
        mad = np.abs(chances - market).mean()
        ax.scatter(market, chances, marker=marker, s=36, alpha=0.85,
                   label=f"{label} (mean |difference| {mad:.3f})")
    for name, x, y in zip(names, market, models["normal model"]):
        ax.annotate(name.split()[-1], (x, y), textcoords="offset points", xytext=(5, -3), fontsize=7)
    ax.set_xlim(0, top)
    ax.set_ylim(0, top)
    ax.set_aspect("equal")
    ax.set_xlabel(f"place market's chance of a top-{k} finish (margin removed)")
    ax.set_ylabel("model's chance, from the win market alone")
    ax.set_title(f"A recorded race: the place market ({k} places) and two models")
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runners", type=int, default=10, help="runners in the race")
    parser.add_argument("--places", type=int, default=3, help="places the place market pays")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--commission", type=float, default=0.02, help="on net winnings")
    parser.add_argument("--recording", default="race.jsonl.gz", help="the stream file to write")
    parser.add_argument("--out", default="place_models.png", help="the PNG to write")
    args = parser.parse_args(argv)
    k = args.places

    truth, win_offers, place_offers = write_recording(args.recording, args.runners, k, args.seed)
    print(f"recording: {os.path.getsize(args.recording)} bytes in {args.recording}")
    card = pm.read_stream(args.recording)
    normal = pm.price_card(card, value=True, commission=args.commission, places=(k,),
                           exotics=(), workers=1).runners
    harville = pm.price_card(card, model="harville", places=(k,), exotics=(), workers=1).runners
    market = pm.remove_place_margin(card.frame.place_odds, k).probabilities
    place = f"place_{k}"
    table = pd.DataFrame({"market": market, "normal": normal[place], "harville": harville[place],
                          "back": normal.place_back, "lay": normal.place_lay,
                          "ev_back": normal.ev_place_back, "ev_lay": normal.ev_place_lay})
    table.index = normal.runner
    print(f"{card.races[0]}: {len(normal)} runners, place market paying {k}; expected profit per "
          f"unit stake at {args.commission:.0%} commission")
    print(table.to_string(float_format=lambda x: f"{x:.3f}"))
    mad = {"normal model": float(np.abs(table.normal - market).mean()),
           "Harville": float(np.abs(table.harville - market).mean())}
    print("mean absolute difference from the place market: "
          + ", ".join(f"{name} {value:.4f}" for name, value in mad.items()))
    try:
        draw(market, {"normal model": table.normal.to_numpy(), "Harville": table.harville.to_numpy()},
             list(normal.runner), k, args.out)
        print(f"scatter in {args.out}")
    except ImportError:
        print("matplotlib is not installed, no scatter")
    return {"card": card, "normal": normal, "harville": harville, "market": market, "mad": mad,
            "truth": truth, "win_offers": win_offers, "place_offers": place_offers, "out": args.out}


if __name__ == "__main__":
    main()
