"""Argument binding holds its own references: conversions run Python code (__index__,
__float__, a sequence's __len__ and __iter__) that may empty the caller's keyword dict or
drop the last other reference to a value not yet converted. Each case runs in a fresh
interpreter, since a value freed under the binding could crash it."""

import json

import pytest

from conftest import run_python

SCRIPT = """
import ctypes, gc, json, sys, weakref
import numpy as np
import placings

# PyObject_Call hands the entry point this very dict: nothing copies it on the way.
call = ctypes.pythonapi.PyObject_Call
call.restype = ctypes.py_object
call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


class Number(float):
    '''A float that can be watched through a weak reference.'''


class Values(list):
    '''A list that can be watched through a weak reference.'''


class Hook:
    '''Empties the keyword dict when converted (as an index, a float or a sequence), then
    notes which watched values are still alive; raises instead of answering if asked.'''

    def __init__(self, value, keywords, raises=False, found_by_gc=False):
        self.value, self.keywords, self.raises, self.found_by_gc = value, keywords, raises, found_by_gc
        self.watched, self.alive = [], None

    def clear(self):
        dicts = [d for d in gc.get_referrers(self) if isinstance(d, dict) and d.get("k") is self] \\
            if self.found_by_gc else [self.keywords]
        for d in dicts:
            d.clear()
        gc.collect()
        self.alive = [w() is not None for w in self.watched]
        if self.raises:
            raise ValueError("refused by the hook")

    def __index__(self):
        self.clear()
        return self.value

    def __float__(self):
        self.clear()
        return float(self.value)

    def __len__(self):
        self.clear()
        return len(self.value)

    def __getitem__(self, i):
        return self.value[i]


mu, sd = np.array([0.0, 0.3, -0.2, 0.5]), np.array([1.0, 0.8, 1.2, 1.0])
density = [0.05, 0.1, 0.2, 0.3, 0.2, 0.1, 0.05, 0.0, 0.0, 0.0, 0.0]
case = sys.argv[1]
keywords = {}
if case == "index":  # k is converted before lo, hi and points
    entry, args, want = placings.top_k, (mu, sd), placings.top_k(mu, sd, 2, -8.0, 8.0, 101)
    hook = Hook(2, keywords)
    keywords.update(k=hook, lo=Number(-8.0), hi=Number(8.0), points=101)
elif case == "float":  # lo is converted before hi, and is itself held only by the dict
    entry, args, want = placings.top_k, (mu, sd, 2), placings.top_k(mu, sd, 2, -8.0, 8.0, 101)
    hook = Hook(-8.0, keywords)
    keywords.update(lo=hook, hi=Number(8.0), points=101)
elif case == "sequence":  # density's length query comes before offsets
    entry, args = placings.classic_state_prices, ()
    want = placings.classic_state_prices(density, [0.0, 1.5, -1.0])
    hook = Hook(density, keywords)
    keywords.update(density=hook, offsets=Values([0.0, 1.5, -1.0]))
elif case == "raises":
    entry, args, want = placings.top_k, (mu, sd), None
    hook = Hook(2, keywords, raises=True)
    keywords.update(k=hook, lo=Number(-8.0), hi=Number(8.0), points=101)
elif case == "plain call":  # the interpreter's own keyword dict, found through the collector
    hook = Hook(2, None, found_by_gc=True)
    lo = Number(-8.0)
    hook.watched = [weakref.ref(lo)]
    before = [sys.getrefcount(x) for x in (mu, sd, hook, lo)]
    got = placings.top_k(mu, sd, k=hook, lo=lo, hi=8.0, points=101)
    print(json.dumps({"alive": hook.alive, "same": bool(np.array_equal(got, placings.top_k(mu, sd, 2, -8.0, 8.0, 101))),
                      "refcounts kept": before == [sys.getrefcount(x) for x in (mu, sd, hook, lo)],
                      "freed after": True, "error": None}))  # lo is the test's own
    sys.exit(0)
hook.watched = [weakref.ref(v) for v in keywords.values() if isinstance(v, (Number, Values))]
if isinstance(hook.value, list) or case == "float":
    hook.watched.append(weakref.ref(hook))
watched = hook.watched
held = [mu, sd, entry, args, keywords]
before = [sys.getrefcount(x) for x in held]
error, same = None, None
try:
    got = call(entry, args, keywords)
    same = (got == want) if isinstance(got, list) else bool(np.array_equal(got, want))
except ValueError as e:
    error = str(e)
kept = before == [sys.getrefcount(x) for x in held]
alive = hook.alive
del hook
gc.collect()
print(json.dumps({"alive": alive, "same": same, "error": error, "refcounts kept": kept,
                  "freed after": all(w() is None for w in watched)}))
"""


@pytest.mark.parametrize("case, error", [
    ("index", None), ("float", None), ("sequence", None), ("raises", "refused by the hook"),
    ("plain call", None),
])
def test_values_converted_after_the_callers_objects_are_dropped_stay_alive(case, error):
    """Every value stays alive through the conversions, the result is the plain call's (or
    the hook's own error comes back), the caller's objects keep their reference counts,
    and nothing is held after the call: values only the emptied dict referred to are freed."""
    proc = run_python(f"import sys; sys.argv[1:] = [{case!r}]\n" + SCRIPT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["alive"] and all(out["alive"]), out
    assert out["error"] == error
    assert out["same"] is (None if error else True)
    assert out["refcounts kept"], out
    assert out["freed after"], out
