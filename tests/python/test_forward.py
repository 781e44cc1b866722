"""Min-wins forward pass: probabilities, slopes, total, against independent computations."""

import math

import numpy as np
import pytest

import placings
from conftest import hermite_rule, hundred_node_field, normal_cdf, one_factor_field, two_factor_field
from references import (factor_race_lattice_sums, factor_sampler, finishing_orders, frequencies,
                        normal_density_slope)


def independent(mu, d):
    n = len(mu)
    return (np.asarray(mu, float), np.zeros((n, 0)), np.asarray(d, float), np.zeros((1, 0)),
            np.ones(1))


@pytest.mark.parametrize("mu, d", [([0.0, 0.7], [1.0, 1.0]), ([0.3, -0.2], [0.5, 2.0]),
                                    ([0.0, 3.0], [0.2, 0.3])])
def test_two_independent_normals_closed_form(mu, d):
    p, slopes, total = placings.forward_and_slopes(*independent(mu, d), points=2001)
    expected = normal_cdf((mu[1] - mu[0]) / math.sqrt(d[0] + d[1]))
    assert p[0] == pytest.approx(expected, abs=1e-10)
    assert p.sum() == pytest.approx(1.0, abs=1e-14)
    assert total == pytest.approx(1.0, abs=1e-10)
    # d P(X0 < X1) / d mu0 = -phi(delta) / s
    s = math.sqrt(d[0] + d[1])
    delta = (mu[1] - mu[0]) / s
    assert slopes[0] == pytest.approx(-math.exp(-delta**2 / 2) / math.sqrt(2 * math.pi) / s, abs=1e-9)


def test_factor_model_against_monte_carlo(small_field):
    mu, v, d, f, w = small_field
    # Continuous normal factors: a 12 x 12 Gauss-Hermite rule is close to exact.
    f, w = hermite_rule(2, 12)
    p, _, total = placings.forward_and_slopes(mu, v, d, f, w)
    draws = 400_000
    mc, se = frequencies(finishing_orders(factor_sampler(mu, v, d), draws, seed=11)[:, 0], len(mu))
    assert np.all(np.abs(p - mc) < 4.5 * se), (p, mc, se)
    assert total == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize("points, lo, hi", [(501, -6.5, 7.0), (1201, -9.0, 9.5)])
def test_factor_model_against_direct_lattice_sums(small_field, points, lo, hi):
    # Two factors on nine nodes (weights summing to 0.9, so that the raw map and the
    # total are not the normalised ones): every node's rectangle sums, formed
    # directly as products of survivals, against the pass's sums of logarithms.
    mu, v, d, f, w = small_field
    w = 0.9 * w
    p, slopes, total = placings.forward_and_slopes(mu, v, d, f, w, points, lo, hi)
    raw, raw_slopes = factor_race_lattice_sums(mu, v, d, f, w, lo, hi, points,
                                               density_slope=normal_density_slope)
    np.testing.assert_allclose(p * total, raw, rtol=1e-12)
    np.testing.assert_allclose(slopes, raw_slopes, rtol=1e-12)
    assert total == pytest.approx(raw.sum(), rel=1e-13)


def default_window(mu, v, d, f):
    loc = mu[None, :] + f @ v.T
    pad = 8 * np.sqrt(d).max()
    return loc.min() - pad, loc.max() + pad


# The derivatives of the raw win probabilities p * total that the passes return
# against central differences of that raw map on the same, fixed lattice: the own
# slopes of the normal and the base-generic passes, columns of the grid
# Jacobian-vector product, and products of both forms with a direction (the ibp form
# on a lattice fine enough for its continuum derivative to meet the lattice's).
# Weights summing to 2 tell the raw map from the normalised one, which is invariant
# to scaling w.
@pytest.mark.parametrize("derivative, field, points, window, family", [
    ("own slopes", two_factor_field, 301, (-7.0, 7.5), None),
    ("own slopes", lambda: one_factor_field(weight_sum=2.0), 501, None, None),
    ("own slopes", one_factor_field, 401, (-8.0, 8.0), (2, [])),
    ("own slopes", one_factor_field, 401, (-8.0, 8.0), (5, [6.0, 0.8])),
    ("own slopes", one_factor_field, 401, (-8.0, 8.0), (7, [1.5, 0.3, 1.1])),
    ("grid columns", hundred_node_field, 801, None, None),
    ("grid product", lambda: one_factor_field(weight_sum=2.0), 3001, None, None),
    ("ibp product", lambda: one_factor_field(weight_sum=2.0), 3001, None, None),
], ids=["normal", "normal-default-window", "logistic", "student-t", "generalized-logistic",
        "grid-columns", "grid-product", "ibp-product"])
