"""The simulation baselines: GHK shares and per-winner reduced-rank probabilities against a
Monte Carlo of the max-wins race, their seeds, edge cases and errors (threads and
instruction sets: test_threads_and_paths.py)."""

import inspect
import math
import struct

import numpy as np
import pytest

import placings
from references import factor_sampler, finishing_orders, frequencies


@pytest.fixture
def race():
    """Five alternatives, two factors: U = mu + V F + sqrt(d) e, the largest wins."""
    mu = np.array([0.2, -0.1, 0.0, 0.35, -0.3])
    v = np.array([[0.5, 0.1], [-0.2, 0.4], [0.3, -0.3], [0.6, 0.2], [0.0, 0.5]])
    d = np.array([1.0, 0.6, 1.3, 0.8, 1.1])
    return mu, v, d


def race_frequencies(mu, v, d, draws=1_000_000, seed=7):
    """Winning frequencies of a direct simulation of the race, with their standard errors."""
    orders = finishing_orders(factor_sampler(mu, v, d), draws, seed, highest_first=True)
    return frequencies(orders[:, 0], len(mu))


def mean_and_se(rows):
    rows = np.asarray(rows)
    return rows.mean(axis=0), rows.std(axis=0, ddof=1) / np.sqrt(len(rows))


MASK = 2**64 - 1


# The library's portable exp, log and erfc (vecmath/portable_lanes.inl) transcribed into
# Python floats, whose operations are the same correctly rounded IEEE operations: the kernels
# must reproduce this transcription to the last bit on every machine.
def _bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def _from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b & MASK))[0]


LN2_HI, LN2_LO, INV_LN2, SHIFTER = 0.6931471803691238, 1.9082149292705877e-10, 1.4426950408889634, 6755399441055744.0
EXP_Q = (0.5, 0.16666666666666685, 0.04166666666666673, 0.008333333333316737, 0.0013888888888858553,
         0.0001984126989706136, 2.480158737353373e-05, 2.7557234234645134e-06, 2.755723352746147e-07,
         2.5112240517299393e-08, 2.092689375035577e-09)
LOG_L = (0.6666666666666734, 0.3999999999941424, 0.2857142874249252, 0.222221985617357,
         0.18183564954793544, 0.15314033645780373, 0.14796126756738648)


def _exp_reduced(biased, hi, lo):
    q = EXP_Q
    r = hi - lo
    r2 = r * r
    r4 = r2 * r2
    r8 = r4 * r4
    q03 = (q[0] + r * q[1]) + r2 * (q[2] + r * q[3])
    q47 = (q[4] + r * q[5]) + r2 * (q[6] + r * q[7])
    q8 = (q[8] + r * q[9]) + r2 * q[10]
    y = 1.0 - ((lo - r2 * ((q03 + r4 * q47) + r8 * q8)) - hi)
    half = biased >> 1
    return (y * _from_bits((half - 1) << 52)) * _from_bits((biased - half - 1) << 52)


def _nearest_multiple_of_ln2(x):
    shifted = x * INV_LN2 + SHIFTER
    return shifted - SHIFTER, (_bits(shifted) - _bits(SHIFTER) + 2048) & MASK


def p_exp(x):
    if x != x:
        return x + x
    x = min(max(x, -746.0), 710.0)
    k, biased = _nearest_multiple_of_ln2(x)
    return _exp_reduced(biased, x - k * LN2_HI, k * LN2_LO)


def _exp_of_sum(a, b):
    a = max(a, -746.0)
    k, biased = _nearest_multiple_of_ln2(a + b)
    return _exp_reduced(biased, a - k * LN2_HI, k * LN2_LO - b)


