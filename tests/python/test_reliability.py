"""Reliability of the frame under stress: requests too large for memory, real
allocation failures, leaks across success and error paths, threads,
interrupts, forks and multiprocessing, and the wording of internal failures."""

import gc
import math
import os
import re
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import placings
from conftest import UNDER_SANITIZERS, needs_real_bad_alloc, normal_cdf, run_python


def factor_field(n, m=1):
    return (np.linspace(-0.5, 0.5, n), np.zeros((n, 0)), np.ones(n), np.zeros((m, 0)), np.full(m, 1.0 / m))


def pair_win(mu_a, mu_b, sd=1.0):
    """P(a beats b) for independent normals, lowest wins: a closed form."""
    return normal_cdf((mu_b - mu_a) / (sd * math.sqrt(2.0)))


def check_module_still_right():
    """A plain call after a failure: two entrants against the closed form."""
    q = placings.top_k(np.array([0.0, 0.4]), np.ones(2), 1, -12.0, 12.4, 2001)
    assert q[0] == pytest.approx(pair_win(0.0, 0.4), abs=1e-9)
    p, total = placings.win_probabilities_factor(np.array([0.0, 0.4]), np.zeros((2, 0)), np.ones(2),
                                                 np.zeros((1, 0)), np.ones(1), points=2001)
    assert p[0] == pytest.approx(pair_win(0.0, 0.4), abs=1e-9)


def huge_cases():
    """(name, arguments builder, call, text the message must hold). The builders
    run before the timer: only the refusal itself is timed."""
    big = 2_000_000
    wide = 100_000
    lots = 10**13
    fields = lambda: factor_field(1_000_000, 10_000)  # a location table of 1e10 entries
    bcast = lambda shape: np.broadcast_to(np.zeros(1), shape)
    return [
        ("ordered_prefixes n^3", lambda: factor_field(100_000),
         lambda a: placings.ordered_prefixes(*a, points=11, k=3), "1000000000000000"),
        ("ordered_prefixes points", lambda: factor_field(4),
         lambda a: placings.ordered_prefixes(*a, points=lots, k=2), str(lots)),
        ("forward_and_slopes nodes x entrants", fields,
         lambda a: placings.forward_and_slopes(*a), "10000 x 1000000"),
        ("win_probabilities_factor nodes x entrants", fields,
         lambda a: placings.win_probabilities_factor(*a), "10000 x 1000000"),
        ("jacobian_vector_product nodes x entrants", fields,
         lambda a: placings.jacobian_vector_product(*a, a[0]), "10000 x 1000000"),
        ("forward_and_slopes_base nodes x entrants", fields,
         lambda a: placings.forward_and_slopes_base(*a, 11, -5.0, 5.0, 0, []), "10000 x 1000000"),
        ("forward_and_slopes_base params", lambda: factor_field(3),
         lambda a: placings.forward_and_slopes_base(*a, 11, -5.0, 5.0, 0, range(lots)), str(lots)),
        ("separated rm", lambda: factor_field(3),
         lambda a: placings.win_probabilities_factor_separated(*a, rm=lots), str(lots)),
        ("separated points", lambda: factor_field(3),
         lambda a: placings.win_probabilities_factor_separated(*a, points=lots), str(lots)),
        ("top_k points", lambda: (np.zeros(3), np.ones(3)),
         lambda a: placings.top_k(*a, 1, -5.0, 5.0, 2**62), str(2**62)),
        ("top_k_slopes points", lambda: (np.zeros(3), np.ones(3)),
         lambda a: placings.top_k_slopes(*a, 1, -5.0, 5.0, lots), str(lots)),
        ("rank_marginals n", lambda: (np.zeros(big), np.ones(big)),
         lambda a: placings.rank_marginals(*a, -5.0, 5.0, 3), f"{big} x {big}"),
        ("rank_marginal_jacobian points", lambda: (np.zeros(3), np.ones(3)),
         lambda a: placings.rank_marginal_jacobian(*a, 1, -5.0, 5.0, lots), str(lots)),
        ("rank_marginal_jacobian n", lambda: (np.zeros(big), np.ones(big)),
         lambda a: placings.rank_marginal_jacobian(*a, 1, -5.0, 5.0, 3), f"{big} x {big}"),
        ("top_k_jacobians n", lambda: (np.zeros(big), np.ones(big)),
         lambda a: placings.top_k_jacobians(*a, 1, -5.0, 5.0, 3), f"{big} x {big}"),
        ("block_race fast_max_entries", lambda: (np.zeros(wide), np.ones(wide), np.zeros(wide), np.zeros(wide)),
         lambda a: placings.block_race(a[0], a[1], a[2], np.array([0]), a[3], a[1], points=5,
                                       fast_max_entries=2**64 - 1), f"{wide} x {wide}"),
        ("block_race_r shifts", lambda: (np.zeros(wide), np.ones(wide), np.zeros((wide, 1))),
         lambda a: placings.block_race_r(a[0], a[1], a[2], np.array([0]), a[2], a[1], points=5),
         f"{wide} x {wide}"),
        ("tree_race points", lambda: (np.zeros(2), np.ones(2)),
         lambda a: placings.tree_race(a[0], a[1], a[0], np.array([0]), np.array([-1]), np.zeros(1),
                                      np.zeros(1), np.ones(1), lots, -5.0, 5.0), str(lots)),
        ("ghk_all_shares r_draws", lambda: (np.zeros(3), np.zeros((3, 1)), np.ones(3)),
         lambda a: placings.ghk_all_shares(*a, r_draws=lots), str(lots)),
        ("per_winner_reduced_rank broadcast v", lambda: (np.zeros(wide), bcast((wide, 10**6)), np.ones(wide)),
         lambda a: placings.per_winner_reduced_rank(*a, np.zeros((1, 10**6 + 1))), str(wide * 10**6)),
        ("top_k broadcast mu", lambda: (bcast((2**59,)), np.ones(3)),
         lambda a: placings.top_k(*a, 1, -5.0, 5.0, 11), str(2**59)),
        ("classic_state_prices density", lambda: None,
         lambda a: placings.classic_state_prices(range(lots), [0.0]), str(lots)),
        ("classic_calibrate offset_samples", lambda: None,
         lambda a: placings.classic_calibrate([0.5, 0.5], [1.0], range(lots), [0.0]), str(lots)),
    ]


