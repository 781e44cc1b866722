"""Top-k memberships, rank marginals, their derivatives and the top-k window, through Python."""

import inspect
import math

import numpy as np
import pytest

import placings

erfc = np.frompyfunc(math.erfc, 1, 1)


def lattice_tables(mu, sd, lo, hi, points):
    """Spacing, CDF and density of every entrant at every lattice point (points x n)."""
    h = (hi - lo) / (points - 1)
    x = np.arange(points) * h + lo
    z = (x[:, None] - mu[None, :]) / sd[None, :]
    cdf = 0.5 * erfc(-z / math.sqrt(2.0)).astype(float)
    pdf = np.exp(-0.5 * z * z) / (sd * math.sqrt(2.0 * math.pi))
    return h, cdf, pdf


def brute_rank_table(mu, sd, lo, hi, points):
    """P(i in place m + 1) on the lattice, the others' count law convolved
    entrant by entrant at every point (no deconvolution)."""
    n = len(mu)
    h, cdf, pdf = lattice_tables(mu, sd, lo, hi, points)
    table = np.zeros((n, n))
    for i in range(n):
        law = np.zeros((points, n))
        law[:, 0] = 1.0
        for j in range(n):
            if j == i:
                continue
            F = cdf[:, j:j + 1]
            law = law * (1.0 - F) + np.concatenate([np.zeros((points, 1)), law[:, :-1]], axis=1) * F
        table[i] = h * (law * pdf[:, i:i + 1]).sum(axis=0)
    return table


def poisson_binomial_memberships(mu, sd, k, lo, hi, points):
    """h sum_r pdf_i(x_r) P(fewer than k others at or below x_r), and the own slopes (the
    density times z_i / sd_i), with the others' count law below k convolved from Phi and
    its complement, each taken from erfc on its own side. Every term is a product of
    non-negative numbers, so a tiny membership keeps its relative accuracy; for k = 1 the
    law is the product of the others' survivals, summed as logarithms."""
    n = len(mu)
    h = (hi - lo) / (points - 1)
    z = (np.arange(points)[:, None] * h + lo - mu[None, :]) / sd[None, :]
    below = 0.5 * erfc(-z / math.sqrt(2.0)).astype(float)
    above = 0.5 * erfc(z / math.sqrt(2.0)).astype(float)
    pdf = np.exp(-0.5 * z * z) / (sd * math.sqrt(2.0 * math.pi))
    q, slopes = np.zeros(n), np.zeros(n)
    for i in range(n):
        others = [j for j in range(n) if j != i]
        if k == 1:
            with np.errstate(divide="ignore"):
                tail = np.exp(np.log(above[:, others]).sum(axis=1))
        else:
            law = np.zeros((points, k))
            law[:, 0] = 1.0
            for j in others:
                law[:, 1:] = law[:, 1:] * above[:, j:j + 1] + law[:, :-1] * below[:, j:j + 1]
                law[:, 0] *= above[:, j]
            tail = law.sum(axis=1)
        q[i] = h * (tail * pdf[:, i]).sum()
        slopes[i] = h * (tail * pdf[:, i] * z[:, i] / sd[i]).sum()
    return q, slopes


@pytest.mark.parametrize("k", [1, 3])
@pytest.mark.parametrize("far", [7.0, 8.0])
def test_an_outsiders_membership_and_slope_keep_their_relative_accuracy(far, k):
    """An entrant far behind the field: its chance (1e-13 and 1e-16 for k = 1) is made of
    tails that are tiny where its own density lives; taken as one minus the upper terms
    they kept only rounding (errors of 4e-5 and 6e-2)."""
    mu, sd = np.zeros(8), np.ones(8)
    mu[7] = far
    q, slopes = placings.top_k_slopes(mu, sd, k, -14.0, 24.0, 6001)
    want_q, want_slopes = poisson_binomial_memberships(mu, sd, k, -14.0, 24.0, 6001)
    np.testing.assert_allclose(q, want_q, rtol=1e-12, atol=0)
    np.testing.assert_allclose(slopes, want_slopes, rtol=1e-12, atol=0)
    np.testing.assert_array_equal(placings.top_k(mu, sd, k, -14.0, 24.0, 6001), q)


