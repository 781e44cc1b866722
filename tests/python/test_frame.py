"""The module frame: binding, conversion, errors, results, threads and processes."""

import inspect
import math
import threading
import time

import numpy as np
import pytest

import placings
from conftest import run_python

REGISTRATION_ORDER = [
    "forward_and_slopes", "ordered_prefixes", "block_race", "block_race_r",
    "jacobian_vector_product", "win_probabilities_factor_separated", "ghk_all_shares",
    "win_probabilities_factor", "tree_race", "top_k", "top_k_slopes", "top_k_window",
    "rank_marginals", "rank_marginal_jacobian", "top_k_jacobians", "forward_and_slopes_base",
    "classic_state_prices", "classic_calibrate", "per_winner_reduced_rank",
]


def field(n=3):
    return (np.linspace(-0.5, 0.5, n), np.zeros((n, 0)), np.ones(n), np.zeros((1, 0)), np.ones(1))


def test_module_holds_only_its_functions_in_registration_order():
    names = placings.__all__
    assert names == sorted(names, key=REGISTRATION_ORDER.index)
    assert {"forward_and_slopes", "win_probabilities_factor"} <= set(names)
    for name in names:
        fn = getattr(placings, name)
        assert type(fn).__name__ == "builtin_function_or_method"
        assert fn.__module__ == "placings" and fn.__name__ == name
    assert placings.__doc__ == ""
    public = {k for k in vars(placings) if not k.startswith("__")}
    assert public == set(names)
    assert not hasattr(placings, "InternalFailure")


def test_signatures_come_from_the_docstrings():
    sig = inspect.signature(placings.forward_and_slopes)
    assert list(sig.parameters) == ["mu", "v", "d", "f", "w", "points", "lo", "hi"]
    assert sig.parameters["points"].default == 501
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert placings.win_probabilities_factor.__doc__.startswith("Back-compatible")


@pytest.mark.parametrize("call, message", [
    (lambda a: placings.forward_and_slopes(*a[:4]),
     "forward_and_slopes() missing 1 required positional argument: 'w'"),
    (lambda a: placings.forward_and_slopes(*a[:3]),
     "forward_and_slopes() missing 2 required positional arguments: 'f' and 'w'"),
    (lambda a: placings.forward_and_slopes(a[0]),
     "forward_and_slopes() missing 4 required positional arguments: 'v', 'd', 'f', and 'w'"),
    (lambda a: placings.forward_and_slopes(*a, 501, 0.0, 1.0, 7),
     "forward_and_slopes() takes from 5 to 8 positional arguments but 9 were given"),
    (lambda a: placings.forward_and_slopes(*a, bogus=1),
     "forward_and_slopes() got an unexpected keyword argument 'bogus'"),
    (lambda a: placings.forward_and_slopes(*a, mu=a[0]),
     "forward_and_slopes() got multiple values for argument 'mu'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(field())
    assert str(info.value) == message


def test_keywords_in_any_order_and_absent_window():
    mu, v, d, f, w = field()
    positional = placings.forward_and_slopes(mu, v, d, f, w, 301)
    shuffled = placings.forward_and_slopes(w=w, points=301, f=f, d=d, v=v, mu=mu)
    nan_window = placings.forward_and_slopes(mu, v, d, f, w, 301, lo=float("nan"), hi=math.nan)
    for other in (shuffled, nan_window):
        np.testing.assert_array_equal(positional[0], other[0])
        np.testing.assert_array_equal(positional[1], other[1])
        assert positional[2] == other[2]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(mu=[0.0, 1.0, 2.0]), TypeError, "argument 'mu': 'list' object cannot be converted to '"),
    (dict(mu=np.zeros(3, np.float32)), TypeError,
     "argument 'mu': 'numpy.ndarray' object cannot be converted to '"),
    (dict(mu=np.zeros((3, 1))), TypeError,
     "argument 'mu': 'numpy.ndarray' object cannot be converted to '"),
    (dict(mu=np.zeros(3, ">f8")), TypeError, "argument 'mu': 'numpy.ndarray' object"),
    (dict(v=np.zeros(3)), TypeError, "argument 'v': 'numpy.ndarray' object cannot be converted to '"),
    (dict(points=-1), OverflowError, "can't convert negative int to unsigned"),
    (dict(points=2**64), OverflowError, "int too big to convert"),
    (dict(points=3.0), TypeError, "argument 'points': 'float' object cannot be interpreted as an integer"),
    (dict(points="7"), TypeError, "argument 'points': "),
    (dict(lo=None), TypeError, "argument 'lo': must be real number, not NoneType"),
    (dict(lo="1.0"), TypeError, "argument 'lo': must be real number, not str"),
    (dict(hi=10**400), OverflowError, "int too large to convert to float"),
])
def test_conversion_errors(kwargs, error, message):
    args = dict(zip(["mu", "v", "d", "f", "w"], field()))
    args.update(kwargs)
    with pytest.raises(error) as info:
        placings.forward_and_slopes(**args)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


