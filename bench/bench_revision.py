"""This build against earlier revisions of the library, timed in one run: by default the
revision before the fused vector functions (26fb7db: the factor passes, the top-k memberships
and Jacobians and a small race's kernels) and the one before the vector paths (172833c: the
factor passes); `python bench_revision.py REV ...` or BENCH_REVISION="REV ..." compares every
case with other revisions. Each revision is exported from git, built into a temporary directory
and imported in fresh interpreters beside the current build, with the thread count of each case,
at each instruction-set level the machine has (PLACINGS_SIMD, for both builds; a revision without
the level runs its own widest path, 172833c its one path)."""

import os
import subprocess
import sys
import tempfile

from common import machine_line, simd_levels, time_in_fresh_process

HERE = os.path.dirname(os.path.abspath(__file__))
NAN = "float('nan')"
# The revisions compared by default: the build before the fused vector functions, and the
# build before the vector paths (for the separated pass on one thread).
DEFAULT_REVISIONS = ["26fb7db", "172833c"]
FIELD = "args = random_field({n}, {q}, {m})"
JVP = "args = random_field({n}, {q}, {m}) + (np.linspace(-1, 1, {n}),)"
TOPK = ("rng = np.random.default_rng(0); mu = rng.normal(0, 0.5, {n}); sd = rng.uniform(0.6, 1.4, {n}); "
        "lo, hi = placings.top_k_window(mu, sd, 3)")
TOPK_FIELD = ("rng = np.random.default_rng(0); mu, sd = rng.normal(scale=0.5, size={n}), "
              "rng.uniform(0.6, 1.4, size={n}); lo, hi = placings.top_k_window(mu, sd, {k})")
MARKET = ("import placings_market as pm; from bench_market import ODDS, LOADING; "
          "win = pm.fair_probabilities(ODDS)")
# (name, setup, call, threads, revisions): every case on the revisions it names.
BOTH = DEFAULT_REVISIONS
NEWER = DEFAULT_REVISIONS[:1]
CASES = [
    ("forward_and_slopes n=200 m=64 points=501", FIELD.format(n=200, q=2, m=64),
     "placings.forward_and_slopes(*args, points=501)", 1, BOTH),
    ("forward_and_slopes n=200 m=64 points=501", FIELD.format(n=200, q=2, m=64),
     "placings.forward_and_slopes(*args, points=501)", 2, BOTH),
    ("jacobian_vector_product grid n=200 m=16 points=3001", JVP.format(n=200, q=2, m=16),
     "placings.jacobian_vector_product(*args, points=3001, form='grid')", 2, BOTH),
    ("jacobian_vector_product ibp n=200 m=16 points=3001", JVP.format(n=200, q=2, m=16),
     "placings.jacobian_vector_product(*args, points=3001)", 2, BOTH),
    ("separated n=200 m=32 points=1501", FIELD.format(n=200, q=2, m=32),
     "placings.win_probabilities_factor_separated(*args)", 2, BOTH),
    ("separated n=2000 m=32 points=1501", FIELD.format(n=2000, q=2, m=32),
     "placings.win_probabilities_factor_separated(*args)", 1, BOTH),
    ("ordered_prefixes k=3 n=20 m=32 points=501", FIELD.format(n=20, q=2, m=32),
     "placings.ordered_prefixes(*args, points=501, k=3)", 2, BOTH),
    ("ordered_prefixes k=3 n=16 q=1 m=12 points=501", FIELD.format(n=16, q=1, m=12),
     "placings.ordered_prefixes(*args, points=501, k=3)", 2, BOTH),
    ("ordered_prefixes k=2 n=20 m=32 points=501", FIELD.format(n=20, q=2, m=32),
     "placings.ordered_prefixes(*args, points=501, k=2)", 2, BOTH),
    ("forward_and_slopes_base normal n=20 m=32", FIELD.format(n=20, q=2, m=32),
     f"placings.forward_and_slopes_base(*args, 501, {NAN}, {NAN}, 0, [])", 2, BOTH),
    ("forward_and_slopes_base mixture n=20 m=32", FIELD.format(n=20, q=2, m=32),
     f"placings.forward_and_slopes_base(*args, 501, {NAN}, {NAN}, 8, [0.3, 1.5, 0.5, 0.1, 1.0])", 2, BOTH),
    # Top-k fields as bench_topk.py draws them (k = n // 4 there), and k = 1, where most
    # entrants of a large field are longshots.
    *[(f"{name} n={n} k={k} points=1000", TOPK_FIELD.format(n=n, k=k),
       f"placings.{name}(mu, sd, {k}, lo, hi, 1000)", 2, NEWER)
      for name, n, k in [("top_k", 20, 5), ("top_k_slopes", 20, 5), ("top_k", 20, 1), ("top_k", 100, 25),
                         ("top_k", 100, 1), ("top_k", 400, 100), ("top_k", 400, 1)]],
    ("top_k_jacobians n=16 k=3 points=1001", TOPK.format(n=16),
     "placings.top_k_jacobians(mu, sd, 3, lo, hi, 1001)", 2, NEWER),
    ("top_k_jacobians n=40 k=3 points=1001", TOPK.format(n=40),
     "placings.top_k_jacobians(mu, sd, 3, lo, hi, 1001)", 2, NEWER),
    # A small race as a pricing step sees it: 12 entrants, one factor on 12 nodes.
    ("small: forward_and_slopes n=12 q=1 m=12", FIELD.format(n=12, q=1, m=12),
     "placings.forward_and_slopes(*args, points=501)", 2, NEWER),
    ("small: jacobian_vector_product n=12 q=1 m=12", JVP.format(n=12, q=1, m=12),
     "placings.jacobian_vector_product(*args, points=501)", 2, NEWER),
    ("small: ordered_prefixes k=2 n=12 q=1 m=12", FIELD.format(n=12, q=1, m=12),
     "placings.ordered_prefixes(*args, points=501, k=2)", 2, NEWER),
    ("small: ordered_prefixes k=3 n=12 q=1 m=12", FIELD.format(n=12, q=1, m=12),
     "placings.ordered_prefixes(*args, points=501, k=3)", 2, NEWER),
    ("small: top_k n=12 points=501", TOPK.format(n=12), "placings.top_k(mu, sd, 3, lo, hi, 501)", 2, NEWER),
    ("small: top_k_jacobians n=12 points=501", TOPK.format(n=12),
     "placings.top_k_jacobians(mu, sd, 3, lo, hi, 501)", 2, NEWER),
    # The pricing layer's race of bench_market.py end to end (this pricing layer on each build
    # of the module): odds to every market, calibration included, on one thread.
    ("price_race normal, 12 runners", MARKET, "pm.price_race(win)", 1, NEWER),
    ("price_race one common factor, 12 runners", MARKET,
     "pm.price_race(win, loadings=np.full(len(ODDS), LOADING))", 1, NEWER),
]