def p_log(x):
    if x != x:
        return x + x
    if x == 0.0:
        return -math.inf
    if x < 0.0:
        return math.nan
    if x == math.inf:
        return x
    subnormal = x < 2.2250738585072014e-308
    hx = _bits(x * 18014398509481984.0 if subnormal else x)
    mantissa = hx & 0x000FFFFFFFFFFFFF
    carry = (mantissa + 0x00095F619980C433) & 0x0010000000000000
    m = _from_bits(mantissa | (carry ^ 0x3FF0000000000000))
    k = (_from_bits(_bits(SHIFTER) + (hx >> 52) + (carry >> 52)) - SHIFTER) - 1023.0
    if subnormal:
        k = k - 54.0
    L = LOG_L
    f = m - 1.0
    hfsq = (0.5 * f) * f
    s = f / (2.0 + f)
    z = s * s
    w = z * z
    R = z * (L[0] + w * (L[2] + w * (L[4] + w * L[6]))) + w * (L[1] + w * (L[3] + w * L[5]))
    return k * LN2_HI - ((hfsq - (s * (hfsq + R) + k * LN2_LO)) - f)


def p_erfc(x):
    if x != x:
        return x + x
    ax = abs(x)
    if ax < 0.84375:
        a = x * x
        a2 = a * a
        num = ((0.12837916709551248 + a * -0.3249050659978721)
               + a2 * (-0.028828896607207492 + a * -0.005800554755472669)) + (a2 * a2) * -2.905097573516118e-05
        den = ((1.0 + a * 0.39898469660462854) + a2 * (0.06544566448279843 + a * 0.005147683986714859)) \
            + (a2 * a2) * (0.00013701378533504988 + a * -3.891360139293406e-06)
        q = num / den
        if x < 0.25:
            return 1.0 - (x + x * q)
        if x < 0.5:
            return 0.5 - (x * q + (x - 0.5))
        return (1.0 - x) - x * q
    if ax < 1.25:
        a = ax - 1.0
        a2 = a * a
        a4 = a2 * a2
        num = ((-0.04146592457958201 + a * 0.41065807326381065)
               + a2 * (-0.39275489493082977 + a * 0.3130707438117487)) \
            + a4 * ((-0.1142705167558648 + a * 0.03413224222797538) + a2 * -0.002541649221605701)
        den = ((1.0 + a * 0.10730314594203189) + a2 * (0.5351318730395723 + a * 0.06977618983451221)) \
            + a4 * ((0.12371395158974537 + a * 0.013085888129361962) + a2 * 0.011706994568309786)
        q = num / den
        erx = 0.8841667175292969
        return (1.0 - erx) - q if x > 0.0 else 1.0 + (erx + q)
    if ax >= 28.0 or x <= -6.0:
        return 2.0 if x < 0.0 else 0.0
    u = x * x
    u2 = u * u
    u4 = u2 * u2
    if ax < 2.8571414947509766:
        num = u * (((-9.822166784170903 + u * -81.33877717243799) + u2 * (-184.6934380750646 + u * -162.45193935552373))
                   + u4 * ((-62.388912147372515 + u * -10.559804710175833)
                           + u2 * (-0.6938766042138538 + u * -0.009864944033387073)))
        den = ((-0.06048761449068531 + u * 6.5757804597193745) + u2 * (108.71078671609688 + u * 429.2474484056642)) \
            + u4 * (((645.6628772508017 + u * 434.69887351427525) + u2 * (137.6845740771894 + u * 19.653099492311867))
                    + u4)
    else:
        num = u * (((-2249.537287943142 + u * -6144.174623701604) + u2 * (-5074.840873683389 + u * -1784.7932346523594))
                   + u4 * ((-300.6130280236755 + u * -24.5741616550486)
                           + u2 * (-0.8862502287231941 + u * -0.009864942924700087)))
        den = ((-75.50975300176644 + u * 2060.0720126088154) + u2 * (13412.150668260958 + u * 21099.25620954942)) \
            + u4 * (((13245.73790032923 + u * 3910.959310886159) + u2 * (569.9222206409305 + u * 39.153822953814725))
                    + u4)
    z = _from_bits(_bits(ax) & 0xFFFFFFFF00000000)
    t = _exp_of_sum(-z * z - 0.5625, (z - ax) * (z + ax) + num / den) / ax
    return t if x > 0.0 else 2.0 - t


def xoshiro_uniforms(seed):
    """Uniforms of xoshiro256++ seeded by SplitMix64, in Python integers."""
    def mix(z):
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & MASK

    s = [mix((seed + k * 0x9E3779B97F4A7C15) & MASK) for k in range(1, 5)]
    while True:
        out = (rotl((s[0] + s[3]) & MASK, 23) + s[0]) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t
        s[3] = rotl(s[3], 45)
        yield (float(out >> 11) + 0.5) * 1.1102230246251565e-16