def test_first_failing_argument_wins_and_later_ones_are_not_examined():
    class Explodes:
        def __float__(self):
            raise AssertionError("must not be converted")

    with pytest.raises(TypeError, match="^argument 'points'"):
        placings.forward_and_slopes(*field(), points=1.5, lo=Explodes())


def test_type_error_cause_is_carried_over():
    class Weird:
        def __float__(self):
            try:
                raise KeyError("root")
            except KeyError as root:
                raise TypeError("no float here") from root

    with pytest.raises(TypeError) as info:
        placings.forward_and_slopes(*field(), lo=Weird())
    assert str(info.value) == "argument 'lo': no float here"
    assert isinstance(info.value.__cause__, KeyError)


def test_other_conversion_errors_pass_unchanged():
    class Bad:
        def __index__(self):
            raise ValueError("plain value error")

    with pytest.raises(ValueError, match="^plain value error$"):
        placings.forward_and_slopes(*field(), points=Bad())


def test_integer_and_float_protocols():
    mu, v, d, f, w = field()
    one = placings.forward_and_slopes(mu, v, d, f, w, points=True, lo=-1, hi=np.float64(1.0))
    assert np.isnan(one[2])  # a single lattice point: infinite spacing

    class Points:
        def __index__(self):
            return 301

    a = placings.win_probabilities_factor(mu, v, d, f, w, points=Points(), lo=np.int64(-8), hi=8)
    b = placings.win_probabilities_factor(mu, v, d, f, w, points=301, lo=-8.0, hi=8.0)
    np.testing.assert_array_equal(a[0], b[0])


@pytest.mark.parametrize("length", [0, 1, 2**20 + 7, 2**24, 2**40, 2**62, 2**63 - 1])
def test_sequence_length_is_only_a_hint(length):
    # Items are read by iteration and the reported length only sizes the first
    # reservation: a length far from the items yielded changes nothing, unless no
    # copy of that length could ever fit, which is refused as list() refuses it.
    class Lying:
        def __len__(self):
            return length

        def __getitem__(self, i):
            if i < 3:
                return (0.5, 1.0, 0.25)[i]
            raise IndexError(i)

    if length >= 2**40:
        for call in (lambda: placings.classic_state_prices(Lying(), [0.0, 0.1]),
                     lambda: placings.classic_state_prices([0.5, 1.0, 0.25], Lying())):
            with pytest.raises(MemoryError, match=str(length)):
                call()
        return
    expected = placings.classic_state_prices([0.5, 1.0, 0.25], [0.0, 0.1])
    assert placings.classic_state_prices(Lying(), [0.0, 0.1]) == expected
    assert placings.classic_state_prices([0.5, 1.0, 0.25], Lying()) == \
        placings.classic_state_prices([0.5, 1.0, 0.25], [0.5, 1.0, 0.25])


