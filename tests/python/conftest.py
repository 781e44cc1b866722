import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


# Set by `make sanitize`, which runs this suite on a module built with the
# address and undefined-behaviour sanitizers.
UNDER_SANITIZERS = os.environ.get("PLACINGS_TEST_UNDER_SANITIZERS") == "1"

# The sanitizer's operator new ends the process on a request beyond memory
# instead of throwing std::bad_alloc, so the MemoryError path cannot be reached.
needs_real_bad_alloc = pytest.mark.skipif(
    UNDER_SANITIZERS, reason="the sanitizer's operator new aborts instead of throwing bad_alloc")


def run_python(code, env_extra=None, timeout=120):
    """Runs code in a fresh interpreter; a hang fails the test instead of blocking the suite.
    `env_extra` adds to the environment; a value of None removes the variable."""
    env = dict(os.environ)
    for name, value in (env_extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env)
    return proc


def read_written_runners(path, columns=("win", "place_2", "place_3", "mu", "sd")):
    """A runners file as written by placings-price, its prices (`columns`) read as text and
    parsed by Python's own float(): exact, whatever pandas' own parser does with the last bit."""
    import pandas as pd

    runners = pd.read_csv(path, dtype=str, keep_default_na=False)
    for column in columns:
        if column in runners:
            runners[column] = runners[column].map(lambda text: float(text) if text else float("nan"))
    return runners


def hermite_rule(q, nodes):
    """A tensor Gauss-Hermite rule for q independent standard normal factors, weights summing to 1."""
    x, wts = np.polynomial.hermite_e.hermegauss(nodes)
    wts = wts / wts.sum()
    grids = np.meshgrid(*([x] * q), indexing="ij")
    wgrids = np.meshgrid(*([wts] * q), indexing="ij")
    return np.column_stack([g.ravel() for g in grids]), np.prod(np.column_stack([g.ravel() for g in wgrids]), axis=1)


def one_factor_field(weight_sum=1.0):
    """Four entrants, one factor on an 8-node rule whose weights sum to `weight_sum`."""
    mu = np.array([-0.2, 0.0, 0.15, 0.4])
    v = np.array([[0.3], [0.1], [-0.2], [0.25]])
    d = np.array([0.9, 1.0, 0.8, 1.2])
    f, w = hermite_rule(1, 8)
    return mu, v, d, f, weight_sum * w


def hundred_node_field():
    """Four entrants, two factors on a 10 x 10 rule."""
    mu = np.array([-0.25, 0.0, 0.1, 0.3])
    v = np.array([[0.4, 0.0], [0.1, 0.3], [-0.3, 0.2], [0.0, -0.4]])
    d = np.array([0.9, 1.1, 0.8, 1.0])
    return (mu, v, d, *hermite_rule(2, 10))


def two_factor_field():
    """Five entrants, two factors, a 3x3 Gauss-Hermite rule."""
    mu = np.array([-0.3, -0.1, 0.0, 0.2, 0.45])
    v = np.array([[0.3, 0.1], [0.2, -0.2], [0.0, 0.4], [-0.25, 0.1], [0.1, 0.0]])
    d = np.array([0.8, 1.0, 0.9, 1.2, 0.7])
    return (mu, v, d, *hermite_rule(2, 3))


@pytest.fixture
def small_field():
    return two_factor_field()