def is_internal_failure(info):
    return type(info.value).__name__ == "InternalFailure"


@pytest.fixture
def field():
    mu = np.array([-0.3, 0.2, 0.0, 0.7, -0.9, 0.4])
    sd = np.array([1.0, 0.8, 1.2, 0.9, 1.1, 0.6])
    return mu, sd


def test_docstrings_and_signatures():
    expected = {
        "top_k": ("(mu, sd, k, lo, hi, points)",
                  "Top-k membership probabilities, normal base; see podium::top_k_kernel."),
        "top_k_slopes": ("(mu, sd, k, lo, hi, points)",
                         "Top-k memberships and their own translation slopes, normal base;\n"
                         "see podium::top_k_slopes_kernel (the inversion preconditioner)."),
        "top_k_window": ("(mu, sd, k, delta=1e-12, pad_sds=2.0)",
                         "Top-k lattice window (lo, hi), normal base; see\npodium::top_k_window_kernel."),
        "rank_marginals": ("(mu, sd, lo, hi, points)",
                           "Full rank marginals as a row-major flat (n*n) array, normal base;\n"
                           "see podium::rank_marginals_kernel."),
        "rank_marginal_jacobian": ("(mu, sd, r, lo, hi, points)",
                                   "One exact-rank marginal (r ONE-BASED) and its flat (n*n)\n"
                                   "mu-Jacobian, normal base; see podium::rank_jacobian_kernel."),
        "top_k_jacobians": ("(mu, sd, k, lo, hi, points)",
                            "Both top-k Jacobians (dq/dmu, dq/dsigma) as row-major flat (n*n)\n"
                            "arrays, normal base; see podium::top_k_jacobians_kernel."),
    }
    names = placings.__all__
    order = [names.index(name) for name in expected]
    assert order == list(range(order[0], order[0] + 6))  # registration slots 10 to 15, together
    assert order[0] > names.index("win_probabilities_factor")
    for name, (signature, doc) in expected.items():
        fn = getattr(placings, name)
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__ == doc


def test_memberships_and_ranks_match_the_convolved_count_law(field):
    mu, sd = field
    n = len(mu)
    lo, hi, points = -10.0, 10.0, 801
    ref = brute_rank_table(mu, sd, lo, hi, points)
    table = placings.rank_marginals(mu, sd, lo, hi, points).reshape(n, n)
    np.testing.assert_allclose(table, ref, rtol=0, atol=1e-13)
    np.testing.assert_allclose(table.sum(axis=0), 1.0, atol=1e-8)  # each place is taken once
    np.testing.assert_allclose(table.sum(axis=1), 1.0, atol=1e-8)  # each entrant takes a place
    for k in range(1, n):
        q = placings.top_k(mu, sd, k, lo, hi, points)
        np.testing.assert_allclose(q, ref[:, :k].sum(axis=1), rtol=0, atol=1e-13)
        assert q.sum() == pytest.approx(k, abs=1e-8)
        memberships, _ = placings.top_k_slopes(mu, sd, k, lo, hi, points)
        assert memberships.tobytes() == q.tobytes()
    # the first place is the lowest performance: the entrant with the lowest mean leads
    assert np.argmax(table[:, 0]) == np.argmin(mu)
    # surplus sd entries are ignored
    longer = np.concatenate([sd, [50.0, np.nan]])
    assert placings.top_k(mu, longer, 2, lo, hi, points).tobytes() == placings.top_k(mu, sd, 2, lo, hi, points).tobytes()


