"""The factor passes and the top-k memberships of this build against the same calls on an
earlier revision of the library, timed in one run: `python bench_revision.py REV` (any git revision; `make bench`
runs it against BENCH_REVISION when that is set). The earlier revision is exported from git,
built into a temporary directory and imported in fresh interpreters beside the current build,
both on two threads."""

import os
import subprocess
import sys
import tempfile

from common import time_in_fresh_process

HERE = os.path.dirname(os.path.abspath(__file__))
NAN = "float('nan')"
CASES = [
    ("forward_and_slopes n=200 m=64 points=501", "args = random_field(200, 2, 64)",
     "placings.forward_and_slopes(*args, points=501)"),
    ("jacobian_vector_product grid n=200 m=16 points=3001",
     "args = random_field(200, 2, 16) + (np.linspace(-1, 1, 200),)",
     "placings.jacobian_vector_product(*args, points=3001, form='grid')"),
    ("jacobian_vector_product ibp n=200 m=16 points=3001",
     "args = random_field(200, 2, 16) + (np.linspace(-1, 1, 200),)",
     "placings.jacobian_vector_product(*args, points=3001)"),
    ("separated n=200 m=32 points=1501", "args = random_field(200, 2, 32)",
     "placings.win_probabilities_factor_separated(*args)"),
    ("ordered_prefixes k=3 n=20 m=32 points=501", "args = random_field(20, 2, 32)",
     "placings.ordered_prefixes(*args, points=501, k=3)"),
    ("forward_and_slopes_base normal n=20 m=32", "args = random_field(20, 2, 32)",
     f"placings.forward_and_slopes_base(*args, 501, {NAN}, {NAN}, 0, [])"),
    ("forward_and_slopes_base mixture n=20 m=32", "args = random_field(20, 2, 32)",
     f"placings.forward_and_slopes_base(*args, 501, {NAN}, {NAN}, 8, [0.3, 1.5, 0.5, 0.1, 1.0])"),
]
# Top-k fields as bench_topk.py draws them (k = n // 4 there), and k = 1, where most
# entrants of a large field are longshots.
TOPK_FIELD = ("rng = np.random.default_rng(0); mu, sd = rng.normal(scale=0.5, size={n}), "
              "rng.uniform(0.6, 1.4, size={n}); lo, hi = placings.top_k_window(mu, sd, {k})")
CASES += [(f"{name} n={n} k={k} points=1000", TOPK_FIELD.format(n=n, k=k),
           f"placings.{name}(mu, sd, {k}, lo, hi, 1000)")
          for name, n, k in [("top_k", 20, 5), ("top_k_slopes", 20, 5), ("top_k", 20, 1), ("top_k", 100, 25),
                             ("top_k", 100, 1), ("top_k", 400, 100), ("top_k", 400, 1)]]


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
    revision = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BENCH_REVISION")
    if not revision:
        print("no revision given (python bench_revision.py REV, or BENCH_REVISION=REV): skipped")
        return 0
    with tempfile.TemporaryDirectory() as workdir:
        site = build(revision, workdir)
        old_env = {"PYTHONPATH": site + os.pathsep + HERE, "PLACINGS_NUM_THREADS": "2"}
        new_env = {"PLACINGS_NUM_THREADS": "2"}
        print(f"this build against revision {revision}, two threads, best of several calls")
        print(f"{'case':<52}{'before ms':>11}{'now ms':>10}{'speed-up':>10}")
        for name, setup, call in CASES:
            before = time_in_fresh_process(setup, call, old_env, repeat=3)
            now = time_in_fresh_process(setup, call, new_env, repeat=3)
            print(f"{name:<52}{before * 1e3:11.2f}{now * 1e3:10.2f}{before / now:10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