def test_views_subclasses_and_orders_are_read_logically():
    rng = np.random.default_rng(3)
    n, q, m = 6, 2, 5
    mu = rng.normal(size=n)
    v = rng.normal(size=(n, q)) * 0.3
    d = rng.uniform(0.5, 1.5, size=n)
    f = rng.normal(size=(m, q))
    w = np.full(m, 1.0 / m)
    expected = placings.forward_and_slopes(mu, v, d, f, w)

    class Tagged(np.ndarray):
        pass

    big_mu = np.empty(2 * n)
    big_mu[::-2] = mu[::-1]  # a reversed, strided view holding mu in order
    got = placings.forward_and_slopes(
        big_mu[::-2][::-1], np.asfortranarray(v), d.view(Tagged), np.ascontiguousarray(f.T).T,
        np.repeat(w, 3)[::3])
    for a, b in zip(expected[:2], got[:2]):
        np.testing.assert_allclose(a, b, rtol=1e-13)


def test_results_are_new_owned_writeable_arrays_and_inputs_untouched():
    mu, v, d, f, w = field(4)
    before = [x.copy() for x in (mu, v, d, f, w)]
    p, slopes, total = placings.forward_and_slopes(mu, v, d, f, w)
    for arr in (p, slopes):
        assert arr.dtype == np.float64 and arr.ndim == 1 and arr.shape == (4,)
        assert arr.flags.c_contiguous and arr.flags.writeable
        arr[0] = 42.0  # the caller owns it
    assert type(total) is float
    for x, y in zip(before, (mu, v, d, f, w)):
        np.testing.assert_array_equal(x, y)


def test_internal_failure_is_a_base_exception_with_a_diagnostic(capfd):
    mu, v, d, f, w = field(3)
    with pytest.raises(BaseException) as info:
        placings.forward_and_slopes(mu, v[:2], d, f, w)
    exc = info.value
    assert not isinstance(exc, Exception)
    assert type(exc).__name__ == "InternalFailure"
    assert type(exc).__bases__ == (BaseException,)
    assert exc.args == (str(exc),) and "'v'" in str(exc)
    err = capfd.readouterr().err
    assert str(exc) in err and ".cpp:" in err
    # created once per process: every failure has the same class
    with pytest.raises(BaseException) as again:
        placings.forward_and_slopes(mu, v, d[:2], f, w)
    assert type(again.value) is type(exc)
    # later calls are unaffected
    assert placings.forward_and_slopes(mu, v, d, f, w)[2] > 0.99


def factor_kernel_call():
    rng = np.random.default_rng(0)
    n, m = 400, 64
    args = (rng.normal(size=n), rng.normal(size=(n, 2)) * 0.3, np.ones(n), rng.normal(size=(m, 2)),
            np.full(m, 1.0 / m))
    return (lambda points: placings.win_probabilities_factor(*args, points=points)), 1001


def classic_calibrate_call():
    x = np.arange(60001) - 30000.0
    density = np.exp(-0.5 * (x / 5000.0) ** 2)
    density /= density.sum()
    offsets = list(np.linspace(-500, 500, 10))
    return (lambda samples: placings.classic_calibrate(
        density, [0.1] * 10, list(np.linspace(3000, -3000, samples)), offsets, 3)), 50


def ticks_during(call):
    """(start, end, ticks): the interval of call() and the times at which another
    Python thread, ticking about every millisecond, got to run."""
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    ticker.join()
    assert stamps and stamps[0] < start
    return start, end, stamps


@pytest.mark.parametrize("make_call, releases", [(factor_kernel_call, True), (classic_calibrate_call, False)],
                         ids=["kernel", "classic-keeps-the-lock"])
