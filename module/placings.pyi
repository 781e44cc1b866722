"""The compiled kernels of placings: nineteen entry points over NumPy arrays.

Array parameters must be ndarrays of dtype float64 (int64 for ``starts`` and
``parent``) with the number of dimensions the entry point reads, in any memory
layout; other dtypes and lists are refused, not converted. Sequence parameters take
any sequence (an ndarray too) whose items convert to float; counts take anything
with ``__index__``. Every entry point but the two classic ones releases the
interpreter lock while it runs, on the library's own worker pool
(``PLACINGS_NUM_THREADS`` threads).
"""
from typing import Sequence, SupportsIndex, Union

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "forward_and_slopes",
    "ordered_prefixes",
    "block_race",
    "block_race_r",
    "jacobian_vector_product",
    "win_probabilities_factor_separated",
    "ghk_all_shares",
    "win_probabilities_factor",
    "tree_race",
    "top_k",
    "top_k_slopes",
    "top_k_window",
    "rank_marginals",
    "rank_marginal_jacobian",
    "top_k_jacobians",
    "forward_and_slopes_base",
    "classic_state_prices",
    "classic_calibrate",
    "per_winner_reduced_rank",
]

_Floats = NDArray[np.float64]
_Ints = NDArray[np.int64]
_FloatSequence = Union[Sequence[float], NDArray[np.float64]]

# Min-wins factor race: mu (n,), v (n, q) loadings, d (n,) variances,
# f (m, q) factor nodes and w (m,) weights.
def forward_and_slopes(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 501, lo: float = ..., hi: float = ...,
) -> tuple[_Floats, _Floats, float]:
    """Win probabilities of the min-wins factor race, their own slopes and the raw total.

    Entrant i performs ``mu[i] + v[i] . F + sqrt(d[i]) Z_i`` and the lowest performance
    wins: ``mu`` (n) locations, ``v`` (n x q) loadings on q common factors, ``d`` (n)
    idiosyncratic variances. The factor F takes the rows of ``f`` (m x q) with weights ``w``
    (m, used as given: a quadrature rule of the factors' law, weights summing to 1). The
    sums are rectangle sums on ``points`` equally spaced lattice points from ``lo`` to
    ``hi``; without them (or with NaN) the window is the locations' range padded by 8 times
    the largest standard deviation.

    Returns ``(p, slopes, total)``: the win probabilities normalised by ``total`` (the raw
    sum, about 1 when the weights sum to 1 and the window covers the field) and the raw own
    slopes ``d p_raw[i] / d mu[i]`` (negative: moving back costs win chance), the diagonal
    preconditioner of a calibration."""
def ordered_prefixes(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 501, lo: float = ..., hi: float = ..., k: SupportsIndex = 3,
) -> tuple[_Floats, float]:
    """Probabilities of every ordered k-prefix of the min-wins factor race.

    The field and lattice of :func:`forward_and_slopes`; ``k`` is 1, 2 or 3. Returns
    ``(table, total)``: the raw probabilities as a flat ``n**k`` array in C order (k = 2:
    the exacta, entry ``a * n + b`` for a first and b second; k = 3: the trifecta) and
    their sum. A table too large to index raises ``InternalFailure`` before any work."""
def block_race(
    mu: _Floats, sd: _Floats, v: _Floats, starts: _Ints, a_nodes: _Floats, a_weights: _Floats,
    points: SupportsIndex = 257, lo: float = ..., hi: float = ...,
    fast_max_entries: SupportsIndex = 10000000,
) -> _Floats:
    """Win probabilities of a max-wins race whose blocks of entrants share a component.

    Entrant i of block b performs ``mu[i] + v[i] A_b + sd[i] Z_i`` and the highest
    performance wins; ``starts`` (int64) gives each block's first index, and every block
    component A_b follows the rule ``a_nodes`` with weights ``a_weights``. Results are not
    normalised (they sum to about 1). While n times the number of nodes is at most
    ``fast_max_entries``, a point's log-CDF rows are kept for every entrant; beyond that,
    one block is streamed at a time. The last bits may change with the thread count."""
