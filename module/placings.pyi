# Types of the extension module's entry points. Array parameters must be
# ndarrays of dtype float64 (int64 for `starts` and `parent`) with the number
# of dimensions the entry point reads, in any memory layout; other dtypes and
# lists are refused, not converted. Sequence parameters take any sequence
# (an ndarray too) whose items convert to float; counts take anything with
# __index__.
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

# Min-wins factor race: mu (n,), v (n, m) loadings, d (n,) variances,
# f (q, m) factor nodes and w (q,) weights.
def forward_and_slopes(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 501, lo: float = ..., hi: float = ...,
) -> tuple[_Floats, _Floats, float]: ...
def ordered_prefixes(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 501, lo: float = ..., hi: float = ..., k: SupportsIndex = 3,
) -> tuple[_Floats, float]: ...
def block_race(
    mu: _Floats, sd: _Floats, v: _Floats, starts: _Ints, a_nodes: _Floats, a_weights: _Floats,
    points: SupportsIndex = 257, lo: float = ..., hi: float = ...,
    fast_max_entries: SupportsIndex = 10000000,
) -> _Floats: ...
def block_race_r(
    mu: _Floats, sd: _Floats, v: _Floats, starts: _Ints, nodes: _Floats, weights: _Floats,
    points: SupportsIndex = 257, lo: float = ..., hi: float = ...,
) -> _Floats: ...
def jacobian_vector_product(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats, h: _Floats,
    points: SupportsIndex = 3001, form: str = "ibp",
) -> _Floats: ...
def win_probabilities_factor_separated(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 1501, rm: SupportsIndex = 48, rs: SupportsIndex = 14,
) -> tuple[_Floats, float]: ...
def ghk_all_shares(
    mu: _Floats, v: _Floats, d: _Floats, r_draws: SupportsIndex = 1000, seed: SupportsIndex = 9,
) -> _Floats: ...
def win_probabilities_factor(
    mu: _Floats, v: _Floats, d: _Floats, f: _Floats, w: _Floats,
    points: SupportsIndex = 501, lo: float = ..., hi: float = ...,
) -> tuple[_Floats, float]: ...
def tree_race(
    mu: _Floats, sd: _Floats, v: _Floats, starts: _Ints, parent: _Ints, lam: _Floats,
    a_nodes: _Floats, a_weights: _Floats, points: SupportsIndex, lo: float, hi: float,
) -> _Floats: ...

# Top-k and rank marginals of independent normal performances.
def top_k(
    mu: _Floats, sd: _Floats, k: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> _Floats: ...
def top_k_slopes(
    mu: _Floats, sd: _Floats, k: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> tuple[_Floats, _Floats]: ...
def top_k_window(
    mu: _Floats, sd: _Floats, k: SupportsIndex, delta: float = 1e-12, pad_sds: float = 2.0,
) -> tuple[float, float]: ...
def rank_marginals(
    mu: _Floats, sd: _Floats, lo: float, hi: float, points: SupportsIndex,
) -> _Floats: ...
def rank_marginal_jacobian(
    mu: _Floats, sd: _Floats, r: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> tuple[_Floats, _Floats]: ...
def top_k_jacobians(
    mu: _Floats, sd: _Floats, k: SupportsIndex, lo: float, hi: float, points: SupportsIndex,
) -> tuple[_Floats, _Floats]: ...
def forward_and_slopes_base(
    mu: _Floats, v: _Floats, d: _Floats, f_nodes: _Floats, w: _Floats,
    points: SupportsIndex, lo: float, hi: float, base_id: SupportsIndex, params: _FloatSequence,
) -> tuple[_Floats, _Floats, float]: ...

# Classic state prices of one shifted density.
def classic_state_prices(density: _FloatSequence, offsets: _FloatSequence) -> list[float]: ...
def classic_calibrate(
    density: _FloatSequence, prices: _FloatSequence, offset_samples: _FloatSequence,
    guess: _FloatSequence, n_iter: SupportsIndex = 3,
) -> list[float]: ...

# Simulation baselines.
def per_winner_reduced_rank(mu: _Floats, v: _Floats, d: _Floats, z: _Floats) -> _Floats: ...