def build(revision, workdir):
    """Exports `revision` and installs its wheel into workdir/site; returns that path."""
    source = os.path.join(workdir, "src")
    os.makedirs(source)
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=HERE, check=True, capture_output=True,
                          text=True).stdout.strip()
    archive = subprocess.run(["git", "archive", revision], cwd=root, check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    dist = os.path.join(workdir, "dist")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "-w", dist, source], check=True)
    site = os.path.join(workdir, "site")
    wheel = os.path.join(dist, os.listdir(dist)[0])
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", site, wheel],
                   check=True)
    return site


def main():
    print(machine_line())
    given = sys.argv[1:] or os.environ.get("BENCH_REVISION", "").split()
    revisions = given or DEFAULT_REVISIONS
    for revision in revisions:
        cases = [c for c in CASES if revision in c[4] or given]
        with tempfile.TemporaryDirectory() as workdir:
            site = build(revision, workdir)
            print(f"\nthis build against revision {revision}, best of several calls in fresh interpreters")
            print(f"{'case':<54}{'level':>8}{'threads':>8}{'before ms':>11}{'now ms':>10}{'speed-up':>10}")
            for name, setup, call, threads, _ in cases:
                for level in reversed(simd_levels()):
                    new_env = {"PLACINGS_NUM_THREADS": str(threads), "PLACINGS_SIMD": level}
                    old_env = dict(new_env, PYTHONPATH=site + os.pathsep + HERE)
                    try:
                        before = time_in_fresh_process(setup, call, old_env, repeat=5)
                    except subprocess.CalledProcessError:  # an entry point the revision lacks
                        print(f"{name:<54}{level:>8}{threads:>8}{'-':>11}")
                        break
                    now = time_in_fresh_process(setup, call, new_env, repeat=5)
                    print(f"{name:<54}{level:>8}{threads:>8}{before * 1e3:11.3f}{now * 1e3:10.3f}{before / now:10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
