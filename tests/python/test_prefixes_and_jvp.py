"""Ordered prefixes, the Jacobian-vector product and the separated pass, through Python."""


import numpy as np
import pytest

import placings
from conftest import hundred_node_field
from references import factor_sampler, finishing_orders


@pytest.fixture
def race():
    return hundred_node_field()


def test_exacta_and_trifecta_against_simulation(race):
    mu, v, d, f, w = race
    n = len(mu)
    draws = 300_000
    orders = finishing_orders(factor_sampler(mu, v, d), draws, seed=7, places=3)
    for k in (2, 3):
        table, total = placings.ordered_prefixes(mu, v, d, f, w, points=2001, k=k)
        assert table.shape == (n**k,)
        # the trifecta's inner integral carries an O(dx^2) lattice error
        assert total == pytest.approx(1.0, abs=1e-12 if k == 2 else 2e-5)
        index = np.zeros(draws, dtype=np.int64)
        for place in range(k):
            index = index * n + orders[:, place]
        mc = np.bincount(index, minlength=n**k) / draws
        se = np.sqrt(np.maximum(mc * (1 - mc), 1e-12) / draws)
        assert np.all(np.abs(table - mc) < 4.5 * se + 1e-12), np.abs(table - mc).max()
        repeated = [i for i in range(n**k) if len(set(np.unravel_index(i, (n,) * k))) < k]
        assert np.all(table[repeated] == 0.0)


def test_prefix_tables_are_consistent(race):
    mu, v, d, f, w = race
    n = len(mu)
    win, t1 = placings.ordered_prefixes(mu, v, d, f, w, k=1)
    exacta, _ = placings.ordered_prefixes(mu, v, d, f, w, k=2)
    trifecta, _ = placings.ordered_prefixes(mu, v, d, f, w, k=3)
    p, _, total = placings.forward_and_slopes(mu, v, d, f, w)
    np.testing.assert_allclose(win, p * total, rtol=1e-13)
    assert t1 == pytest.approx(total, rel=1e-13)
    np.testing.assert_allclose(exacta.reshape(n, n).sum(axis=1), win, rtol=1e-12)
    np.testing.assert_allclose(trifecta.reshape(n, n, n).sum(axis=2), exacta.reshape(n, n), rtol=1e-3)
    # deterministic: the same bits on every run
    again, _ = placings.ordered_prefixes(mu, v, d, f, w, k=3)
    np.testing.assert_array_equal(again, trifecta)


@pytest.mark.parametrize("k", [0, 4, 10])
def test_prefix_length_outside_one_to_three_is_refused(race, k):
    with pytest.raises(ValueError, match="k must be 1, 2 or 3"):
        placings.ordered_prefixes(*race, k=k)


def test_prefix_edges():
    mu = np.array([0.0, 0.5])
    v, d = np.zeros((2, 0)), np.ones(2)
    f, w = np.zeros((1, 0)), np.ones(1)
    table, total = placings.ordered_prefixes(mu, v, d, f, w, k=3)
    assert table.shape == (8,) and np.all(table == 0.0) and total == 0.0
    table, total = placings.ordered_prefixes(mu, v, d, np.zeros((0, 0)), np.zeros(0), k=2)
    assert np.all(table == 0.0) and total == 0.0
    with pytest.raises(BaseException) as info:
        placings.ordered_prefixes(np.zeros(0), np.zeros((0, 0)), np.zeros(0), f, w, k=1)
    assert type(info.value).__name__ == "InternalFailure"


def test_huge_prefix_table_is_refused_before_any_work():
    n = 2**22  # n^3 entries of 8 bytes overflow a signed 64-bit size
    with pytest.raises(BaseException) as info:
        placings.ordered_prefixes(np.zeros(n), np.zeros((n, 0)), np.ones(n), np.zeros((1, 0)), np.ones(1), k=3)
    assert type(info.value).__name__ == "InternalFailure"