def test_derivatives_of_the_raw_map_match_finite_differences(derivative, field, points, window, family):
    mu, v, d, f, w = field()
    n = len(mu)
    lo, hi = window or default_window(mu, v, d, f)

    def raw(m):
        if family:
            p, _, total = placings.forward_and_slopes_base(m, v, d, f, w, points, lo, hi, *family)
        else:
            p, _, total = placings.forward_and_slopes(m, v, d, f, w, points, lo, hi)
        return p * total

    def central_difference(direction, eps=1e-5):
        return (raw(mu + eps * direction) - raw(mu - eps * direction)) / (2 * eps)

    if derivative == "own slopes":
        if family:
            _, slopes, _ = placings.forward_and_slopes_base(mu, v, d, f, w, points, lo, hi, *family)
        elif window:
            _, slopes, _ = placings.forward_and_slopes(mu, v, d, f, w, points, lo, hi)
        else:
            _, slopes, _ = placings.forward_and_slopes(mu, v, d, f, w, points)
        fd = np.array([central_difference(e)[i] for i, e in enumerate(np.eye(n))])
        assert np.all(slopes < 0)  # moving back (larger mu) lowers the win chance
        np.testing.assert_allclose(slopes, fd, rtol=1e-7, atol=1e-10)
    elif derivative == "grid columns":
        columns = [placings.jacobian_vector_product(mu, v, d, f, w, e, points, "grid") for e in np.eye(n)]
        fd = [central_difference(e) for e in np.eye(n)]
        np.testing.assert_allclose(np.column_stack(columns), np.column_stack(fd), rtol=1e-6, atol=1e-10)
    else:
        form = derivative.split()[0]
        direction = np.random.default_rng(1).standard_normal(n)
        jv = placings.jacobian_vector_product(mu, v, d, f, w, direction, points, form)
        np.testing.assert_allclose(jv, central_difference(direction), rtol=1e-6, atol=1e-9)
        if form == "ibp":  # the continuum form: a common shift changes nothing
            ones = placings.jacobian_vector_product(mu, v, d, f, w, np.ones(n), points, form)
            assert np.abs(ones).max() < 1e-12


def test_win_probabilities_factor_matches(small_field):
    p, _, total = placings.forward_and_slopes(*small_field, points=401)
    q, total2 = placings.win_probabilities_factor(*small_field, points=401)
    np.testing.assert_allclose(q, p, rtol=1e-14)
    assert total2 == pytest.approx(total, rel=1e-14)


def test_default_window_and_its_replacement(small_field):
    mu, v, d, f, w = small_field
    loc = mu[None, :] + f @ v.T
    # Surplus entries of d widen the window and change nothing else.
    d_long = np.append(d, 4.0)
    lo = loc.min() - 8 * 2.0
    hi = loc.max() + 8 * 2.0
    explicit = placings.forward_and_slopes(mu, v, d, f, w, 401, lo, hi)
    for kw in (dict(), dict(lo=lo), dict(hi=hi), dict(lo=hi, hi=lo), dict(lo=lo, hi=lo),
               dict(lo=-math.inf, hi=hi)):
        got = placings.forward_and_slopes(mu, v, d_long, f, w, 401, **kw)
        np.testing.assert_allclose(got[0], explicit[0], rtol=1e-13)
        np.testing.assert_allclose(got[1], explicit[1], rtol=1e-12)


def test_lattice_is_exactly_the_given_window():
    # One entrant, points at 0, 1, ..., 10, every point weighted 1: the total is the plain
    # rectangle sum of the density over those points.
    mu, v, d, f, w = independent([5.0], [4.0])
    _, _, total = placings.forward_and_slopes(mu, v, d, f, w, 11, 0.0, 10.0)
    expected = sum(math.exp(-((k - 5.0) ** 2) / 8) / math.sqrt(8 * math.pi) for k in range(11))
    assert total == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("case", ["n0", "m0", "points0", "points1"])
def test_degenerate_sizes(case):
    mu, v, d, f, w = independent([0.0, 0.5], [1.0, 1.0])
    if case == "n0":
        p, s, t = placings.forward_and_slopes(np.zeros(0), np.zeros((0, 0)), np.zeros(0), f, w)
        assert p.shape == s.shape == (0,)
        assert t == 0.0 and math.copysign(1.0, t) == -1.0
    elif case == "m0":
        p, s, t = placings.forward_and_slopes(mu, v, d, np.zeros((0, 0)), np.zeros(0))
        assert t == 0.0 and np.all(np.isnan(p)) and np.all(s == 0.0)
    elif case == "points0":
        p, s, t = placings.forward_and_slopes(mu, v, d, f, w, 0)
        assert t == 0.0 and np.all(np.isnan(p)) and np.all(s == 0.0)
    else:
        p, s, t = placings.forward_and_slopes(mu, v, d, f, w, 1)
        assert math.isnan(t) and np.all(np.isnan(p))


def test_symmetric_cases():
    # One entrant wins surely; identical entrants split evenly with equal slopes.
    p, s, t = placings.forward_and_slopes(*independent([0.3], [2.0]))
    assert p.tolist() == [1.0] and abs(s[0]) < 1e-12 and t == pytest.approx(1.0, abs=1e-12)
    p, s, _ = placings.forward_and_slopes(*independent([0.1, 0.1, 0.9], [1.0, 1.0, 1.0]))
    assert p[0] == pytest.approx(p[1], rel=1e-15) and s[0] == pytest.approx(s[1], rel=1e-15)


def test_no_factors_is_the_independent_race():
    mu = np.array([0.0, 0.4, -0.3])
    d = np.array([1.0, 0.6, 1.5])
    p, _, _ = placings.forward_and_slopes(*independent(mu, d), points=4001)
    # P(X_j lowest) = integral of f_j prod_{i != j} (1 - F_i), by an independent fine quadrature.
    x = np.linspace(-14.0, 14.0, 100_001)
    sd = np.sqrt(d)[:, None]
    z = (x[None, :] - mu[:, None]) / sd
    dens = np.exp(-0.5 * z * z) / (sd * math.sqrt(2 * math.pi))
    surv = 0.5 * np.vectorize(math.erfc)(z / math.sqrt(2))
    expected = np.array([(dens[j] * np.prod(np.delete(surv, j, axis=0), axis=0)).sum() * (x[1] - x[0])
                         for j in range(3)])
    np.testing.assert_allclose(p, expected, atol=1e-10)
