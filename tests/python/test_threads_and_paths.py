"""Every kernel under each thread count and instruction set, and in forked children:
each setting runs in a fresh interpreter that computes all the kernels below, and the
results are held to what the README promises. Same bits for any thread count, except
the block races, whose per-piece sums may change in the last bits; agreement between
instruction sets to 1e-14 relative, and the same bits for the simulation baselines;
the same bits for any L2 size (`PLACINGS_L2_BYTES`) except the top-k Jacobians, which
agree to 1e-14; the same bits in a forked child as in its parent; and `PLACINGS_SIMD`
and `PLACINGS_L2_BYTES` taking effect."""

import ctypes
import os
import platform

import numpy as np
import pytest

import placings
from conftest import run_python

HERE = os.path.dirname(os.path.abspath(__file__))


def factor_field(seed=2, n=15, m=40):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=n), rng.normal(size=(n, 2)) * 0.3, rng.uniform(0.6, 1.4, n),
            rng.normal(size=(m, 2)), np.full(m, 1.0 / m))


def factor_passes():
    args = factor_field()
    mu = args[0]
    h = np.cos(np.arange(len(mu)))
    return [*placings.forward_and_slopes(*args)[:2],
            placings.ordered_prefixes(*args, points=301, k=2)[0],
            placings.ordered_prefixes(*factor_field(n=6), points=301, k=3)[0],
            placings.jacobian_vector_product(*args, h, 1001, "ibp"),
            placings.jacobian_vector_product(*args, h, 1001, "grid"),
            placings.win_probabilities_factor_separated(*args)[0],
            *placings.forward_and_slopes_base(*args, 401, float("nan"), float("nan"), 2, [])[:2],
            *placings.forward_and_slopes_base(*args, 401, float("nan"), float("nan"), 8,
                                              [0.3, 2.0, 1.5, 0.1, 1.3])[:2]]


def top_k_and_ranks():
    rng = np.random.default_rng(8)
    out = []
    # work measures 8 * 8 * 301 (run on the calling thread) and 40 * 40 * 1000 (on the pool)
    for n, points in ((8, 301), (40, 1000)):
        mu = rng.normal(scale=1.0, size=n)
        sd = rng.uniform(0.5, 1.5, size=n)
        mu[0], mu[-1] = 9.0, -9.0
        lo, hi = -14.0, 14.0
        k, r = n // 3, n // 2
        out += [placings.top_k(mu, sd, k, lo, hi, points),
                *placings.top_k_slopes(mu, sd, k, lo, hi, points),
                np.array(placings.top_k_window(mu, sd, k)),
                placings.rank_marginals(mu, sd, lo, hi, points),
                *placings.rank_marginal_jacobian(mu, sd, r, lo, hi, points),
                *placings.top_k_jacobians(mu, sd, k, lo, hi, points)]
    return out


def block_races():
    import test_groups as g
    mu, sd, v, starts = g.block_field()
    return [placings.block_race(mu, sd, v, starts, g.A_NODES, g.A_WEIGHTS, 201),
            placings.block_race(mu, sd, v, starts, g.A_NODES, g.A_WEIGHTS, 201, fast_max_entries=0),
            placings.block_race_r(mu, sd, v[:, None], starts, g.A_NODES[:, None], g.A_WEIGHTS, 201)]


def tree_race():
    import test_groups as g
    mu, sd, v, starts = g.block_field()
    parent, lam = g.tree_field()
    return [placings.tree_race(mu, sd, v, starts, parent, lam, g.A_NODES, g.A_WEIGHTS, 201, -9.0, 9.0),
            placings.tree_race(mu, sd, v, starts, parent, lam / 3, g.A_NODES, g.A_WEIGHTS, 201, -9.0, 9.0)]


def classic():
    d = np.exp(-0.5 * ((np.arange(2001) - 1000) / 150.0) ** 2)
    d /= d.sum()
    offsets = list(np.linspace(-40.3, 35.7, 17))
    return [placings.classic_state_prices(d, offsets),
            placings.classic_calibrate(d, [0.06] * 17, list(np.linspace(60, -60, 97)), offsets)]


def baselines():
    rng = np.random.default_rng(1)
    mu, v, d = rng.normal(size=12), rng.normal(size=(12, 2)) * 0.4, rng.uniform(0.5, 1.5, 12)
    return [placings.ghk_all_shares(mu, v, d, 700, 42),
            placings.per_winner_reduced_rank(mu, v, d, rng.normal(size=(500, 3)))]


# name: (computation, same bits for any thread count, same bits on every instruction set)
KERNELS = {
    "factor passes": (factor_passes, True, False),
    "top-k and ranks": (top_k_and_ranks, True, False),
    "block races": (block_races, False, False),
    "tree race": (tree_race, True, False),
    "classic": (classic, True, False),
    "baselines": (baselines, True, True),
}


def compute_all():
    """Every result of every kernel, keyed "kernel/index"."""
    return {f"{name}/{i}": np.asarray(result, dtype=float)
            for name, (compute, _, _) in KERNELS.items() for i, result in enumerate(compute())}


