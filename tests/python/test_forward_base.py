"""forward_and_slopes_base: any base family, through Python."""

import math

import numpy as np
import pytest

import placings
from conftest import one_factor_field
from references import (factor_race_lattice_sums, finishing_orders, frequencies, normal_density,
                        normal_survival)

NAN = float("nan")


@pytest.fixture
def field():
    return one_factor_field()


def test_normal_family_matches_the_normal_pass(field):
    mu, v, d, f, w = field
    lo, hi = -9.0, 9.5
    p, s, t = placings.forward_and_slopes_base(mu, v, d, f, w, 601, lo, hi, 0, [])
    q, s2, t2 = placings.forward_and_slopes(mu, v, d, f, w, 601, lo, hi)
    np.testing.assert_allclose(p, q, rtol=1e-13)
    np.testing.assert_allclose(s, s2, rtol=1e-12)
    assert t == pytest.approx(t2, rel=1e-13)


# Samplers of the unit-variance families (the standardised noise Z of each entrant).
SAMPLERS = {
    1: lambda rng, size: -(rng.gumbel(size=size) - 0.5772156649015329) / 1.282549830161864,  # Gumbel of the minimum
    2: lambda rng, size: rng.logistic(size=size) * math.sqrt(3) / math.pi,
    3: lambda rng, size: rng.laplace(size=size) / math.sqrt(2),
}


@pytest.mark.parametrize("base_id", sorted(SAMPLERS))
def test_non_normal_families_against_simulation(field, base_id):
    mu, v, d, f, w = field
    p, _, total = placings.forward_and_slopes_base(mu, v, d, f, w, 2001, NAN, NAN, base_id, [])

    def sample(rng, m):  # the factor takes the rule's nodes with the rule's weights
        node = rng.choice(len(w), size=m, p=w)
        return mu + f[node, 0, None] * v[:, 0] + np.sqrt(d) * SAMPLERS[base_id](rng, (m, len(mu)))

    mc, se = frequencies(finishing_orders(sample, 400_000, seed=base_id)[:, 0], len(mu))
    assert np.all(np.abs(p - mc) < 4.5 * se), (p, mc, se)
    assert total == pytest.approx(1.0, abs=1e-6)


def _student2(c):  # Student t with 2 degrees of freedom on t = c z: F(t) = 1/2 + t / (2 sqrt(2 + t^2))
    def law(z):
        t = c * z
        r = np.sqrt(2 + t * t)
        upper = 1 / (r * (r + np.abs(t)))
        return c / r**3, np.where(t >= 0, upper, 1 - upper)
    return law


def _generalized_logistic(kappa, b, c):  # type I on t = c z + b: F(t) = (1 + e^-t)^-kappa
    def law(z):
        t = c * z + b
        e = np.exp(-t)
        return c * kappa * e * (1 + e) ** (-kappa - 1), -np.expm1(-kappa * np.log1p(e))
    return law


def _normal_mixture(weight, sd2, mean2, b, c):  # (1 - weight) N(0, 1) + weight N(mean2, sd2^2) on t = c z + b
    def law(z):
        t = c * z + b
        u = (t - mean2) / sd2
        density = (1 - weight) * normal_density(t) + weight * normal_density(u) / sd2
        return c * density, (1 - weight) * normal_survival(t) + weight * normal_survival(u)
    return law


@pytest.mark.parametrize("base_id, params, law", [
    (5, [2.0, 0.7], _student2(0.7)),
    (7, [2.5, 0.4, 1.3], _generalized_logistic(2.5, 0.4, 1.3)),
    (8, [0.3, 2.0, 1.5, 0.1, 1.3], _normal_mixture(0.3, 2.0, 1.5, 0.1, 1.3)),
], ids=["student-t", "generalized-logistic", "normal-mixture"])
def test_families_against_their_laws_in_closed_form(field, base_id, params, law):
    # The race's raw probabilities as direct lattice sums of each law's density and
    # survival, written here from its definition: the densities and survivals of
    # the row functions (vector or scalar path) and of the point-wise form behind
    # them must be those laws, not only consistent with one another.
    mu, v, d, f, w = field
    lo, hi, points = -10.0, 11.0, 1401
    p, _, total = placings.forward_and_slopes_base(mu, v, d, f, w, points, lo, hi, base_id, params)
    raw = factor_race_lattice_sums(mu, v, d, f, w, lo, hi, points,
                                   density=lambda z: law(z)[0], survival=lambda z: law(z)[1])
    np.testing.assert_allclose(p * total, raw, rtol=1e-12)
    assert total == pytest.approx(raw.sum(), rel=1e-13)