def test_other_threads_run_while_a_kernel_runs_unless_it_keeps_the_lock(make_call, releases):
    # The ticking thread can only run while this thread's call does not hold the
    # interpreter lock. The call's size (its work grows in proportion) is scaled
    # to last about 0.4 s, and doubled while it lasts less than 0.3 s.
    call, size = make_call()
    times = []
    for _ in range(2):  # the first call may build the pool
        before = time.perf_counter()
        call(size)
        times.append(time.perf_counter() - before)
    size = max(size, int(size * 0.4 / min(times)))
    for _ in range(4):
        start, end, stamps = ticks_during(lambda: call(size))
        if end - start > 0.3:
            break
        size *= 2
    assert end - start > 0.3, "the call is too short to show anything"
    # Only switches just before the call starts or just after it returns can put a
    # tick at the edges of the measured interval.
    inside = [s for s in stamps if start + 0.05 < s < end - 0.05]
    if releases:
        assert len(inside) > 20, len(inside)
        assert min(inside) < (start + end) / 2 < max(inside)  # ticks throughout the call
    else:
        assert not inside, len(inside)


def test_calls_from_several_threads_share_the_pool():
    rng = np.random.default_rng(1)
    n, m = 30, 16
    args = (rng.normal(size=n), rng.normal(size=(n, 2)) * 0.3, np.ones(n), rng.normal(size=(m, 2)),
            np.full(m, 1.0 / m))
    expected = placings.win_probabilities_factor(*args)[0]
    results = []

    def worker():
        for _ in range(5):
            results.append(placings.win_probabilities_factor(*args)[0])

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 20
    for r in results:
        np.testing.assert_allclose(r, expected, rtol=1e-13)


def test_import_does_not_import_numpy_and_reinitialisation_is_refused():
    proc = run_python("""
        import sys
        import placings
        print('numpy' in sys.modules)
        del sys.modules['placings']
        try:
            import placings
        except ImportError as e:
            print('ImportError', e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "False"
    assert lines[1].startswith("ImportError") and "once" in lines[1]


def test_missing_numpy_is_an_internal_failure():
    proc = run_python("""
        import sys
        import placings
        sys.modules['numpy'] = None
        try:
            placings.forward_and_slopes([0.0], [[0.0]], [1.0], [[0.0]], [1.0])
        except BaseException as e:
            print(type(e).__name__, '|', e)
    """)
    assert proc.returncode == 0, proc.stderr
    name, message = proc.stdout.strip().split(" | ", 1)
    assert name == "InternalFailure"
    assert message.startswith("Failed to access NumPy array API capsule")


SHUTDOWN_SCRIPT = """
import threading, time
import numpy as np
import placings

rng = np.random.default_rng(1)
n, m = 60, 16
args = (rng.normal(size=n), rng.normal(scale=0.3, size=(n, 2)), np.ones(n),
        rng.normal(size=(m, 2)), np.full(m, 1.0 / m))

def loop():
    while True:
        placings.win_probabilities_factor(*args, 2001)

threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)

class SlowFinaliser:  # finalised after daemon threads are told to stop: a kernel ends meanwhile
    def __del__(self):
        time.sleep(0.3)

slow = SlowFinaliser()
"""


def test_daemon_thread_inside_a_kernel_at_interpreter_exit():
    # The interpreter ends such a thread when it tries to take the lock back;
    # that must unwind through the entry point quietly, not crash the process.
    for _ in range(5):
        proc = run_python(SHUTDOWN_SCRIPT, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stderr == ""


def test_thread_settings_changed_after_import_take_effect_at_the_first_call():
    code = """
        import os, numpy as np, placings
        os.environ["PLACINGS_NUM_THREADS"] = "3"
        before = len(os.listdir("/proc/self/task"))
        placings.win_probabilities_factor(np.zeros(2), np.zeros((2, 0)), np.ones(2),
                                          np.zeros((4, 0)), np.ones(4))
        print(len(os.listdir("/proc/self/task")) - before)
    """
    proc = run_python(code, {"PLACINGS_NUM_THREADS": "", "OMP_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "3"