def test_requests_too_large_for_memory_fail_fast_by_size(capfd):
    for name, build, call, size in huge_cases():
        args = build()
        start = time.perf_counter()
        with pytest.raises(BaseException) as info:
            call(args)
        elapsed = time.perf_counter() - start
        exc = info.value
        assert type(exc).__name__ in ("MemoryError", "InternalFailure"), (name, repr(exc))
        assert size in str(exc) and "too large to allocate" in str(exc), (name, str(exc))
        assert elapsed < 0.5, (name, elapsed)  # refused from the sizes, before any table is touched
        del args
    capfd.readouterr()
    check_module_still_right()


RLIMIT_SCRIPT = """
    import resource, sys
    import numpy as np
    import placings

    def top_k_pair():
        return placings.top_k(np.array([0.0, 0.4]), np.ones(2), 1, -12.0, 12.4, 2001)[0]

    before = top_k_pair()  # the shared pool and its workers exist from here on
    shares = placings.ghk_all_shares(np.zeros(3), np.zeros((3, 1)), np.ones(3), 200)
    size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    calls = [
        # 4e8 entries (3 GB): within the machine, beyond this process's limit; the rank
        # table is allocated on the calling thread, the draws of each alternative on a worker
        lambda: placings.rank_marginals(np.zeros(20000), np.ones(20000), -5.0, 5.0, 3),
        lambda: placings.ghk_all_shares(np.zeros(3), np.zeros((3, 1)), np.ones(3), 200_000_000),
    ]
    for call in calls:
        try:
            call()
            print('no failure')
        except BaseException as e:
            print(type(e).__name__)
    print(top_k_pair() == before)
    print(np.array_equal(placings.ghk_all_shares(np.zeros(3), np.zeros((3, 1)), np.ones(3), 200), shares))
"""


@needs_real_bad_alloc
def test_allocation_refused_by_the_system_is_an_exception_on_caller_and_worker():
    proc = run_python(RLIMIT_SCRIPT, {"PLACINGS_NUM_THREADS": "2"}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "MemoryError", "True", "True"], proc.stdout + proc.stderr