def test_window_replacement_uses_twelve_sds(field):
    mu, v, d, f, w = field
    loc = mu[None, :] + f @ v.T
    pad = 12 * math.sqrt(d.max())
    explicit = placings.forward_and_slopes_base(mu, v, d, f, w, 301, loc.min() - pad, loc.max() + pad, 2, [])
    for lo, hi in [(NAN, NAN), (1.0, 1.0), (NAN, 3.0), (-2.0, math.inf)]:
        got = placings.forward_and_slopes_base(mu, v, d, f, w, 301, lo, hi, 2, [])
        np.testing.assert_allclose(got[0], explicit[0], rtol=1e-13)


@pytest.mark.parametrize("base_id, params, message", [
    (9, [], "unknown base id"),
    (4, [-1.0, 1.0], "Bad args in gammq"),
    (5, [0.0, 1.0], "Bad a or b in routine betai"),
    (5, [NAN, 1.0], "Bad a or b in routine betai"),
    (5, [4.0, NAN], "Bad x in routine betai"),
])
def test_family_failures_are_internal_failures(field, base_id, params, message):
    mu, v, d, f, w = field
    with pytest.raises(BaseException) as info:
        placings.forward_and_slopes_base(mu, v, d, f, w, 51, NAN, NAN, base_id, params)
    assert type(info.value).__name__ == "InternalFailure"
    assert str(info.value) == message
    # Nothing is evaluated without entrants, nodes or lattice points, so nothing fails.
    p, s, t = placings.forward_and_slopes_base(mu, v, d, f, w, 0, NAN, NAN, base_id, params)
    assert t == 0.0 and np.all(np.isnan(p))
    p, s, t = placings.forward_and_slopes_base(mu, v, d, f[:0], w[:0], 51, NAN, NAN, base_id, params)
    assert t == 0.0


def test_params_conversion(field):
    mu, v, d, f, w = field
    args = (mu, v, d, f, w, 101, NAN, NAN)
    ref = placings.forward_and_slopes_base(*args, 5, [7.0, 1.0])
    # tuples, integer arrays and extra entries beyond the sixth all read the same
    for params in ((7, 1), np.array([7, 1]), [7.0, 1.0, 0, 0, 0, 0, 99.0]):
        got = placings.forward_and_slopes_base(*args, 5, params)
        np.testing.assert_array_equal(got[0], ref[0])
    with pytest.raises(TypeError, match="^argument 'params': "):
        placings.forward_and_slopes_base(*args, 5, "71")
    with pytest.raises(TypeError, match="^argument 'params': 'dict' object cannot be converted to 'Sequence'$"):
        placings.forward_and_slopes_base(*args, 5, {1: 2})
    with pytest.raises(TypeError, match="^argument 'params': must be real number, not NoneType$"):
        placings.forward_and_slopes_base(*args, 5, [7.0, None])
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        placings.forward_and_slopes_base(*args, 2**32, [])
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'params'"):
        placings.forward_and_slopes_base(*args, 5)


def gauss_legendre(fn, lo, hi, pieces=400, order=20):
    """Composite Gauss-Legendre rule: an independent quadrature, exact to rounding for
    smooth integrands whose scale the pieces resolve."""
    x, wts = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(lo, hi, pieces + 1)
    half = (edges[1:] - edges[:-1])[:, None] / 2
    mid = (edges[1:] + edges[:-1])[:, None] / 2
    return float((fn(mid + half * x) * wts * half).sum())


@pytest.mark.parametrize("gap", [6.0, 10.0, 12.0])
def test_generalized_logistic_long_shot_against_quadrature(gap):
    # kappa = 1, t = 4 z: the long shot wins only where the favourite's right
    # tail S = 1 / (1 + e^t) is tiny, so the race checks that tail's relative
    # accuracy far out (t up to 4 * gap).
    c = 4.0
    mu = np.array([0.0, gap])
    args = (mu, np.zeros((2, 0)), np.ones(2), np.zeros((1, 0)), np.ones(1))
    p, _, total = placings.forward_and_slopes_base(*args, 4001, NAN, NAN, 7, [1.0, 0.0, c])

    def integrand(x):  # density of the long shot times the favourite's survival
        t_long, t_fav = c * (x - gap), c * x
        return c / ((1 + np.exp(-t_long)) * (1 + np.exp(t_long))) / (1 + np.exp(t_fav))

    lo, hi = -12.0, gap + 12.0  # the default window: 12 sd beyond the locations
    assert p[1] * total == pytest.approx(gauss_legendre(integrand, lo, hi), rel=1e-9)