def test_ibp_jvp(race):
    mu, v, d, f, w = race
    n = len(mu)
    assert np.abs(placings.jacobian_vector_product(mu, v, d, f, w, np.ones(n))).max() < 1e-13
    assert np.all(placings.jacobian_vector_product(mu, v, d, f, w, np.zeros(n)) == 0.0)
    assert np.all(placings.jacobian_vector_product(mu, v, d, np.zeros((0, 2)), np.zeros(0), np.ones(n)) == 0.0)
    # The continuum derivative agrees with the grid one on a fine lattice.
    h = np.array([0.3, -1.0, 0.5, 0.2])
    ibp = placings.jacobian_vector_product(mu, v, d, f, w, h)
    grid = placings.jacobian_vector_product(mu, v, d, f, w, h, form="grid")
    np.testing.assert_allclose(ibp, grid, atol=1e-9)
    # Every string but "grid" is the ibp form; a non-string is refused.
    for form in ("GRID", "", "grid ", "ibp"):
        np.testing.assert_array_equal(placings.jacobian_vector_product(mu, v, d, f, w, h, form=form), ibp)
    with pytest.raises(TypeError, match="^argument 'form': 'int' object cannot be converted to '"):
        placings.jacobian_vector_product(mu, v, d, f, w, h, form=3)
    with pytest.raises(BaseException) as info:
        placings.jacobian_vector_product(mu, v, d, f, w, h[:2])
    assert type(info.value).__name__ == "InternalFailure"


def test_ibp_jacobian_is_a_symmetric_laplacian(race):
    # Formed column by column from products with unit vectors. Calibration's
    # conjugate gradients rely on J = J' and 1'J = J 1 = 0 (the normalised map's
    # Jacobian is then J / total), and on -J being positive definite on mean-zero
    # directions: J[i, k] >= 0 for k != i (a rival moving back helps i).
    mu, v, d, f, w = race
    n = len(mu)
    J = np.column_stack([placings.jacobian_vector_product(mu, v, d, f, w, e) for e in np.eye(n)])
    scale = np.abs(J).max()
    np.testing.assert_allclose(J, J.T, rtol=0, atol=1e-14 * scale)
    assert np.abs(J.sum(axis=0)).max() < 1e-14 * scale
    assert np.abs(J.sum(axis=1)).max() < 1e-14 * scale
    assert np.all(J[~np.eye(n, dtype=bool)] > 0)
    eigenvalues = np.linalg.eigvalsh(-(J + J.T) / 2)
    assert abs(eigenvalues[0]) < 1e-13 * scale and eigenvalues[1] > 0.01 * scale


def test_separated_shares_converge_to_the_direct_pass(race):
    mu, v, d, f, w = race
    direct, direct_total = placings.win_probabilities_factor(mu, v, d, f, w, points=1501)
    errors = []
    for rm, rs in [(6, 3), (12, 6), (24, 10), (48, 14)]:
        shares, total = placings.win_probabilities_factor_separated(mu, v, d, f, w, rm=rm, rs=rs)
        errors.append(np.abs(shares - direct).max())
    assert errors[-1] < 1e-10
    assert all(b < a / 10 for a, b in zip(errors, errors[1:])), errors
    assert total == pytest.approx(direct_total, rel=1e-9)


def test_separated_equal_variances_and_close_locations():
    n = 6
    mu = 2.0 + np.arange(n) * 1e-8  # a location range far too small for naive barycentric weights
    v, d = np.zeros((n, 1)), np.full(n, 0.7)
    f, w = np.zeros((1, 1)), np.ones(1)
    shares, total = placings.win_probabilities_factor_separated(mu, v, d, f, w)
    direct, _ = placings.win_probabilities_factor(mu, v, d, f, w, points=1501)
    assert np.all(np.isfinite(shares))
    np.testing.assert_allclose(shares, direct, atol=1e-10)
    # one scale node: the result does not depend on rs
    for rs in (1, 3, 40):
        np.testing.assert_array_equal(placings.win_probabilities_factor_separated(mu, v, d, f, w, rs=rs)[0], shares)
    zero, total0 = placings.win_probabilities_factor_separated(mu, v, d, f, w, rm=0)
    assert total0 == 0.0 and np.all(np.isnan(zero))


@pytest.mark.parametrize("sizes, table", [
    (dict(rm=2**12, rs=2**12, points=2**14), "node-pair lattice table"),
    (dict(rm=4, rs=4, points=2**62), "lattice table"),
    (dict(rm=2**62), "location-node table"),  # refused before the node set is built
    (dict(rm=2**25), "node-pair lattice table"),
    (dict(rs=2**62), "scale-node table"),
])
def test_separated_tables_too_large_to_index_are_refused(sizes, table):
    mu, d = np.array([0.0, 0.3, 1.0]), np.array([1.0, 2.0, 3.0])
    with pytest.raises(BaseException) as info:
        placings.win_probabilities_factor_separated(mu, np.zeros((3, 0)), d, np.zeros((1, 0)), np.ones(1), **sizes)
    assert type(info.value).__name__ == "InternalFailure"
    message = str(info.value)
    assert message.startswith(f"the {table} of ") and " would be too large to allocate" in message