def leak_calls():
    """Every entry point on success and on each kind of error it can raise:
    binding, conversion TypeError, OverflowError, ValueError, InternalFailure."""
    mu, v, d, f, w = factor_field(4, 2)
    v1 = np.full((4, 1), 0.2)
    sd = np.ones(4)
    starts = np.array([0, 2])
    x, wx = np.polynomial.hermite_e.hermegauss(4)
    wx = wx / wx.sum()
    tree = (mu, sd, mu, starts, np.array([2, 2, -1]), np.ones(3), x, wx, 64, -8.0, 8.0)
    density = [0.1, 0.2, 0.4, 0.2, 0.1]
    ok = [
        lambda: placings.forward_and_slopes(mu, v, d, f, w, 64),
        lambda: placings.win_probabilities_factor(mu, v, d, f, w, 64),
        lambda: placings.ordered_prefixes(mu, v, d, f, w, 32, k=2),
        lambda: placings.jacobian_vector_product(mu, v, d, f, w, mu, 64),
        lambda: placings.win_probabilities_factor_separated(mu, v, d, f, w, 64, 4, 2),
        lambda: placings.forward_and_slopes_base(mu, v, d, f, w, 64, -8.0, 8.0, 1, (1.0,)),
        lambda: placings.block_race(mu, sd, mu, starts, x, wx, 32),
        lambda: placings.block_race_r(mu, sd, v1, starts, x[:, None], wx, 32),
        lambda: placings.tree_race(*tree),
        lambda: placings.top_k(mu, sd, 2, -6.0, 6.0, 64),
        lambda: placings.top_k_slopes(mu, sd, 2, -6.0, 6.0, 64),
        lambda: placings.top_k_window(mu, sd, 2),
        lambda: placings.rank_marginals(mu, sd, -6.0, 6.0, 64),
        lambda: placings.rank_marginal_jacobian(mu, sd, 2, -6.0, 6.0, 64),
        lambda: placings.top_k_jacobians(mu, sd, 2, -6.0, 6.0, 64),
        lambda: placings.ghk_all_shares(mu, v1, d, 16),
        lambda: placings.per_winner_reduced_rank(mu, v1, d, np.zeros((8, 2))),
        lambda: placings.classic_state_prices(density, [0.0, 1.0]),
        lambda: placings.classic_calibrate(density, [0.5, 0.5], [1.0, 0.0, -1.0], [0.0, 0.0], 2),
    ]
    errors = [
        (TypeError, lambda: placings.forward_and_slopes(mu, v, d, f)),
        (TypeError, lambda: placings.top_k(mu, sd, 2, -6.0, 6.0, 64, bogus=1)),
        (TypeError, lambda: placings.forward_and_slopes(list(mu), v, d, f, w)),
        (TypeError, lambda: placings.classic_state_prices("abc", [0.0])),
        (TypeError, lambda: placings.classic_state_prices([0.5, None], [0.0])),
        (TypeError, lambda: placings.jacobian_vector_product(mu, v, d, f, w, mu, 64, 3)),
        (OverflowError, lambda: placings.top_k(mu, sd, -1, -6.0, 6.0, 64)),
        (OverflowError, lambda: placings.forward_and_slopes_base(mu, v, d, f, w, 64, -8.0, 8.0, 2**32, ())),
        (ValueError, lambda: placings.ordered_prefixes(mu, v, d, f, w, 32, k=4)),
        (ValueError, lambda: placings.tree_race(*tree[:4], np.array([1, 0, -1]), *tree[5:])),
        (BaseException, lambda: placings.forward_and_slopes(mu, v[:2], d, f, w)),
        (BaseException, lambda: placings.rank_marginals(mu, sd[:2], -6.0, 6.0, 64)),
        (BaseException, lambda: placings.block_race(mu, sd, mu, np.array([0, 9]), x, wx)),
        (BaseException, lambda: placings.forward_and_slopes_base(mu, v, d, f, w, 64, -8.0, 8.0, 9, ())),
        (BaseException, lambda: placings.classic_state_prices(density, [])),
        (BaseException, lambda: placings.top_k(mu, sd, 2, -6.0, 6.0, 10**15)),
        (MemoryError, lambda: placings.classic_state_prices(range(10**13), [0.0])),
    ]
    return (mu, v, d, f, w, sd, x, wx, starts), ok, errors


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_no_leaks_on_success_and_error_paths(capfd):
    held, ok, errors = leak_calls()

    def run_all(rounds):
        for _ in range(rounds):
            for call in ok:
                call()
            for error, call in errors:
                with pytest.raises(error):
                    call()
        capfd.readouterr()  # the internal failures' diagnostics

    run_all(20)  # warm-up: the pool, NumPy's caches, the allocator's arenas
    gc.collect()
    refs = [sys.getrefcount(a) for a in held]
    objects = len(gc.get_objects())
    rss = resident_bytes()
    tracemalloc.start()
    run_all(40)
    gc.collect()
    traced, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    run_all(800)
    gc.collect()
    # 36 calls a round: a leaked array, list or exception per call would show as
    # thousands of objects and hundreds of kilobytes traced, and a leaked kernel
    # buffer of a few dozen bytes per call as megabytes resident.
    assert [sys.getrefcount(a) for a in held] == refs
    assert len(gc.get_objects()) - objects < 100
    assert traced < 64 * 1024, traced
    if not UNDER_SANITIZERS:  # the address sanitizer holds freed blocks in quarantine
        assert resident_bytes() - rss < 2 * 2**20, resident_bytes() - rss


