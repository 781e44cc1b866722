"""Coverage-guided fuzzing of the entry points' argument binding and conversions.

Each input picks an entry point, a positional/keyword layout and arguments of many
Python kinds: NumPy arrays of any dtype, dimension, shape, strides, order and
alignment (empty, too short, with NaN, infinities and huge values), lists, tuples,
str, bytes, None, bools, integers at the edges, floats, and objects whose
__float__, __index__, __len__ or __iter__ raise or return the wrong type; then
unknown keywords, duplicated arguments and too many positionals. Arguments that
fit a parameter are drawn more often than not, so that the kernels behind the
binder run too, on small fields.

Every call must return, or raise TypeError, OverflowError, ValueError,
MemoryError, the module's InternalFailure, or the exception that one of the odd
objects raised itself. Anything else, a crash or a sanitizer report is a finding.

Run through `make fuzz-atheris` (clang build, sanitizer runtime preloaded).
"""

import os
import sys

import atheris

import numpy as np  # not instrumented: the coverage that steers is the module's own
import placings

ALLOWED = (TypeError, OverflowError, ValueError, MemoryError)


class Raised(Exception):
    """Raised by the odd objects' special methods; passing it on is correct."""


# --- odd objects -----------------------------------------------------------

class FloatRaises:
    def __float__(self):
        raise Raised("__float__")


class FloatWrongType:
    def __float__(self):
        return "1.5"


class FloatSubclassResult:
    def __float__(self):
        class F(float):
            pass
        return F(2.5)


class IndexRaises:
    def __index__(self):
        raise Raised("__index__")


class IndexWrongType:
    def __index__(self):
        return 3.0


class IndexHuge:
    def __index__(self):
        return 2**70


class IndexGood:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class LenRaises:
    def __len__(self):
        raise Raised("__len__")

    def __getitem__(self, i):
        if i < 3:
            return float(i)
        raise IndexError(i)