def acklam_halley(h):
    a = (-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
         1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00)
    b = (-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
         6.680131188771972e+01, -1.328068155288572e+01)
    c = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
         -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00)
    d = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00)
    if h < 0.02425 or h > 0.97575:
        q = math.sqrt(-2.0 * p_log(h if h < 0.02425 else 1.0 - h))
        x = (((((c[0]*q + c[1])*q + c[2])*q + c[3])*q + c[4])*q + c[5]) / \
            ((((d[0]*q + d[1])*q + d[2])*q + d[3])*q + 1.0)
        x = x if h < 0.02425 else -x
    else:
        q = h - 0.5
        r = q * q
        x = (((((a[0]*r + a[1])*r + a[2])*r + a[3])*r + a[4])*r + a[5]) * q / \
            (((((b[0]*r + b[1])*r + b[2])*r + b[3])*r + b[4])*r + 1.0)
    e = 0.5 * p_erfc(x * -0.7071067811865476) - h
    w = (e * 2.5066282746310002) * p_exp(x * (x * 0.5))
    return x - w / ((x * 0.5) * w + 1.0)


def transcribed_ghk(mu, v, d, R, seed):
    """The GHK shares step by step in Python floats (no fused operations)."""
    n, K = len(mu), v.shape[1]
    S = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            acc = 0.0
            for k in range(K):
                acc = acc + v[i][k] * v[j][k]
            S[i][j] = acc + (d[i] if i == j else 0.0)
    raw = []
    for b in range(n):
        o = [i for i in range(n) if i != b]
        m = n - 1
        delta = [mu[i] - mu[b] for i in o]
        L = [[((S[o[t]][o[u]] - S[o[t]][b]) - S[b][o[u]]) + S[b][b] for u in range(m)] for t in range(m)]
        for t in range(m):
            L[t][t] = L[t][t] + 1e-12
        ok = True
        for t in range(m):
            s = L[t][t]
            for l in range(t):
                s = s - L[t][l] * L[t][l]
            if s <= 0:
                ok = False
                break
            L[t][t] = math.sqrt(s)
            for u in range(t + 1, m):
                x = L[u][t]
                for l in range(t):
                    x = x - L[u][l] * L[t][l]
                L[u][t] = x / L[t][t]
                L[t][u] = 0.0
        if not ok:
            raw.append(math.nan)
            continue
        uniforms = xoshiro_uniforms((seed + b) & MASK)
        eta, logw = [], [0.0] * R
        for t in range(m):
            acc = [0.0] * R
            for l in range(t):
                if L[t][l] != 0.0:
                    acc = [eta[l][r] * L[t][l] + acc[r] for r in range(R)]
            row = []
            for r in range(R):
                p = 0.5 * p_erfc(((-delta[t] - acc[r]) / L[t][t]) * -0.7071067811865476)
                logw[r] = p_log(max(p, 1e-300)) + logw[r]
                h = min(max(next(uniforms) * p, 1e-300), 0.9999999999999999)
                row.append(acklam_halley(h))
            eta.append(row)
        total = 0.0
        for r in range(R):
            total = total + p_exp(logw[r])
        raw.append(total / float(R))
    total = -0.0
    for x in raw:
        total = total + x
    return np.array([x / total for x in raw])


def transcribed_reduced_rank(mu, v, d, z):
    n, K = len(mu), v.shape[1]
    sd = [math.sqrt(x) for x in d]
    out = []
    for a in range(n):
        total_sum = 0.0
        for q in range(z.shape[0]):
            total = 0.0
            for j in range(n):
                if j == a:
                    continue
                s = 0.0
                for c in range(K):
                    s = s + (v[j][c] - v[a][c]) * z[q][c]
                y = ((sd[a] * z[q][K]) + ((mu[a] - mu[j]) - s)) / sd[j]
                total = total + p_log(max(0.5 * p_erfc(y * -0.7071067811865476), 1e-300))
            total_sum = total_sum + p_exp(total)
        out.append(total_sum / float(z.shape[0]))
    return np.array(out)