def block_race_r(
    mu: _Floats, sd: _Floats, v: _Floats, starts: _Ints, nodes: _Floats, weights: _Floats,
    points: SupportsIndex = 257, lo: float = ..., hi: float = ...,
) -> _Floats:
    """:func:`block_race` with an R-dimensional block component.

    Each entrant has a row of R loadings ``v[i]`` and every block component follows the rule
    of R-vectors ``nodes`` (one per row) with ``weights``. Not normalised."""
def jacobian_vector_product(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats, h: _Floats,
    points: SupportsIndex = 3001, form: str = "ibp",
) -> _Floats:
    """``J h`` for J the Jacobian of the raw win probabilities in ``mu``, without forming J.

    The field of :func:`forward_and_slopes`, always on its default window of ``points``
    points. ``form="grid"``: the exact derivative of the rectangle sum on that fixed
    lattice; ``"ibp"`` (any other string): the continuum form, a symmetric weighted
    Laplacian with ``J 1 = 0`` (a common shift of ``mu`` changes nothing)."""
def win_probabilities_factor_separated(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 1501, rm: SupportsIndex = 48, rs: SupportsIndex = 14,
) -> tuple[_Floats, float]:
    """The normalised win probabilities of :func:`forward_and_slopes` by separated sums.

    The lattice sums are separated in Chebyshev expansions of degree ``rm`` in the location
    and ``rs`` in the scale. Returns ``(p, total)``. Tables too large to allocate raise
    ``InternalFailure``."""
def ghk_all_shares(
    mu: _Floats, v: _Floats, d: _Floats, r_draws: SupportsIndex = 1000, seed: SupportsIndex = 9,
) -> _Floats:
    """Multinomial-probit shares of ``U = mu + V F + sqrt(d) e`` (highest wins) by GHK simulation.

    One task per alternative with ``r_draws`` draws; alternative b draws from xoshiro256++
    seeded by SplitMix64 from ``seed + b``. The shares are normalised by their sum. A seed
    gives the same shares, to the last bit, for any thread count, instruction set and
    IEEE-754 machine."""
def win_probabilities_factor(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 501, lo: float = ..., hi: float = ...,
) -> tuple[_Floats, float]:
    """:func:`forward_and_slopes` without the slopes: ``(p, total)``."""
def tree_race(
    mu: _Floats, sd: _Floats, v: _Floats, starts: _Ints, parent: _Ints, lam: _Floats,
    a_nodes: _Floats, a_weights: _Floats, points: SupportsIndex, lo: float, hi: float,
) -> _Floats:
    """Win probabilities of a max-wins race with block components and a tree over the blocks.

    As :func:`block_race`, with one more component, scaled by ``lam``, for every internal
    node of a tree of blocks: ``parent`` (int64) gives each node's parent, negative for the
    root; nodes 0..K-1 are the blocks. The window from ``lo`` to ``hi`` is used as given and
    must cover the node shifts ``lam * a_nodes``. Not normalised. A tree outside the model
    (a cycle, more than one root, a block as a parent) or entrants that no block covers
    raise ``ValueError`` naming the node or entrant."""