class LenLies:
    """A sequence whose __len__ is far from the number of items it yields."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        raise IndexError(i)


class IterRaises:
    def __len__(self):
        return 4

    def __getitem__(self, i):
        return 1.0

    def __iter__(self):
        yield 1.0
        yield 2.0
        raise Raised("__iter__")


class IterWrongType:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        return 1.0

    def __iter__(self):
        return 5


class ArraySubclass(np.ndarray):
    pass


ODD_FACTORIES = [
    lambda fdp: FloatRaises(),
    lambda fdp: FloatWrongType(),
    lambda fdp: FloatSubclassResult(),
    lambda fdp: IndexRaises(),
    lambda fdp: IndexWrongType(),
    lambda fdp: IndexHuge(),
    lambda fdp: IndexGood(fdp.ConsumeIntInRange(-2, 40)),
    lambda fdp: LenRaises(),
    lambda fdp: LenLies(fdp.ConsumeIntInRange(-1, 10**6) if fdp.ConsumeBool() else 2**fdp.ConsumeIntInRange(20, 62),
                        [0.5] * fdp.ConsumeIntInRange(0, 5)),
    lambda fdp: IterRaises(),
    lambda fdp: IterWrongType(),
    lambda fdp: [FloatRaises()],
    lambda fdp: [1.0, FloatWrongType()],
    lambda fdp: (IndexGood(2), 1.0),
    lambda fdp: object(),
    lambda fdp: {"a": 1.0},
    lambda fdp: {1.0, 2.0},
    lambda fdp: range(fdp.ConsumeIntInRange(0, 6)),
    lambda fdp: memoryview(b"\x00" * 16),
    lambda fdp: bytearray(b"abc"),
]

# Integers that fail in conversion (negative, past 64 bits) or are harmless in
# any counting parameter ...
INT_EDGES = [0, 1, 2, 3, -1, -2, 2**64, 2**64 + 1, -(2**63), -(2**64), 10**30]
# ... and valid but huge ones. The streaming kernels do work in proportion to
# their lattice points, draws or iterations without holding it in memory, so a
# huge count there is a long computation by design, not a fault: these go only to
# parameters where a huge value must end fast (a threshold, a seed, a place index
# past the field, a 32-bit base id, or a count that sizes a whole table).
HUGE_EDGES = [2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**53, 2**63 - 1, 2**63, 2**64 - 1]
HUGE_OK = {"seed", "fast_max_entries", "k", "r", "base_id"}
HUGE_OK_IN = {("ordered_prefixes", "points")}
FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, float("nan"), float("inf"), float("-inf"), 1e308,
               -1e308, 5e-324, 1e-300, 1e30, -1e30, 2.0**64]
DTYPES = [np.float64, np.float32, np.int64, np.int32, np.uint64, np.int8, np.bool_,
          np.complex128, np.float16, object, ">f8", ">i8", np.longdouble]


def small_int(fdp, huge=False):
    """Mostly small; now and then an edge value (sizes that must fail fast)."""
    if fdp.ConsumeIntInRange(0, 15) == 0:
        edges = INT_EDGES + HUGE_EDGES if huge else INT_EDGES
        return edges[fdp.ConsumeIntInRange(0, len(edges) - 1)]
    return fdp.ConsumeIntInRange(0, 40)


def a_float(fdp):
    c = fdp.ConsumeIntInRange(0, 3)
    if c == 0:
        return FLOAT_EDGES[fdp.ConsumeIntInRange(0, len(FLOAT_EDGES) - 1)]
    if c == 1:
        return fdp.ConsumeRegularFloat()
    return fdp.ConsumeFloatInRange(-4.0, 4.0)


def values(fdp, count, dtype=np.float64):
    out = np.array([a_float(fdp) for _ in range(count)], dtype=np.float64)
    if dtype is np.float64:
        return out
    with np.errstate(all="ignore"):
        try:
            return out.astype(dtype)
        except (TypeError, ValueError, OverflowError):
            return out


def shaped(fdp, base):
    """The same values behind other strides, orders, alignment or classes."""
    c = fdp.ConsumeIntInRange(0, 9)
    if c == 0 and base.ndim >= 1:  # every other element of a longer array
        wide = np.repeat(base, 2, axis=0)
        return wide[::2]
    if c == 1 and base.ndim == 2:
        return np.asfortranarray(base)
    if c == 2 and base.ndim == 2:
        return np.ascontiguousarray(base.T).T
    if c == 3 and base.ndim >= 1:  # reversed: negative strides
        return base[::-1]
    if c == 4 and base.dtype == np.float64 and base.flags.c_contiguous:
        raw = bytearray(b"\x00") + bytearray(base.tobytes())
        view = np.frombuffer(raw, dtype=np.float64, offset=1, count=base.size)
        return view.reshape(base.shape)  # unaligned and read-only? writable bytearray
    if c == 5:
        return base.view(ArraySubclass)
    if c == 6 and base.ndim >= 1:  # zero stride: one element seen many times
        return np.lib.stride_tricks.as_strided(base[:1], shape=base.shape,
                                               strides=(0,) * base.ndim) if base.shape[0] else base
    if c == 7:
        base.setflags(write=False)
    return base


def an_array(fdp, ndim=None, dtype=None, rows=None, cols=None):
    if ndim is None:
        ndim = fdp.ConsumeIntInRange(0, 3)
    if dtype is None:
        dtype = DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)]
    shape = []
    for axis in range(ndim):
        want = rows if axis == 0 else cols
        if want is None or fdp.ConsumeIntInRange(0, 7) == 0:
            want = fdp.ConsumeIntInRange(0, 5)  # including empty and too short
        shape.append(want)
    count = int(np.prod(shape)) if shape else 1
    if ndim == 0 and np.dtype(dtype).kind in "iub":
        # A 0-d integer array converts through __index__: kept small, as a
        # valid count, like the plain integers (see HUGE_EDGES).
        low = 0 if np.dtype(dtype).kind in "ub" else -2
        return np.array(fdp.ConsumeIntInRange(low, 40)).astype(dtype)
    return shaped(fdp, values(fdp, count, dtype).reshape(shape))


def any_value(fdp, n, m):
    c = fdp.ConsumeIntInRange(0, 13)
    if c == 0:
        return an_array(fdp)
    if c == 1:
        return [a_float(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5))]
    if c == 2:
        return tuple(small_int(fdp) for _ in range(fdp.ConsumeIntInRange(0, 4)))
    if c == 3:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 8))
    if c == 4:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 8))
    if c == 5:
        return None
    if c == 6:
        return fdp.ConsumeBool()
    if c == 7:
        return small_int(fdp)
    if c == 8:
        return a_float(fdp)
    if c == 9:
        return np.float64(a_float(fdp)) if fdp.ConsumeBool() else np.int64(fdp.ConsumeIntInRange(-5, 5))
    if c == 10:
        return [[a_float(fdp)] * m for _ in range(n)]
    return ODD_FACTORIES[fdp.ConsumeIntInRange(0, len(ODD_FACTORIES) - 1)](fdp)


# --- parameters and fitting arguments --------------------------------------

def parameters(fn):
    """Names from the text signature: '(a, b=1, ...)'."""
    head = fn.__text_signature__
    inner = head[head.index("(") + 1: head.rindex(")")]
    return [p.split("=")[0].strip() for p in inner.split(",") if p.strip()]


MATRICES = {"v", "f", "f_nodes", "z", "nodes"}
INTEGER_ARRAYS = {"starts", "parent"}
SEQUENCES = {"density", "offsets", "prices", "offset_samples", "guess", "params"}
COUNTS = {"points", "k", "r", "r_draws", "seed", "rm", "rs", "fast_max_entries", "n_iter", "base_id"}
REALS = {"lo", "hi", "delta", "pad_sds"}


def starts_for(fdp, n):
    """Block starts: usually 0 = s0 < s1 < ... < n, sometimes anything."""
    if fdp.ConsumeIntInRange(0, 5) == 0:
        return np.array([small_int(fdp) - 2 for _ in range(fdp.ConsumeIntInRange(0, 4))], dtype=np.int64)
    cuts = sorted({fdp.ConsumeIntInRange(1, max(n - 1, 1)) for _ in range(fdp.ConsumeIntInRange(0, 2))})
    return np.array([0] + [c for c in cuts if c < n], dtype=np.int64)


def fitting_value(fdp, entry, name, n, m, q, blocks):
    if name in MATRICES:
        rows = {"v": n, "f": q, "f_nodes": q, "nodes": q, "z": fdp.ConsumeIntInRange(0, 6)}[name]
        cols = m if name != "z" else fdp.ConsumeIntInRange(0, 4)
        if name == "v" and blocks is not None and fdp.ConsumeBool():
            return shaped(fdp, values(fdp, n))  # block races take a vector v
        return an_array(fdp, 2, np.float64, rows, cols)
    if name in INTEGER_ARRAYS:
        if name == "starts":
            return starts_for(fdp, n)
        count = max(blocks or 1, 1)
        parent = [fdp.ConsumeIntInRange(-1, count - 1) for _ in range(count)]
        if fdp.ConsumeIntInRange(0, 3):
            parent = [-1] + [fdp.ConsumeIntInRange(-1, i - 1) for i in range(1, count)]
        return np.array(parent, dtype=np.int64)
    if name in SEQUENCES:
        count = fdp.ConsumeIntInRange(0, 8)
        kind = fdp.ConsumeIntInRange(0, 3)
        items = [a_float(fdp) for _ in range(count)]
        if name == "density" and fdp.ConsumeBool():
            items = [abs(x) for x in items]
        return (items, tuple(items), np.array(items), range(count))[kind]
    if name in COUNTS:
        if name == "base_id":
            return fdp.ConsumeIntInRange(0, 10) if fdp.ConsumeIntInRange(0, 7) else small_int(fdp, True)
        if name in ("r_draws",):
            return fdp.ConsumeIntInRange(0, 64) if fdp.ConsumeIntInRange(0, 15) else small_int(fdp)
        if name in ("rm", "rs"):
            return fdp.ConsumeIntInRange(0, 12) if fdp.ConsumeIntInRange(0, 15) else small_int(fdp)
        if name == "n_iter":
            return fdp.ConsumeIntInRange(0, 4) if fdp.ConsumeIntInRange(0, 15) else small_int(fdp)
        return small_int(fdp, name in HUGE_OK or (entry, name) in HUGE_OK_IN)
    if name in REALS:
        if fdp.ConsumeIntInRange(0, 3) == 0:
            return float("nan")
        return a_float(fdp)
    if name == "form":
        return ("ibp", "grid", "", "IBP", "grid\x00")[fdp.ConsumeIntInRange(0, 4)]
    if name in ("a_nodes", "a_weights", "weights", "w", "lam"):
        count = q if name != "lam" else max(blocks or 1, 1)
        if fdp.ConsumeIntInRange(0, 7) == 0:
            count = fdp.ConsumeIntInRange(0, 5)
        arr = values(fdp, count)
        if name in ("w", "weights", "a_weights") and fdp.ConsumeBool():
            arr = np.abs(arr) / max(np.abs(arr).sum(), 1.0) if count else arr
        return shaped(fdp, arr)
    # mu, sd, d, h and the rest: one value per entrant
    count = n if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, 6)
    arr = values(fdp, count)
    if name in ("sd", "d") and fdp.ConsumeBool():
        arr = np.abs(arr) + 0.1
    return shaped(fdp, arr)


ENTRIES = [(name, getattr(placings, name)) for name in placings.__all__]
PARAMS = {name: parameters(fn) for name, fn in ENTRIES}


def build_call(fdp):
    name, fn = ENTRIES[fdp.ConsumeIntInRange(0, len(ENTRIES) - 1)]
    params = PARAMS[name]
    n = fdp.ConsumeIntInRange(0, 6)  # entrants
    m = fdp.ConsumeIntInRange(0, 3)  # factors
    q = fdp.ConsumeIntInRange(0, 5)  # quadrature nodes
    blocks = fdp.ConsumeIntInRange(0, 3) if fdp.ConsumeBool() else None
    fitting = fdp.ConsumeIntInRange(0, 7)  # 0: anything at all; else fitting, with some strays

    count = len(params)
    c = fdp.ConsumeIntInRange(0, 9)
    if c == 0:
        count = fdp.ConsumeIntInRange(0, len(params))  # required ones left out
    elif c == 1:
        count = len(params) + fdp.ConsumeIntInRange(1, 3)  # too many
    positional = fdp.ConsumeIntInRange(0, count)

    args, kwargs = [], {}
    for i in range(count):
        pname = params[i] if i < len(params) else "extra%d" % i
        if fitting and fdp.ConsumeIntInRange(0, 11):
            value = fitting_value(fdp, name, pname, n, m, q, blocks)
        else:
            value = any_value(fdp, n, m)
        if i < positional:
            args.append(value)
        else:
            kwargs[pname] = value
    c = fdp.ConsumeIntInRange(0, 11)
    if c == 0 and params:  # duplicated: positionally and by keyword
        kwargs[params[fdp.ConsumeIntInRange(0, len(params) - 1)]] = any_value(fdp, n, m)
    elif c == 1:
        kwargs[fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 6))] = None
    elif c == 2 and params:  # keyword of another entry point's parameter
        other = PARAMS[ENTRIES[fdp.ConsumeIntInRange(0, len(ENTRIES) - 1)][0]]
        if other:
            kwargs[other[fdp.ConsumeIntInRange(0, len(other) - 1)]] = any_value(fdp, n, m)
    return name, fn, args, kwargs


def is_internal_failure(e):
    t = type(e)
    return t.__name__ == "InternalFailure" and t.__module__ == "placings" and not isinstance(e, Exception)


DEVNULL = os.open(os.devnull, os.O_WRONLY)
QUIET = os.environ.get("FUZZ_VERBOSE") != "1"


def call_quietly(fn, args, kwargs):
    """The module's failure diagnostics go to stderr; hidden during the call only
    (sanitizer reports go to their own log files, see the Makefile)."""
    if not QUIET:
        return fn(*args, **kwargs)
    sys.stderr.flush()
    saved = os.dup(2)
    os.dup2(DEVNULL, 2)
    try:
        return fn(*args, **kwargs)
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    try:
        name, fn, args, kwargs = build_call(fdp)
    except Exception:
        return  # the input did not make a call (an argument the harness could not build)
    try:
        call_quietly(fn, args, kwargs)
    except (ALLOWED + (Raised,)):
        pass
    except BaseException as e:  # noqa: B036 -- InternalFailure derives from BaseException
        if is_internal_failure(e):
            return
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        sys.stderr.write("unexpected %s from %s(%r, %r)\n" % (type(e).__name__, name, args, kwargs))
        raise


def show(paths):
    """Prints the call that each input file makes, without making it."""
    np.set_printoptions(threshold=20)
    for path in paths:
        with open(path, "rb") as fh:
            name, _, args, kwargs = build_call(atheris.FuzzedDataProvider(fh.read()))
        print("%s: %s(*%r, **%r)" % (path, name, args, kwargs))


if __name__ == "__main__" and sys.argv[1:2] == ["--show"]:
    show(sys.argv[2:])
elif __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