def test_registration_signatures_and_docstrings():
    names = placings.__all__
    assert names.index("win_probabilities_factor_separated") < names.index("ghk_all_shares") \
        < names.index("win_probabilities_factor")
    assert names[-1] == "per_winner_reduced_rank"
    sig = inspect.signature(placings.ghk_all_shares)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("mu", inspect.Parameter.empty), ("v", inspect.Parameter.empty),
        ("d", inspect.Parameter.empty), ("r_draws", 1000), ("seed", 9)]
    assert str(inspect.signature(placings.per_winner_reduced_rank)) == "(mu, v, d, z)"
    assert placings.ghk_all_shares.__doc__ == (
        "All-alternative GHK shares (per-alternative sequential importance\n"
        "sampling), parallel over alternatives, normalized by the sum. The\n"
        "like-for-like compiled version of the Python baseline.")
    assert placings.per_winner_reduced_rank.__doc__ == (
        "Per-winner reduced-rank alternative (lpRR protocol), compiled:\n"
        "max-wins winner probabilities, one rectangle per winner over common\n"
        "draws z of shape (R, k+1). O(N^2 R k) by design -- the benchmark\n"
        "alternative, not the engine.")


def test_ghk_shares_match_a_simulation_of_the_race(race):
    mu, v, d = race
    n = len(mu)
    # Calls whose seeds are n apart use disjoint sets of streams: 20 independent
    # replicates, whose spread gives the standard error of their mean.
    shares = [placings.ghk_all_shares(mu, v, d, r_draws=2000, seed=100 + n * k) for k in range(20)]
    for s in shares:
        assert s.sum() == pytest.approx(1.0, abs=1e-14)
    ghk, ghk_se = mean_and_se(shares)
    freq, freq_se = race_frequencies(mu, v, d)
    np.testing.assert_array_less(np.abs(ghk - freq), 5 * np.sqrt(ghk_se**2 + freq_se**2))
    assert ghk.argmax() == 3 and ghk.argmin() == 4  # the largest utility wins


def test_per_winner_probabilities_match_a_simulation_of_the_race(race):
    mu, v, d = race
    rng = np.random.default_rng(3)
    blocks = [placings.per_winner_reduced_rank(mu, v, d, rng.standard_normal((2000, 3)))
              for _ in range(40)]
    p, p_se = mean_and_se(blocks)
    freq, freq_se = race_frequencies(mu, v, d)
    np.testing.assert_array_less(np.abs(p - freq), 5 * np.sqrt(p_se**2 + freq_se**2))


def test_ghk_is_a_function_of_the_seed_alone():
    mu = np.array([0.1, -0.2, 0.3, 0.0])
    v = np.array([[0.4], [0.1], [-0.3], [0.2]])
    d = np.array([1.0, 0.5, 1.5, 0.9])
    first = placings.ghk_all_shares(mu, v, d, 400, 5)
    np.testing.assert_array_equal(first, placings.ghk_all_shares(mu, v, d, 400, 5))
    assert not np.array_equal(first, placings.ghk_all_shares(mu, v, d, 400, 6))
    # Surplus rows of v and entries of d are not read.
    np.testing.assert_array_equal(
        first, placings.ghk_all_shares(mu, np.vstack([v, [[9.0]]]), np.append(d, -1.0), 400, 5))


@pytest.mark.parametrize("seed", [0, 9, 2**64 - 2])
def test_both_kernels_reproduce_a_plain_transcription_bit_for_bit(seed):
    # Seven alternatives (stages with up to five earlier draws) and 300 draws
    # per stage; the spread of mu sends truncation points into both tails and
    # past both break points of the inverse normal.
    rng = np.random.default_rng(seed % 1000)
    mu = rng.normal(scale=1.5, size=7)
    v = rng.normal(scale=0.5, size=(7, 2))
    d = rng.uniform(0.5, 1.5, size=7)
    np.testing.assert_array_equal(placings.ghk_all_shares(mu, v, d, 300, seed),
                                  transcribed_ghk(mu, v, d, 300, seed))
    z = rng.standard_normal((40, 3))
    np.testing.assert_array_equal(placings.per_winner_reduced_rank(mu, v, d, z),
                                  transcribed_reduced_rank(mu, v, d, z))


