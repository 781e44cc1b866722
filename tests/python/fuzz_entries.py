"""Property-based fuzzing of every entry point.

Each example is one call with generated arguments: mostly valid small fields
(so that the kernels really run), laid out in every memory order, with a few
arguments replaced by wild ones (wrong shapes, element types, dimensions,
special values, integers at and beyond their ranges, non-numbers). Every call
must either return results of the documented layout or raise one of the
exceptions a caller can meet, and must leave its arguments as they were.

A crash or a hang must not take the test runner down silently, so this runs as
a script in a child process (tests/python/test_fuzz.py, `make fuzz-hypothesis`):
the call about to be made is written to a file first, and a watchdog ends a
call that runs too long with a dump of every thread.

    python fuzz_entries.py [--examples N] [--seconds S] [--seed S] [--only NAME]

Without --seconds one derandomized round of N examples per entry point is run;
with it, rounds with seeds S, S+1, ... until the time is spent.
"""

import argparse
import collections
import faulthandler
import gc
import math
import os
import sys
import time
import warnings

import numpy as np
from hypothesis import HealthCheck, Phase, example, given, seed, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import placings

WATCHDOG_FILE = sys.stderr
CALL_TIMEOUT = float(os.environ.get("PLACINGS_FUZZ_CALL_TIMEOUT", "60"))

NAN, INF = math.nan, math.inf
FLOAT_SPECIALS = [NAN, INF, -INF, 0.0, -0.0, -1.0, 1e-300, 5e-324, 1e300, -1e300, 1.7976931348623157e308]
INT_EDGES = [0, 1, 2, 3, 2**32 - 1, 2**32, 2**40, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -1, -2**63, True, False,
             1.0, 2.5, NAN, "3", None, np.int64(2), np.uint64(2**64 - 1), np.int32(-1), np.float64(3.0)]
FLOAT_WILD = [None, "1.0", 1j, 10**400, -10**400, 2**1023, np.float32(0.5), np.int64(-3), True, [1.0], NAN, -INF]
DTYPES = [np.float64, np.float32, np.float16, np.int64, np.int32, np.uint64, np.bool_, object, np.complex128,
          ">f8", ">i8"]


def internal_failure_class():
    """The class of a kernel's internal failure, found by provoking one."""
    mu = np.zeros(3)
    try:
        placings.forward_and_slopes(mu, np.zeros((2, 0)), np.ones(3), np.zeros((1, 0)), np.ones(1))
    except BaseException as e:  # noqa: B902 - derives from BaseException by design
        if type(e).__name__ == "InternalFailure":
            return type(e)
        raise
    raise AssertionError("a short 'v' did not end in an internal failure")


ALLOWED = None  # with the class of internal failures, found at the first call


def allowed_exceptions():
    global ALLOWED
    if ALLOWED is None:
        ALLOWED = (TypeError, OverflowError, ValueError, MemoryError, internal_failure_class())
    return ALLOWED


# ---------------------------------------------------------------- odd objects

class FloatRaises:
    """An object whose float conversion fails with a ValueError."""

    def __float__(self):
        raise ValueError("no float from this object")

    def __repr__(self):
        return "FloatRaises()"


class IndexRaises:
    def __index__(self):
        raise ValueError("no index from this object")

    def __repr__(self):
        return "IndexRaises()"