def test_rank_marginals_against_simulation():
    mu = np.array([0.0, 0.25, -0.4, 0.6, 0.1])
    sd = np.array([1.0, 0.5, 1.4, 0.8, 1.0])
    n, draws = len(mu), 400_000
    rng = np.random.default_rng(17)
    perf = mu + sd * rng.standard_normal((draws, n))
    place = np.argsort(np.argsort(perf, axis=1), axis=1)  # 0 = lowest performance
    mc = np.stack([np.bincount(place[:, i], minlength=n) for i in range(n)]) / draws
    lo, hi = placings.top_k_window(mu, sd, n)
    table = placings.rank_marginals(mu, sd, lo, hi, 2001).reshape(n, n)
    se = np.sqrt(mc * (1 - mc) / draws)
    assert np.all(np.abs(table - mc) < 4.5 * se + 1e-9)
    for k in (1, 3):
        q = placings.top_k(mu, sd, k, lo, hi, 2001)
        mck = mc[:, :k].sum(axis=1)
        assert np.all(np.abs(q - mck) < 4.5 * np.sqrt(mck * (1 - mck) / draws) + 1e-9)


def central_difference(fn, x, eps):
    cols = []
    for j in range(len(x)):
        up, down = x.copy(), x.copy()
        up[j] += eps
        down[j] -= eps
        cols.append((fn(up) - fn(down)) / (2 * eps))
    return np.stack(cols, axis=1)


def test_jacobians_and_slopes_against_finite_differences(field):
    mu, sd = field
    n = len(mu)
    lo, hi, points = -8.0, 8.0, 1201
    eps = 1e-5
    for k in (1, 3, n - 1):
        dmu, dsd = placings.top_k_jacobians(mu, sd, k, lo, hi, points)
        dmu, dsd = dmu.reshape(n, n), dsd.reshape(n, n)
        fd_mu = central_difference(lambda m: placings.top_k(m, sd, k, lo, hi, points), mu, eps)
        fd_sd = central_difference(lambda s: placings.top_k(mu, s, k, lo, hi, points), sd, eps)
        np.testing.assert_allclose(dmu, fd_mu, rtol=0, atol=2e-9)
        np.testing.assert_allclose(dsd, fd_sd, rtol=0, atol=2e-9)
        np.testing.assert_allclose(dmu.sum(axis=1), 0.0, atol=1e-15)
        off = ~np.eye(n, dtype=bool)
        assert np.all(dmu[off] >= 0.0)  # a rival moving later helps
        q, slopes = placings.top_k_slopes(mu, sd, k, lo, hi, points)
        np.testing.assert_allclose(slopes, np.diag(fd_mu), rtol=0, atol=2e-9)
        # up to the lattice error, here mostly the tails cut off by the window
        np.testing.assert_allclose(slopes, np.diag(dmu), rtol=0, atol=1e-8)
        assert np.all(slopes < 0.0)
    for r in (1, 3, n):
        marginals, jac = placings.rank_marginal_jacobian(mu, sd, r, lo, hi, points)
        jac = jac.reshape(n, n)
        table = placings.rank_marginals(mu, sd, lo, hi, points).reshape(n, n)
        assert marginals.tobytes() == table[:, r - 1].copy().tobytes()
        fd = central_difference(lambda m: placings.rank_marginal_jacobian(m, sd, r, lo, hi, points)[0], mu, eps)
        np.testing.assert_allclose(jac, fd, rtol=0, atol=2e-9)
        np.testing.assert_allclose(jac.sum(axis=1), 0.0, atol=1e-15)
        off = jac[~np.eye(n, dtype=bool)]
        if r == 1:
            assert np.all(off >= 0.0) and np.all(np.diag(jac) <= 0.0)
        if r == n:
            assert np.all(off <= 0.0) and np.all(np.diag(jac) >= 0.0)