def flat(result):
    parts = result if isinstance(result, tuple) else (result,)
    return np.concatenate([np.atleast_1d(np.asarray(p, dtype=float)) for p in parts])


def test_eight_threads_of_mixed_calls_match_serial_calls():
    _, ok, _ = leak_calls()
    serial = [flat(call()) for call in ok]
    failures = []

    def worker(seed):
        order = np.random.default_rng(seed).permutation(len(ok))
        for _ in range(3):
            for i in order:
                got = flat(ok[i]())
                # Same pool, same pieces: every kernel gives the serial bits.
                if not np.array_equal(got, serial[i], equal_nan=True):
                    failures.append((i, got, serial[i]))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


INTERRUPT_AND_FORK_SCRIPT = """
    import _thread, os, signal, threading, time
    import numpy as np
    import placings

    rng = np.random.default_rng(7)
    n, m = 300, 32
    big = (rng.normal(size=n), rng.normal(size=(n, 2)) * 0.3, np.ones(n), rng.normal(size=(m, 2)),
           np.full(m, 1.0 / m))
    small = tuple(a[:6] if a.shape[0] == n else a for a in big)
    expected = placings.win_probabilities_factor(*small)[0]
    long_call = lambda: placings.win_probabilities_factor(*big, points=4001)

    # The main thread inside a kernel when the interrupt comes from another thread.
    threading.Timer(0.05, _thread.interrupt_main).start()
    try:
        long_call()
        time.sleep(5)
        print('not interrupted')
    except KeyboardInterrupt:
        print('interrupted')

    # Another thread inside a kernel when the main thread gets SIGINT.
    inside = threading.Thread(target=long_call)
    inside.start()
    threading.Timer(0.05, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
    try:
        time.sleep(5)
        print('not interrupted')
    except KeyboardInterrupt:
        print('interrupted')
    inside.join()

    # Every thread still gets the right results from the pool.
    bad = []
    def check():
        for _ in range(5):
            if not np.array_equal(placings.win_probabilities_factor(*small)[0], expected):
                bad.append(1)
    threads = [threading.Thread(target=check) for _ in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    print('pool ok' if not bad else 'pool broken')

    # Fork while another thread of the parent is inside a kernel.
    stop = threading.Event()
    def busy():
        while not stop.is_set():
            long_call()
    busy_thread = threading.Thread(target=busy)
    busy_thread.start()
    time.sleep(0.1)
    children = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            same = np.array_equal(placings.win_probabilities_factor(*small)[0], expected)
            top = placings.top_k(np.array([0.0, 0.4]), np.ones(2), 1, -12.0, 12.4, 2001)
            os._exit(0 if same and top[0] > 0.6 else 3)
        children.append(pid)
        time.sleep(0.03)
    codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
    stop.set()
    busy_thread.join()
    print('children', *codes)
"""


@pytest.mark.skipif(sys.version_info < (3, 9), reason="os.waitstatus_to_exitcode")
def test_interrupts_leave_the_pool_whole_and_forks_during_a_kernel_complete():
    proc = run_python(INTERRUPT_AND_FORK_SCRIPT, {"PLACINGS_NUM_THREADS": "2"}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:4] == ["interrupted", "interrupted", "pool ok", "children 0 0 0"], \
        proc.stdout + proc.stderr


MULTIPROCESSING_SCRIPT = """
import multiprocessing as mp
import sys
import numpy as np
import placings

def field(seed):
    rng = np.random.default_rng(seed)
    n, m = 8, 9
    return (rng.normal(size=n), rng.normal(size=(n, 2)) * 0.3, rng.uniform(0.5, 1.5, n),
            rng.normal(size=(m, 2)), np.full(m, 1.0 / m))

def price(seed):
    p, total = placings.win_probabilities_factor(*field(seed))
    return p, placings.top_k(field(seed)[0], np.ones(8), 3, -8.0, 8.0, 501)

if __name__ == '__main__':
    seeds = list(range(6))
    parent = [price(s) for s in seeds]  # the parent has used its pool before the children start
    for method in ('fork', 'spawn'):
        with mp.get_context(method).Pool(2) as pool:
            got = pool.map(price, seeds)
        same = all(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]) for a, b in zip(got, parent))
        print(method, same)
"""