# Top-k and rank marginals of independent normal performances.
def top_k(
    mu: _Floats, sd: _Floats, k: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> _Floats:
    """Each entrant's chance of finishing in the first k places (independent normals).

    Performances are independent normals with means ``mu`` and standard deviations ``sd``,
    place 1 to the lowest, on the lattice of ``points`` points from ``lo`` to ``hi``, every
    point weighted by the spacing (:func:`top_k_window` suggests a window). The values sum
    to about k. k = 0 gives 0; k >= n gives each entrant's lattice mass. An empty ``mu`` or
    an ``sd`` shorter than it raises ``InternalFailure``."""
def top_k_slopes(
    mu: _Floats, sd: _Floats, k: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> tuple[_Floats, _Floats]:
    """:func:`top_k` and the own slopes of the memberships in ``mu``: ``(q, slopes)``."""
def top_k_window(
    mu: _Floats, sd: _Floats, k: SupportsIndex, delta: float = 1e-12, pad_sds: float = 2.0,
) -> tuple[float, float]:
    """A lattice window ``(lo, hi)`` for the top-k memberships of independent normals.

    ``lo`` is where the expected number of entrants at or below it falls to ``delta``,
    ``hi`` where it comes close enough to k that the memberships are settled; both are
    widened by ``pad_sds`` times the largest standard deviation."""
def rank_marginals(
    mu: _Floats, sd: _Floats, lo: float, hi: float, points: SupportsIndex,
) -> _Floats:
    """The finishing-place table of independent normals (lowest first).

    A flat n x n array, row-major: row i holds entrant i's chances of places 1..n. The
    lattice as in :func:`top_k`."""
def rank_marginal_jacobian(
    mu: _Floats, sd: _Floats, r: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> tuple[_Floats, _Floats]:
    """One place of :func:`rank_marginals` and its Jacobian in ``mu``.

    ``r`` counts places from 1. Returns ``(marginal, jacobian)``, the Jacobian a flat n x n
    array, row-major. r = 0 or r > n raises ``InternalFailure`` before any work."""
def top_k_jacobians(
    mu: _Floats, sd: _Floats, k: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> tuple[_Floats, _Floats]:
    """Both Jacobians of the top-k memberships: ``(dq_dmu, dq_dsigma)``.

    Each a flat n x n array, row-major. k = 0 and k = n give the derivatives of those
    constant memberships; k > n raises ``InternalFailure`` before any work."""
def forward_and_slopes_base(
    mu: _Floats, v: _Floats, d: _Floats, f_nodes: _Floats, w: _Floats,
    points: SupportsIndex, lo: float, hi: float, base_id: SupportsIndex, params: _FloatSequence,
) -> tuple[_Floats, _Floats, float]:
    """:func:`forward_and_slopes` with another base family for the noise.

    ``base_id``: 0 normal, 1 Gumbel of the minimum, 2 logistic, 3 Laplace (unit variance, no
    parameters), 4 generalized normal (shape, scale), 5 Student t (degrees of freedom,
    scale), 6 skew-normal (shape, shift, scale), 7 type I generalized logistic (shape,
    shift, scale), 8 two-normal mixture (weight, sd, mean, shift, scale); ``params`` is
    padded with zeros to six values. The factor rule is ``f_nodes`` with weights ``w``, and
    the window is given."""

# Classic state prices of one shifted density.
def classic_state_prices(density: _FloatSequence, offsets: _FloatSequence) -> list[float]:
    """State prices of entrants sharing one base density on a lattice of cells.

    Every entrant's performance is ``density`` (cell 0 best) moved by its offset in cells;
    the lowest cell wins and entrants sharing it split the win. Returns a list, not
    rescaled. Keeps the interpreter lock (its parallel map runs in the worker pool)."""
def classic_calibrate(
    density: _FloatSequence, prices: _FloatSequence, offset_samples: _FloatSequence,
    guess: _FloatSequence, n_iter: SupportsIndex = 3,
) -> list[float]:
    """Offsets whose :func:`classic_state_prices` reproduce ``prices``.

    A fixed-point iteration of ``n_iter`` rounds from ``guess`` over a table of sample
    offsets (``offset_samples``, largest first). Offsets are found up to a common shift,
    which leaves the prices unchanged. Returns a list. Keeps the interpreter lock."""

# Simulation baselines.
def per_winner_reduced_rank(mu: _Floats, v: _Floats, d: _Floats, z: _Floats) -> _Floats:
    """Raw winner probabilities of the max-wins model over given draws.

    ``z`` holds R draws of shape (R, K + 1); each probability is the mean over the rows of a
    product of n - 1 normal CDFs. Not normalised; the same bits on every machine."""