def test_window_holds_the_mass_it_promises():
    rng = np.random.default_rng(3)
    mu = rng.normal(scale=0.8, size=12)
    sd = rng.uniform(0.5, 1.5, size=12)
    for k in (1, 3, 8):
        lo, hi = placings.top_k_window(mu, sd, k)
        assert lo < mu.min() - 7 * sd.min() and hi > mu.min()
        h = 0.004
        points = int(round((hi - lo) / h)) + 1
        narrow = placings.top_k(mu, sd, k, lo, hi, points)
        wide_lo, wide_hi = mu.min() - 40.0, mu.max() + 40.0
        wide = placings.top_k(mu, sd, k, wide_lo, wide_hi, int(round((wide_hi - wide_lo) / h)) + 1)
        np.testing.assert_allclose(narrow, wide, rtol=0, atol=1e-10)
    # with delta = 0.1 neither upper level reaches the cap n - 0.0001
    lo1, hi1 = placings.top_k_window(mu, sd, 1, delta=0.1)
    lo3, hi3 = placings.top_k_window(mu, sd, 3, delta=0.1)
    assert lo1 == lo3 and hi3 > hi1 + 0.1
    # one entrant: the upper level is capped at n - 0.0001
    lo, hi = placings.top_k_window(np.array([1.0]), np.array([2.0]), 1, 1e-12, 0.0)
    assert 0.5 * math.erfc(-(hi - 1.0) / 2.0 / math.sqrt(2)) == pytest.approx(1 - 1e-4, abs=1e-12)
    assert 0.5 * math.erfc(-(lo - 1.0) / 2.0 / math.sqrt(2)) == pytest.approx(1e-12, rel=1e-6)


@pytest.mark.parametrize("far", [25.0, -25.0])
def test_far_entrants_give_no_negative_above_one_or_nan_values(far):
    mu = np.array([0.0, 0.3, -0.2, far, 0.1, -0.5, 0.6])
    sd = np.array([1.0, 0.9, 1.1, 0.5, 1.2, 0.8, 1.0])
    n = len(mu)
    lo, hi, points = -30.0, 30.0, 3001
    table = placings.rank_marginals(mu, sd, lo, hi, points).reshape(n, n)
    assert np.all(np.isfinite(table)) and np.all(table >= 0.0) and np.all(table <= 1.0 + 1e-12)
    place = n - 1 if far > 0 else 0
    assert table[3, place] == pytest.approx(1.0, abs=1e-12)
    for k in (1, 3, n - 1):
        q, slopes = placings.top_k_slopes(mu, sd, k, lo, hi, points)
        assert np.all(np.isfinite(q)) and np.all(q >= 0.0) and np.all(q <= 1.0 + 1e-12)
        assert q[3] == pytest.approx(0.0 if far > 0 else 1.0, abs=1e-12)
        np.testing.assert_allclose(q, table[:, :k].sum(axis=1), atol=1e-12)
        dmu, dsd = placings.top_k_jacobians(mu, sd, k, lo, hi, points)
        assert np.all(np.isfinite(dmu)) and np.all(np.isfinite(dsd)) and np.all(np.isfinite(slopes))
        assert np.all(dmu.reshape(n, n)[~np.eye(n, dtype=bool)] >= 0.0)
    for r in (1, 4, n):
        marginals, jac = placings.rank_marginal_jacobian(mu, sd, r, lo, hi, points)
        assert np.all(np.isfinite(jac)) and np.all(marginals >= 0.0) and np.all(marginals <= 1.0 + 1e-12)