def test_multiprocessing_pools_by_fork_and_spawn_match_the_parent(tmp_path):
    script = tmp_path / "pool_map.py"
    script.write_text(MULTIPROCESSING_SCRIPT)
    proc = run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')",
                      {"PLACINGS_NUM_THREADS": "2"}, timeout=90)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["fork", "True", "spawn", "True"], proc.stdout + proc.stderr


def shortfall_cases():
    """(call, argument named, expected size that must appear in the message)."""
    mu, v, d, f, w = factor_field(4, 2)
    v2 = np.zeros((4, 2))
    f2 = np.zeros((3, 2))
    sd = np.ones(4)
    x, wx = np.polynomial.hermite_e.hermegauss(3)
    tree = [mu, sd, mu, np.array([0, 2]), np.array([2, 2, -1]), np.ones(3), x, wx, 32, -8.0, 8.0]

    def tree_with(i, value):
        args = list(tree)
        args[i] = value
        return lambda: placings.tree_race(*args)

    return [
        (lambda: placings.forward_and_slopes(mu, v2[:3], d, f2, w[:3].repeat(1)), "'v'", "4"),
        (lambda: placings.forward_and_slopes(mu, v2, d, f2[:, :1], np.ones(3)), "'f'", "2"),
        (lambda: placings.forward_and_slopes(mu, v, d[:2], f, w), "'d'", "4"),
        (lambda: placings.forward_and_slopes(mu, v, d, f, w[:1]), "'w'", "2"),
        (lambda: placings.forward_and_slopes_base(mu, v2, d, f2[:, :1], np.ones(3), 32, -8.0, 8.0, 0, ()),
         "'f_nodes'", "2"),
        (lambda: placings.ordered_prefixes(mu, v, d[:3], f, w, 32), "'d'", "4"),
        (lambda: placings.jacobian_vector_product(mu, v, d, f, w[:1], mu, 32), "'w'", "2"),
        (lambda: placings.win_probabilities_factor_separated(mu, v, d[:2], f, w), "'d'", "4"),
        (lambda: placings.top_k(mu, sd[:3], 1, -6.0, 6.0, 32), "'sd'", "4"),
        (lambda: placings.rank_marginal_jacobian(mu, sd[:1], 1, -6.0, 6.0, 32), "'sd'", "4"),
        (lambda: placings.block_race(mu, sd[:2], mu, np.array([0]), x, wx), "'sd'", "4"),
        (lambda: placings.block_race(mu, sd, mu, np.array([0]), x, wx[:2]), "'a_weights'", "3"),
        (lambda: placings.block_race_r(mu, sd, np.zeros((4, 1)), np.array([0]), np.zeros((3, 2)), wx),
         "'v'", "2"),
        (tree_with(4, np.array([-1])), "'parent'", "2"),
        (tree_with(5, np.ones(1)), "'lam'", "3"),
        (tree_with(4, np.array([2, 7, -1])), "'parent'", "3"),
        (lambda: placings.ghk_all_shares(mu, v2[:2], d), "'v'", "4"),
        (lambda: placings.ghk_all_shares(mu, v2, d[:3]), "'d'", "4"),
        (lambda: placings.per_winner_reduced_rank(mu, v2[:3], d, np.zeros((4, 3))), "'v'", "4"),
        (lambda: placings.per_winner_reduced_rank(mu, v2, d[:3], np.zeros((4, 3))), "'d'", "4"),
        (lambda: placings.per_winner_reduced_rank(mu, v2, d, np.zeros((4, 2))), "'z'", "3"),
    ]


def test_internal_failures_name_the_argument_the_size_thread_and_position(capfd):
    for call, argument, size in shortfall_cases():
        capfd.readouterr()
        with pytest.raises(BaseException) as info:
            call()
        message = str(info.value)
        assert type(info.value).__name__ == "InternalFailure", message
        assert argument in message and re.search(rf"\b{size}\b", message), (argument, size, message)
        err = capfd.readouterr().err
        diagnostic = re.search(r"internal failure on (calling thread|worker \d+ of \d+) at (\w+\.[ch]pp):(\d+)",
                               err)
        assert diagnostic and message in err, err
        assert int(diagnostic.group(3)) > 0
    check_module_still_right()