def run_setting(path, env=None, fork=None):
    """Computes every kernel in a fresh interpreter with the given environment (None
    removes a variable) and returns the results. With `fork` ("parent first" or
    "child first"), also in a child forked before or after the parent's own calls."""
    code = f"""
        import os, sys
        import numpy as np
        sys.path.insert(0, {HERE!r})
        import test_threads_and_paths as t
        fork = {fork!r}
        if fork == "parent first":
            parent = t.compute_all()
        if fork:
            pid = os.fork()
            if pid == 0:
                np.savez({str(path)!r} + ".child.npz", **t.compute_all())
                os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        if fork != "parent first":
            parent = t.compute_all()
        np.savez({str(path)!r} + ".npz", **parent)
    """
    full_env = {"PLACINGS_NUM_THREADS": "2", "PLACINGS_SIMD": None, "PLACINGS_L2_BYTES": None}
    full_env.update(env or {})
    proc = run_python(code, full_env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    runs = [np.load(str(path) + ".npz")]
    if fork:
        runs.append(np.load(str(path) + ".child.npz"))
    return [{name: [run[key] for key in sorted(run.files, key=lambda k: int(k.split("/")[1]))
                    if key.split("/")[0] == name] for name in KERNELS} for run in runs]


def assert_same(got, want, same_bits, kernel):
    """Results of a kernel alike: the same bits, or agreeing to 1e-14 relative to
    each result's largest value (a value that is a difference of larger terms, a
    derivative, keeps only that accuracy)."""
    assert len(got) == len(want)
    for i, (a, b) in enumerate(zip(got, want)):
        if same_bits:
            np.testing.assert_array_equal(a, b, err_msg=f"{kernel}, result {i}")
        else:
            np.testing.assert_allclose(a, b, rtol=1e-14, atol=1e-14 * np.abs(b).max(),
                                       err_msg=f"{kernel}, result {i}")


SETTINGS = {
    "1 thread": {"PLACINGS_NUM_THREADS": "1"},
    "3 threads": {"PLACINGS_NUM_THREADS": "3"},
    "5 threads": {"PLACINGS_NUM_THREADS": "5"},
    "scalar path": {"PLACINGS_SIMD": "0"},
    "sse2": {"PLACINGS_SIMD": "sse2"},
    "avx2": {"PLACINGS_SIMD": "avx2"},
    # The top-k Jacobians' stretches of one block each; a setting that is not a size is ignored.
    "L2 of 16 KiB": {"PLACINGS_L2_BYTES": "16K"},
    "L2 setting not a size": {"PLACINGS_L2_BYTES": "lots"},
}


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Results of every setting, computed on first use: 2 threads on the widest
    instruction set (the reference), the settings above, and forked children."""
    cache = {}

    def get(setting):
        if setting not in cache:
            path = tmp_path_factory.mktemp("runs") / "results"
            if setting.startswith("fork"):
                cache[setting] = run_setting(path, fork=setting.split(", ")[1])
            else:
                cache[setting] = run_setting(path, SETTINGS.get(setting))[0]
        return cache[setting]
    return get


@pytest.mark.parametrize("setting", list(SETTINGS))
@pytest.mark.parametrize("kernel", list(KERNELS))
def test_each_kernel_under_each_thread_count_and_instruction_set(runs, kernel, setting):
    _, threads_same_bits, isa_same_bits = KERNELS[kernel]
    if "L2" in setting:
        same_bits = kernel != "top-k and ranks" or setting == "L2 setting not a size"
    else:
        same_bits = threads_same_bits if "thread" in setting else isa_same_bits
    assert_same(runs(setting)[kernel], runs("reference")[kernel], same_bits, kernel)


def test_the_l2_setting_takes_effect(runs):
    # The Jacobians of 40 entrants on 1000 points, summed in stretches of one block: some
    # entry's last bits move.
    got, want = runs("L2 of 16 KiB")["top-k and ranks"], runs("reference")["top-k and ranks"]
    assert any(not np.array_equal(a, b) for a, b in zip(got, want))


@pytest.mark.parametrize("order", ["parent first", "child first"])
def test_a_forked_child_gets_the_parents_bits(runs, order):
    parent, child = runs(f"fork, {order}")
    for kernel, (_, threads_same_bits, _) in KERNELS.items():
        assert_same(child[kernel], parent[kernel], threads_same_bits, kernel)


def libmvec_available():
    if platform.machine() not in ("x86_64", "AMD64"):
        return False
    try:
        library = ctypes.CDLL("libmvec.so.1")
    except OSError:
        return False
    return all(hasattr(library, f"_ZGVbN2v_{name}") for name in ("erfc", "exp", "log", "log1p", "expm1"))


@pytest.mark.skipif(not libmvec_available(), reason="no libmvec: every setting runs the scalar path")
@pytest.mark.parametrize("setting", ["reference", "sse2", "avx2"])
def test_the_scalar_path_is_taken_when_asked_for(runs, setting):
    # With libmvec the vector paths' erfc, exp and log differ from the C library's in
    # the last bit for some arguments, so a kernel that evaluates the normal base at
    # many points shows different bits: the scalar setting must not run a vector path.
    scalar, vector = runs("scalar path"), runs(setting)
    for kernel in ("factor passes", "top-k and ranks"):
        assert any(a.tobytes() != b.tobytes() for a, b in zip(scalar[kernel], vector[kernel])), kernel