@pytest.mark.parametrize("seed", [10, 2**64 - 1])
def test_seed_plus_one_shifts_every_stream_to_the_neighbour(seed):
    # Exchangeable alternatives: an alternative's raw estimate depends on its
    # stream only, so seed + 1 moves alternative b's estimate to b - 1 (wrapping
    # modulo 2^64) and the shares change only by the normalisation.
    n = 6
    mu, v, d = np.zeros(n), np.full((n, 1), 0.5), np.ones(n)
    s0 = placings.ghk_all_shares(mu, v, d, 300, seed)
    s1 = placings.ghk_all_shares(mu, v, d, 300, (seed + 1) % 2**64)
    ratio = s1[:-1] / s0[1:]
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-14)
    assert np.ptp(s0) > 1e-4  # the streams do differ


def test_ghk_edge_cases():
    empty2 = np.zeros((0, 0))
    assert placings.ghk_all_shares(np.zeros(0), empty2, np.zeros(0)).shape == (0,)
    np.testing.assert_array_equal(placings.ghk_all_shares(np.array([3.0]), np.zeros((1, 0)), np.ones(1)), [1.0])
    mu, v, d = np.array([0.0, 0.5, -0.5]), np.zeros((3, 0)), np.ones(3)
    assert np.isnan(placings.ghk_all_shares(mu, v, d, r_draws=0)).all()
    # An indefinite difference covariance for one alternative spoils the sum.
    assert np.isnan(placings.ghk_all_shares(mu, v, np.array([1.0, 1.0, -5.0]))).all()
    # The largest location takes the largest share.
    s = placings.ghk_all_shares(mu, v, d, r_draws=2000)
    assert s.sum() == pytest.approx(1.0) and s[1] > s[0] > s[2]


def test_per_winner_edge_cases():
    z = np.random.default_rng(0).standard_normal((50, 2))
    assert placings.per_winner_reduced_rank(np.zeros(0), np.zeros((0, 1)), np.zeros(0), z).shape == (0,)
    np.testing.assert_array_equal(
        placings.per_winner_reduced_rank(np.array([1.0]), np.zeros((1, 1)), np.ones(1), z), [1.0])
    mu, v, d = np.array([-100.0, 0.0, 0.1]), np.zeros((3, 1)), np.ones(3)
    assert np.isnan(placings.per_winner_reduced_rank(mu, v, d, np.zeros((0, 2)))).all()
    p = placings.per_winner_reduced_rank(mu, v, d, z)
    assert p[0] == 0.0  # every CDF floors at 1e-300 and exp(2 ln 1e-300) underflows
    assert abs(p.sum() - 1.0) > 1e-6  # the estimates are not normalised
    assert np.isnan(placings.per_winner_reduced_rank(mu, v, np.array([1.0, -1.0, 1.0]), z)[1])
    # Surplus rows, entries and columns are ignored.
    np.testing.assert_array_equal(
        p, placings.per_winner_reduced_rank(mu, np.vstack([v, [[5.0]]]), np.append(d, 7.0),
                                            np.hstack([z, z])))


@pytest.mark.parametrize("r_draws", [2**62, 2**50])
def test_ghk_draw_counts_beyond_memory_are_exceptions(r_draws):
    # Refused by size, before any table is allocated, with the count named.
    with pytest.raises(BaseException) as info:
        placings.ghk_all_shares(np.zeros(3), np.zeros((3, 1)), np.ones(3), r_draws)
    assert type(info.value).__name__ == "InternalFailure"
    assert f"{r_draws} entries" in str(info.value)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"r_draws": -1}, OverflowError, None),
    ({"seed": 2**64}, OverflowError, None),
    ({"seed": 1.5}, TypeError, "argument 'seed': "),
    ({"r_draws": "10"}, TypeError, "argument 'r_draws': "),
])
def test_ghk_argument_errors(race, kwargs, error, text):
    with pytest.raises(error) as info:
        placings.ghk_all_shares(*race, **kwargs)
    if text:
        assert str(info.value).startswith(text)