def test_constant_tails_outside_one_to_n_minus_one(field):
    mu, sd = field
    n = len(mu)
    lo, hi, points = -12.0, 12.0, 801
    h, _, pdf = lattice_tables(mu, sd, lo, hi, points)
    mass = h * pdf.sum(axis=0)
    for k in (n, n + 4, 2**64 - 1):
        q, slopes = placings.top_k_slopes(mu, sd, k, lo, hi, points)
        np.testing.assert_allclose(q, mass, rtol=1e-13)
        np.testing.assert_allclose(slopes, 0.0, atol=1e-9)  # the lattice mass barely moves with mu
        assert placings.top_k(mu, sd, k, lo, hi, points).tobytes() == q.tobytes()
    q, slopes = placings.top_k_slopes(mu, sd, 0, lo, hi, points)
    assert np.all(q == 0.0) and np.all(slopes == 0.0)
    for k in (0, n):
        dmu, dsd = placings.top_k_jacobians(mu, sd, k, lo, hi, points)
        assert np.all(dmu == 0.0)
        np.testing.assert_allclose(dsd, 0.0, atol=1e-9)
    # a single entrant always takes place 1
    one_mu, one_sd = mu[:1], sd[:1]
    assert placings.top_k(one_mu, one_sd, 1, lo, hi, points)[0] == pytest.approx(mass[0], rel=1e-13)
    assert placings.rank_marginals(one_mu, one_sd, lo, hi, points)[0] == pytest.approx(mass[0], rel=1e-13)
    marginal, jac = placings.rank_marginal_jacobian(one_mu, one_sd, 1, lo, hi, points)
    assert marginal[0] == pytest.approx(mass[0], rel=1e-13)
    assert jac.tolist() == [0.0] and math.copysign(1.0, jac[0]) == -1.0


CALLS = {
    "top_k": lambda mu, sd, kr, points: placings.top_k(mu, sd, kr, -5.0, 5.0, points),
    "top_k_slopes": lambda mu, sd, kr, points: placings.top_k_slopes(mu, sd, kr, -5.0, 5.0, points),
    "top_k_window": lambda mu, sd, kr, points: placings.top_k_window(mu, sd, kr),
    "rank_marginals": lambda mu, sd, kr, points: placings.rank_marginals(mu, sd, -5.0, 5.0, points),
    "rank_marginal_jacobian": lambda mu, sd, kr, points: placings.rank_marginal_jacobian(mu, sd, kr, -5.0, 5.0, points),
    "top_k_jacobians": lambda mu, sd, kr, points: placings.top_k_jacobians(mu, sd, kr, -5.0, 5.0, points),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_empty_field_and_short_sd_are_internal_failures(field, name):
    mu, sd = field
    with pytest.raises(BaseException) as info:
        CALLS[name](mu[:0], sd, 1, 11)
    assert is_internal_failure(info) and "'mu' is empty" in str(info.value)
    with pytest.raises(BaseException) as info:
        CALLS[name](mu, sd[:-1], 1, 11)
    assert is_internal_failure(info) and "'sd' has 5 entries" in str(info.value)


def test_place_and_k_out_of_range(field):
    mu, sd = field
    n = len(mu)
    for r in (0, n + 1, 2**64 - 1):
        with pytest.raises(BaseException) as info:
            placings.rank_marginal_jacobian(mu, sd, r, -5.0, 5.0, 1)
        assert is_internal_failure(info) and "outside 1 .. 6" in str(info.value)
        marginals, jac = placings.rank_marginal_jacobian(mu, sd, r, -5.0, 5.0, 0)
        assert np.all(marginals == 0.0) and np.all(jac == 0.0) and jac.shape == (n * n,)
    for k in (n + 1, 2**64 - 1):
        with pytest.raises(BaseException) as info:
            placings.top_k_jacobians(mu, sd, k, -5.0, 5.0, 1)
        assert is_internal_failure(info) and "exceeds" in str(info.value)
        dmu, dsd = placings.top_k_jacobians(mu, sd, k, -5.0, 5.0, 0)
        assert np.all(dmu == 0.0) and np.all(dsd == 0.0)
    assert np.all(placings.top_k(mu, sd, 2, -5.0, 5.0, 0) == 0.0)
    assert np.all(np.isnan(placings.top_k(mu, sd, 2, -5.0, 5.0, 1)))  # infinite spacing
    with pytest.raises(OverflowError):
        placings.top_k(mu, sd, -1, -5.0, 5.0, 11)
    with pytest.raises(TypeError, match="^argument 'k': "):
        placings.top_k(mu, sd, 2.0, -5.0, 5.0, 11)