class LengthRaises:
    """A sequence whose length query fails; its items are still there."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]

    def __repr__(self):
        return f"LengthRaises({self.items!r})"


class Tagged(np.ndarray):
    pass


# ------------------------------------------------------------- array makers

def quiet(fn):
    def wrapped(*a, **k):
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return fn(*a, **k)
    return wrapped


def one_in(k):
    """True with probability 1/k (the generator's bias to simple choices goes to False)."""
    return st.sampled_from([False] * (k - 1) + [True])


@st.composite
def float_array(draw, shape, lo=-2.0, hi=2.0):
    """A float64 array of moderate values, with special values now and then."""
    arr = draw(hnp.arrays(np.float64, shape, elements=st.floats(lo, hi, allow_subnormal=False)))
    if arr.size and draw(one_in(8)):
        flat = arr.reshape(-1)
        for _ in range(draw(st.integers(1, 3))):
            flat[draw(st.integers(0, arr.size - 1))] = draw(st.sampled_from(FLOAT_SPECIALS))
    return arr


@st.composite
def laid_out(draw, arr):
    """The same values in another memory layout: reversed, strided, Fortran order, offset,
    misaligned, read-only, subclass; or a read-only broadcast of the first value (zero strides)."""
    how = draw(st.sampled_from(["plain", "reversed", "strided", "fortran", "offset", "misaligned", "read-only",
                                "subclass", "broadcast"]))
    if max(arr.shape, default=0) > 2**20:  # a matrix without values: a base for a view would be huge
        return arr
    if how == "misaligned" and arr.dtype != object:
        raw = np.zeros(arr.nbytes + 1, np.uint8)
        view = raw[1:].view(arr.dtype).reshape(arr.shape)
        view[...] = arr
        return view
    if how == "read-only":
        arr = arr.copy()
        arr.flags.writeable = False
        return arr
    if how == "broadcast" and arr.size:
        return np.broadcast_to(arr.reshape(-1)[:1].reshape((1,) * arr.ndim), arr.shape)
    if how == "reversed" and arr.ndim:
        flip = (slice(None, None, -1),) * arr.ndim
        return arr[flip].copy()[flip]
    if how == "strided" and arr.ndim:
        steps = tuple(draw(st.integers(2, 3)) for _ in range(arr.ndim))
        base = np.full(tuple(s * t + 1 for s, t in zip(arr.shape, steps)), 7, dtype=arr.dtype)
        view = base[tuple(slice(1, None, t) for t in steps)][tuple(slice(0, s) for s in arr.shape)]
        view[...] = arr
        return view
    if how == "fortran":
        return np.asfortranarray(arr)
    if how == "offset":
        base = np.zeros(arr.size + 1, dtype=arr.dtype)
        base[1:] = arr.reshape(-1)
        return base[1:].reshape(arr.shape)
    if how == "subclass":
        return arr.view(Tagged)
    return arr


@st.composite
def wild_array(draw, shape, dtype=np.float64):
    """An array of a wrong shape, dimension or element type (or all of these)."""
    shape = tuple(shape)
    shapes = [(), (0,), (0, 0), (1, 1, 1)]
    if shape:
        shapes += [(max(shape[0] - 1, 0),) + shape[1:], (shape[0] + 1,) + shape[1:], shape + (1,),
                   (shape[0],) if len(shape) > 1 else (shape[0], 2), (0,) + shape[1:]]
    if len(shape) == 2:  # no values, and a dimension as long as no real table could be
        shapes += [(shape[0], max(shape[1] - 1, 0)), (shape[0], shape[1] + 1), (shape[0], 0), (0, 2**40),
                   (2**40, 0), (0, 2**50)]
    change = draw(st.sampled_from(["shape", "element type", "both"]))
    new_shape = draw(st.sampled_from(shapes)) if change != "element type" else shape
    arr = draw(float_array(new_shape, -1e3, 1e3))
    new_type = draw(st.sampled_from(DTYPES[1:])) if change != "shape" else dtype
    arr = quiet(arr.astype)(new_type)
    return draw(laid_out(arr))


# -------------------------------------------------------------- argument kinds

def a1(n, lo=-2.0, hi=2.0):
    return ("A", (n,), lo, hi)


def a2(r, c, lo=-2.0, hi=2.0):
    return ("A", (r, c), lo, hi)


@st.composite
def fill(draw, kind, wild):
    """Turns a description of a valid argument into a value, or into a wild one."""
    tag = kind[0]
    if tag == "A":
        _, shape, lo, hi = kind
        if wild:
            return draw(st.one_of(wild_array(shape),
                                  st.sampled_from([None, 1.0, "x", [0.0, 1.0], (0.5,)])))
        return draw(laid_out(draw(float_array(shape, lo, hi))))
    if tag == "I":
        values = np.asarray(kind[1], dtype=np.int64)
        if wild:
            if draw(st.booleans()):
                return draw(wild_array(values.shape, np.int64))
            values = values.copy()
            if values.size:
                values[draw(st.integers(0, values.size - 1))] = draw(
                    st.sampled_from([-1, -2**63, 2**62, 2**63 - 1, values.size, values.size + 1]))
            elif draw(st.booleans()):
                values = np.array([draw(st.integers(-3, 6))], dtype=np.int64)
        return draw(laid_out(values))
    if tag == "U":
        if wild:
            return draw(st.sampled_from(INT_EDGES + [IndexRaises()]))
        return draw(st.integers(kind[1], kind[2]))
    if tag == "F":
        if wild:
            return draw(st.sampled_from(FLOAT_WILD + [FloatRaises()]))
        return kind[1] if len(kind) > 1 and not draw(st.integers(0, 3)) else draw(
            st.one_of(st.floats(-12, 12), st.sampled_from(FLOAT_SPECIALS)))
    if tag == "T":
        if wild:
            return draw(st.sampled_from([3, None, b"grid", ["grid"], np.str_("grid")]))
        return draw(st.one_of(st.sampled_from(["ibp", "grid", "GRID", "", "grid\0", "\ud800"]), st.text(max_size=6)))
    if tag == "S":
        values = draw(st.lists(st.floats(kind[2], kind[3]), min_size=kind[1], max_size=kind[1]))
        if values and draw(one_in(8)):
            values[draw(st.integers(0, len(values) - 1))] = draw(st.sampled_from(FLOAT_SPECIALS))
        if wild:
            return draw(st.sampled_from([
                "abc", None, 3.0, {1: 2.0}, iter(values), values + [None], values + ["1.5"], values + [1j],
                values + [10**400], values + [FloatRaises()], LengthRaises(values),
                np.array(values, dtype=np.complex128), np.array(values).reshape(-1, 1) if values else
                np.zeros((0, 2)), np.array(values, dtype=object), values + [NAN, INF]]))
        container = draw(st.sampled_from(["list", "tuple", "array", "int-array", "float32-array"]))
        if container == "tuple":
            return tuple(values)
        if container == "array":
            return draw(laid_out(np.array(values)))
        if container == "int-array":
            return np.array([int(x) if abs(x) < 2**62 else 0 for x in values], dtype=np.int64)
        if container == "float32-array":
            return np.array(values, dtype=np.float32)
        return values
    raise ValueError(kind)


def window_or_absent():
    return ("F", NAN)


# Each entry point: a strategy for the valid sizes it draws, and from those the
# parameter list (name, kind, optional) and the documented result layout.
#   result layouts: "n" an R1 of n, "nn" an R1 of n*n, "nk" an R1 of n**k,
#                   "f" a float, "list" a list of floats of length n.

@st.composite
def factor_sizes(draw):
    return draw(st.integers(0, 4)), draw(st.integers(0, 2)), draw(st.integers(0, 3))


def factor_params(n, q, m, f_name="f"):
    return [("mu", a1(n)), ("v", a2(n, q, -0.5, 0.5)), ("d", a1(n, 0.05, 2.0)), (f_name, a2(m, q)),
            ("w", a1(m, 0.0, 1.0))]


def small_points(lo=0, hi=48):
    return ("U", lo, hi)


@st.composite
def forward_call(draw, name):
    n, q, m = draw(factor_sizes())
    params = factor_params(n, q, m) + [("points", small_points(), True), ("lo", window_or_absent(), True),
                                       ("hi", window_or_absent(), True)]
    layout = ["n", "n", "f"] if name == "forward_and_slopes" else ["n", "f"]
    return params, layout


@st.composite
def prefixes_call(draw):
    n, q, m = draw(factor_sizes())
    params = factor_params(n, q, m) + [("points", small_points(), True), ("lo", window_or_absent(), True),
                                       ("hi", window_or_absent(), True), ("k", ("U", 1, 3), True)]
    return params, ["nk", "f"]


@st.composite
def jvp_call(draw):
    n, q, m = draw(factor_sizes())
    params = factor_params(n, q, m) + [("h", a1(n)), ("points", small_points(), True), ("form", ("T",), True)]
    return params, "n"


@st.composite
def separated_call(draw):
    n, q, m = draw(factor_sizes())
    params = factor_params(n, q, m) + [("points", small_points(), True), ("rm", ("U", 0, 10), True),
                                       ("rs", ("U", 0, 6), True)]
    return params, ["n", "f"]


@st.composite
def base_call(draw):
    n, q, m = draw(factor_sizes())
    params = factor_params(n, q, m, "f_nodes") + [
        ("points", small_points()), ("lo", window_or_absent()), ("hi", window_or_absent()),
        ("base_id", ("U", 0, 9)), ("params", ("S", draw(st.integers(0, 7)), 0.1, 4.0))]
    return params, ["n", "n", "f"]


@st.composite
def ghk_call(draw):
    n, q, _ = draw(factor_sizes())
    params = [("mu", a1(n)), ("v", a2(n, q, -0.5, 0.5)), ("d", a1(n, 0.05, 2.0)),
              ("r_draws", ("U", 0, 40), True), ("seed", ("U", 0, 2**64 - 1), True)]
    return params, "n"


@st.composite
def reduced_rank_call(draw):
    n, q, _ = draw(factor_sizes())
    r = draw(st.integers(0, 6))
    params = [("mu", a1(n)), ("v", a2(n, q, -0.5, 0.5)), ("d", a1(n, 0.05, 2.0)), ("z", a2(r, q + 1))]
    return params, "n"


def block_starts(draw, n):
    k = draw(st.integers(0, 3))
    starts = sorted(draw(st.lists(st.integers(0, n), min_size=k, max_size=k)))
    if starts and draw(st.booleans()):
        starts[0] = 0
    if len(starts) > 1 and draw(one_in(6)):
        starts = starts[::-1]  # decreasing
    return starts


@st.composite
def block_call(draw):
    n, f = draw(st.integers(0, 5)), draw(st.integers(0, 3))
    params = [("mu", a1(n)), ("sd", a1(n, 0.1, 2.0)), ("v", a1(n, -1.0, 1.0)), ("starts", ("I", block_starts(draw, n))),
              ("a_nodes", a1(f)), ("a_weights", a1(f, 0.0, 1.0)), ("points", small_points(), True),
              ("lo", window_or_absent(), True), ("hi", window_or_absent(), True),
              ("fast_max_entries", ("U", 0, 40), True)]
    return params, "n"


@st.composite
def block_r_call(draw):
    n, f, r = draw(st.integers(0, 5)), draw(st.integers(0, 3)), draw(st.integers(0, 2))
    params = [("mu", a1(n)), ("sd", a1(n, 0.1, 2.0)), ("v", a2(n, r, -1.0, 1.0)),
              ("starts", ("I", block_starts(draw, n))), ("nodes", a2(f, r)), ("weights", a1(f, 0.0, 1.0)),
              ("points", small_points(), True), ("lo", window_or_absent(), True), ("hi", window_or_absent(), True)]
    return params, "n"


@st.composite
def tree_call(draw):
    n, f = draw(st.integers(0, 5)), draw(st.integers(1, 3))
    starts = block_starts(draw, n) or [0]
    k = len(starts)
    internal = draw(st.integers(1, 3))
    m = k + internal
    # Every node's parent is an internal node of a higher index; the last is the root.
    parent = [draw(st.integers(max(node + 1, k), m - 1)) for node in range(m - 1)] + [-1]
    shape = draw(st.sampled_from(["tree", "tree", "tree", "cycle", "self", "beyond", "leaf-parent", "no-root"]))
    if shape == "cycle":
        parent[-1] = k  # the root points down into the tree
    elif shape == "self":
        parent[k] = k
    elif shape == "beyond":
        parent[draw(st.integers(0, m - 1))] = m + draw(st.integers(0, 2**40))
    elif shape == "leaf-parent":
        parent[draw(st.integers(0, m - 1))] = draw(st.integers(0, k - 1))
    elif shape == "no-root":
        parent[-1] = m - 2 if m > 1 else 0
    params = [("mu", a1(n)), ("sd", a1(n, 0.1, 2.0)), ("v", a1(n, -1.0, 1.0)), ("starts", ("I", starts)),
              ("parent", ("I", parent)), ("lam", a1(m, 0.0, 1.0)), ("a_nodes", a1(f)),
              ("a_weights", a1(f, 0.0, 1.0)), ("points", small_points(0, 40)), ("lo", ("F", -8.0)),
              ("hi", ("F", 8.0))]
    return params, "n"


@st.composite
def topk_call(draw, name):
    n = draw(st.integers(0, 5))
    place = ("k", ("U", 0, n + 1)) if name != "rank_marginal_jacobian" else ("r", ("U", 0, n + 1))
    window = [("lo", ("F", -8.0)), ("hi", ("F", 8.0)), ("points", small_points())]
    head = [("mu", a1(n)), ("sd", a1(n, 0.1, 2.0))]
    if name == "rank_marginals":
        return head + window, "nn"
    if name == "top_k_window":
        return head + [place, ("delta", ("F", 1e-12), True), ("pad_sds", ("F", 2.0), True)], ["f", "f"]
    layout = {"top_k": "n", "top_k_slopes": ["n", "n"], "rank_marginal_jacobian": ["n", "nn"],
              "top_k_jacobians": ["nn", "nn"]}[name]
    return head + [place] + window, layout


@st.composite
def classic_call(draw, name):
    cells, n = draw(st.integers(0, 30)), draw(st.integers(0, 4))
    density = ("S", cells, 0.0, 1.0)
    if name == "classic_state_prices":
        return [("density", density), ("offsets", ("S", n, -40.0, 40.0))], "list"
    samples = draw(st.integers(0, 6))
    return [("density", density), ("prices", ("S", n, 0.0, 1.0)), ("offset_samples", ("S", samples, -20.0, 20.0)),
            ("guess", ("S", draw(st.integers(0, 4)), -10.0, 10.0)), ("n_iter", ("U", 0, 4), True)], "list"


CALLS = {
    "forward_and_slopes": forward_call("forward_and_slopes"),
    "ordered_prefixes": prefixes_call(),
    "block_race": block_call(),
    "block_race_r": block_r_call(),
    "jacobian_vector_product": jvp_call(),
    "win_probabilities_factor_separated": separated_call(),
    "ghk_all_shares": ghk_call(),
    "win_probabilities_factor": forward_call("win_probabilities_factor"),
    "tree_race": tree_call(),
    "top_k": topk_call("top_k"),
    "top_k_slopes": topk_call("top_k_slopes"),
    "top_k_window": topk_call("top_k_window"),
    "rank_marginals": topk_call("rank_marginals"),
    "rank_marginal_jacobian": topk_call("rank_marginal_jacobian"),
    "top_k_jacobians": topk_call("top_k_jacobians"),
    "forward_and_slopes_base": base_call(),
    "classic_state_prices": classic_call("classic_state_prices"),
    "classic_calibrate": classic_call("classic_calibrate"),
    "per_winner_reduced_rank": reduced_rank_call(),
}

# Sizes that a kernel would really work through if the rest of the call is
# valid, point by point or iteration by iteration, without a table that grows
# with them (so no allocation refuses them): wild values beyond these caps are
# brought down to the cap, as such a call would run for hours. Values beyond the
# integer range still reach every parameter. r_draws is capped below the size
# whose table is refused at once, since a table of a few GiB would be filled.
STREAMED = {"forward_and_slopes", "win_probabilities_factor", "jacobian_vector_product",
            "forward_and_slopes_base", "block_race", "block_race_r"}


def work_cap(name, pname):
    if pname == "points" and name in STREAMED:
        return 2**14
    return {"n_iter": 2**10, "r_draws": 2**16}.get(pname)


@st.composite
def call(draw, name):
    """(args, kwargs, layout) for one call of `name`."""
    params, layout = draw(CALLS[name])
    # Half the calls are valid throughout, so that the kernels run; the others
    # have one wild argument, or each argument wild with probability 1/3.
    mode = draw(st.sampled_from(["valid", "valid", "valid", "one", "one", "many"]))
    chosen = draw(st.integers(0, len(params) - 1))
    values = []
    for i, p in enumerate(params):
        pname, kind = p[0], p[1]
        optional = len(p) > 2
        if optional and draw(one_in(3)):
            values.append((pname, None, False))  # omitted
            continue
        wild = mode == "one" and i == chosen or mode == "many" and draw(one_in(3))
        value = draw(fill(kind, wild))
        cap = work_cap(name, pname)
        if cap and isinstance(value, (int, np.integer)) and cap < int(value) < 2**64:
            if pname != "r_draws" or int(value) < 2**40:
                value = cap
        values.append((pname, value, True))
    # Positional up to some point, then keywords in a shuffled order.
    given_values = [(pn, v) for pn, v, present in values if present]
    cut = draw(st.integers(0, len(values)))
    args, kwargs = [], {}
    for i, (pname, value, present) in enumerate(values):
        if i < cut and present and all(pr for _, _, pr in values[:i]):
            args.append(value)
        elif present:
            kwargs[pname] = value
    kwargs = dict(draw(st.permutations(list(kwargs.items())))) if kwargs else {}
    binding = draw(st.sampled_from(["plain"] * 37 + ["unknown", "twice", "extra"]))
    if binding == "unknown":
        kwargs["bogus"] = 1.0  # names no parameter
    elif binding == "twice" and given_values:
        kwargs[given_values[0][0]] = given_values[0][1]  # maybe given twice
    elif binding == "extra":
        args = [v for _, v in given_values] + [0] * draw(st.integers(1, 2))  # too many positional
        kwargs = {}
    return args, kwargs, layout


# ------------------------------------------------------------------- checking

def snapshot(value):
    """What a call must leave unchanged: the bytes of an array and of every base under it."""
    if isinstance(value, np.ndarray):
        layers = []
        obj = value
        while isinstance(obj, np.ndarray):
            if obj.dtype == object:
                layers.append((obj.shape, obj.strides, [id(x) for x in obj.reshape(-1).tolist()]
                               if obj.size else []))
            else:
                layers.append((obj.shape, obj.strides, obj.flags.writeable, obj.tobytes(order="A")))
            obj = obj.base
        return ("array", layers)
    if isinstance(value, list):
        return ("list", [id(x) for x in value], [repr(x) for x in value])
    if isinstance(value, LengthRaises):
        return ("seq", [repr(x) for x in value.items])
    return ("other", id(value))


def describe(value):
    if isinstance(value, np.ndarray):
        values = f"np.array({value.tolist()!r}" if value.size else f"np.empty({value.shape}"
        return (f"{values}, dtype={value.dtype.str!r}) "
                f"[shape {value.shape}, strides {value.strides}, {type(value).__name__}]")
    return repr(value)


def describe_call(name, args, kwargs):
    parts = [describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()]
    return f"placings.{name}(" + ", ".join(parts) + ")"


def expected_length(code, n, k):
    return {"n": n, "nn": n * n, "nk": n ** k if k is not None else None}[code]


def check_result(name, result, layout, n, k):
    if layout == "list":
        assert type(result) is list, f"{name} returned {type(result).__name__}, not a list"
        assert len(result) == n, f"{name} returned {len(result)} values for {n} entrants"
        assert all(type(x) is float for x in result)
        return
    codes = layout if isinstance(layout, list) else [layout]
    items = result if isinstance(layout, list) else (result,)
    if isinstance(layout, list):
        assert type(result) is tuple and len(result) == len(codes), f"{name} returned {result!r}"
    for code, item in zip(codes, items):
        if code == "f":
            assert type(item) is float, f"{name} returned {type(item).__name__} for a float"
            continue
        assert type(item) is np.ndarray, f"{name} returned {type(item).__name__} for an array"
        assert item.dtype == np.float64 and item.ndim == 1, (item.dtype, item.shape)
        assert item.flags.c_contiguous and item.flags.writeable, f"{name}: result flags {item.flags}"
        want = expected_length(code, n, k)
        assert item.shape == (want,), f"{name}: result of length {item.shape} where {want} was documented"


def entrants(name, args, kwargs, params_order):
    """n (and k) as the documented result layout sees them, from the call's own arguments."""
    bound = dict(zip(params_order, args))
    bound.update(kwargs)
    def length(seq):
        return len(seq.items) if isinstance(seq, LengthRaises) else len(seq)

    if name == "classic_state_prices":
        return length(bound["offsets"]), None
    if name == "classic_calibrate":
        return length(bound["prices"]), None
    k = int(bound.get("k", 3)) if name == "ordered_prefixes" else None
    return len(bound["mu"]), k


PARAM_ORDER = {}


def parameter_names(name):
    if name not in PARAM_ORDER:
        import inspect
        PARAM_ORDER[name] = list(inspect.signature(getattr(placings, name)).parameters)
    return PARAM_ORDER[name]


LAST_CALL = os.environ.get("PLACINGS_FUZZ_LAST_CALL")


def note_call(text):
    """Writes the call about to be made where it survives a crash of this process."""
    if LAST_CALL:
        with open(LAST_CALL, "w") as out:
            out.write(text + "\n")


OUTCOMES = collections.defaultdict(collections.Counter)


def check_call(name, args, kwargs, layout):
    fn, allowed = getattr(placings, name), allowed_exceptions()
    values = list(args) + list(kwargs.values())
    before = [snapshot(v) for v in values]
    # A collection in the middle would free cycles left by the generator that
    # still hold these arguments, and move their counts: none until recounted.
    gc.disable()
    counts = reference_counts(values)
    text = describe_call(name, args, kwargs)
    note_call(text)
    faulthandler.dump_traceback_later(CALL_TIMEOUT, exit=True, file=WATCHDOG_FILE)
    try:
        result = fn(*args, **kwargs)
    except allowed as e:
        OUTCOMES[name][type(e).__name__] += 1
        check_error(name, text, e)
    except BaseException as e:  # noqa: B902 - anything else is a fault
        raise AssertionError(f"{text} raised {type(e).__name__}: {e}") from e
    else:
        OUTCOMES[name]["result"] += 1
        check_success(name, text, result, layout, args, kwargs, values)
        del result
    finally:
        faulthandler.cancel_dump_traceback_later()
    for i, old in enumerate(before):
        assert snapshot(values[i]) == old, f"{text} wrote into an argument: {describe(values[i])}"
    after = reference_counts(values)
    gc.enable()
    for i, (c0, c1) in enumerate(zip(counts, after)):
        assert c0 == c1, f"{text}: reference count of {describe(values[i])} went from {c0} to {c1}"


def reference_counts(values):
    """Counts of the arguments that a call could leak a reference to (None for shared immortals)."""
    kinds = (np.ndarray, list, tuple, LengthRaises, FloatRaises, IndexRaises)
    return [sys.getrefcount(v) if isinstance(v, kinds) else None for v in values]


def check_error(name, text, error):
    message = str(error)
    if type(error) is TypeError:
        assert message.startswith(("argument '", f"{name}()")), f"{text}: unclear TypeError {message!r}"
    elif type(error) is not MemoryError:  # Python's own MemoryError carries no text
        assert message, f"{text} raised {type(error).__name__} without a message"


def check_success(name, text, result, layout, args, kwargs, values):
    n, k = entrants(name, args, kwargs, parameter_names(name))
    check_result(name, result, layout, n, k)
    items = result if isinstance(result, tuple) else (result,)
    for out in items:
        if isinstance(out, np.ndarray):
            for value in values:
                if isinstance(value, np.ndarray):
                    assert not np.shares_memory(out, value), f"{text}: a result shares an argument's memory"


# --------------------------------------------------------------- the runner

def fuzz_test(name, examples, run_seed):
    extra = {"derandomize": True} if run_seed is None else {}
    config = settings(max_examples=examples, deadline=None, database=None, print_blob=False,
                      phases=[Phase.explicit, Phase.generate, Phase.shrink],
                      suppress_health_check=list(HealthCheck), **extra)

    @config
    @given(call(name))
    def run(case):
        args, kwargs, layout = case
        check_call(name, args, kwargs, layout)

    for ex in EXAMPLES.get(name, []):
        run = example(ex)(run)
    if run_seed is not None:
        run = seed(run_seed)(run)
    return run


def example_field(n=3):
    mu = np.linspace(-0.5, 0.5, n)
    return [mu, np.full((n, 1), 0.2), np.ones(n), np.array([[-1.0], [1.0]]), np.array([0.5, 0.5])]


# Calls made on every run whatever the generator draws: sizes that no table could
# hold, a parent cycle, decreasing starts, a matrix with no values and 2**40 rows,
# a sequence whose length query fails.
EXAMPLES = {
    "top_k": [([np.zeros(3), np.ones(3), 1, -8.0, 8.0, 2**40], {}, "n")],
    "rank_marginals": [([np.zeros(3), np.ones(3), -8.0, 8.0, 2**64 - 1], {}, "nn")],
    "ordered_prefixes": [(example_field(), {"points": 2**40}, ["nk", "f"])],
    "ghk_all_shares": [(example_field()[:3], {"r_draws": 2**40}, "n")],
    "forward_and_slopes": [(example_field()[:3] + [np.empty((2**40, 0)), np.ones(2)], {}, ["n", "n", "f"])],
    "tree_race": [([np.zeros(3), np.ones(3), np.zeros(3), np.array([0, 2]), np.array([2, 3, 3, 2, -1]),
                    np.ones(5), np.zeros(1), np.ones(1), 9, -8.0, 8.0], {}, "n")],
    "block_race": [([np.zeros(4), np.ones(4), np.zeros(4), np.array([3, 1, 0]), np.zeros(1), np.ones(1)],
                     {"points": 9}, "n")],
    "classic_state_prices": [([[0.25] * 4, LengthRaises([0.5, -0.5])], {}, "list")],
}


def quiet_kernel_diagnostics():
    """Sends the diagnostics of internal failures (one per refused call, written to
    the C stream) to PLACINGS_FUZZ_KERNEL_LOG, by default nowhere; Python's own
    output, the watchdog's thread dumps and a crash's traceback still reach the
    real standard error."""
    sys.stderr.flush()
    real = os.fdopen(os.dup(2), "w", buffering=1)
    log = os.open(os.environ.get("PLACINGS_FUZZ_KERNEL_LOG", os.devnull), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    os.dup2(log, 2)
    os.close(log)
    sys.stderr = real
    faulthandler.enable(file=real, all_threads=True)
    return real


def main(argv=None):
    global WATCHDOG_FILE
    warnings.simplefilter("ignore")  # e.g. complex items read as floats in a sequence
    WATCHDOG_FILE = quiet_kernel_diagnostics()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=int(os.environ.get("PLACINGS_FUZZ_EXAMPLES", "40")))
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("PLACINGS_FUZZ_SECONDS", "0")))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--only", action="append", default=[])
    opts = parser.parse_args(argv)
    names = opts.only or placings.__all__
    faults = []
    start = time.monotonic()
    rounds = 0
    while True:
        run_seed = None if not opts.seconds else (opts.seed or 0) + rounds
        for name in names:
            t0 = time.monotonic()
            try:
                fuzz_test(name, opts.examples, run_seed)()
            except Exception as e:  # a falsified property: Hypothesis printed the example
                inner = "".join(f"\n  because: {x!r}" for x in getattr(e, "exceptions", ()))
                faults.append(f"{name}: {type(e).__name__}: {e}")
                print(f"FAULT in {name} (seed {run_seed}): {e}{inner}", flush=True)
            seen = ", ".join(f"{k} {v}" for k, v in sorted(OUTCOMES[name].items()))
            print(f"{name}: {opts.examples} examples in {time.monotonic() - t0:.2f} s"
                  + ("" if run_seed is None else f" (seed {run_seed})") + f"; calls so far: {seen}", flush=True)
        rounds += 1
        if not opts.seconds or time.monotonic() - start > opts.seconds:
            break
    print(f"{rounds} round(s) over {len(names)} entry points in {time.monotonic() - start:.1f} s; "
          f"{len(faults)} fault(s)", flush=True)
    for f in faults:
        print("  " + f.splitlines()[0])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
