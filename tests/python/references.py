"""Independent computations that the tests hold the kernels to: direct lattice sums of
the min-wins factor race for a noise law given by its density and survival, and Monte
Carlo simulations of the races (finishing orders and their frequencies)."""

import math

import numpy as np

_erfc = np.vectorize(math.erfc, otypes=[float])


def normal_density(z):
    return np.exp(-0.5 * z * z) / math.sqrt(2.0 * math.pi)


def normal_survival(z):
    return 0.5 * _erfc(z / math.sqrt(2.0))


def normal_density_slope(z):
    return -z * normal_density(z)


def factor_race_lattice_sums(mu, v, d, f, w, lo, hi, points, density=normal_density,
                             survival=normal_survival, density_slope=None):
    """The raw win probabilities of the min-wins factor race (entrant i performs
    loc_ri + sqrt(d_i) Z_i at factor node r, Z_i with the given standardised law) as
    plain lattice sums: sum_r w_r h sum_k f_i(x_k) prod_{l != i} S_l(x_k) on
    x_k = k h + lo, h = (hi - lo) / (points - 1). With `density_slope` (the
    derivative of the density in z), also the own slopes d raw_i / d mu_i, the same
    sums with f_i replaced by -f_i'."""
    mu, v, d, f, w = (np.asarray(a, float) for a in (mu, v, d, f, w))
    n = len(mu)
    h = (hi - lo) / (points - 1)
    x = np.arange(points) * h + lo
    sd = np.sqrt(d[:n])
    raw, slopes = np.zeros(n), np.zeros(n)
    for r in range(len(f)):
        loc = mu + v @ f[r, :v.shape[1]]
        z = (x[None, :] - loc[:, None]) / sd[:, None]
        s = survival(z)
        # Products of the other entrants' survivals without dividing by one's own.
        before = np.vstack([np.ones(points), np.cumprod(s, axis=0)[:-1]])
        after = np.vstack([np.cumprod(s[::-1], axis=0)[-2::-1], np.ones(points)])
        others = before * after
        raw += w[r] * h * (density(z) / sd[:, None] * others).sum(axis=1)
        if density_slope is not None:
            slopes += w[r] * h * (-density_slope(z) / d[:n, None] * others).sum(axis=1)
    return (raw, slopes) if density_slope is not None else raw


def finishing_orders(sample, draws, seed, places=1, highest_first=False, chunk=250_000):
    """The first `places` entrants of each of `draws` simulated races, place 1 first:
    the lowest performance, or the highest with `highest_first`. sample(rng, m) gives
    the performances of m races as an (m, n) array; races are drawn in chunks."""
    rng = np.random.default_rng(seed)
    orders = []
    for start in range(0, draws, chunk):
        perf = sample(rng, min(chunk, draws - start))
        if highest_first:
            perf = -perf
        if places == 1:
            orders.append(perf.argmin(axis=1)[:, None])
        else:
            orders.append(np.argsort(perf, axis=1)[:, :places])
    return np.concatenate(orders)


def frequencies(outcomes, size):
    """Frequencies of the outcomes 0 .. size - 1 and their standard errors."""
    freq = np.bincount(outcomes, minlength=size) / len(outcomes)
    return freq, np.sqrt(freq * (1 - freq) / len(outcomes))


def factor_sampler(mu, v, d, noise=None):
    """Performances mu + V F + sqrt(d) Z of a factor field with standard normal
    factors F and idiosyncratic noise Z (standard normal unless `noise(rng, shape)`
    draws another standardised law)."""
    def sample(rng, m):
        factors = rng.standard_normal((m, v.shape[1])) @ v.T
        z = noise(rng, (m, len(mu))) if noise else rng.standard_normal((m, len(mu)))
        return mu + factors + np.sqrt(d) * z
    return sample
