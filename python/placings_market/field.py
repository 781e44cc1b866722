"""The field every market is priced from: normal performances with common factors.

Runner i performs mu_i + loadings_i . F + sd_i Z_i; the lowest performance wins. F holds q
independent standard normal common factors and the Z_i are independent standard normals, so
once F is fixed the field is one of independent normals. The factors are integrated by a
Gauss-Hermite product rule and every conditional probability is a lattice sum of the
compiled kernels; this module chooses the rule and the lattices so that the results meet
the accuracy the pricing layer promises, and turns raw lattice sums into market arrays.

Accuracy, and how the lattices are chosen (measured against an independent quadrature):

- The window is the kernels' default: the runners' locations at every factor node padded by
  8 times the largest sd on each side (the normal tail beyond 8 sd is 6e-16).
- Win, place and exacta probabilities are rectangle sums of smooth integrands over the whole
  line, whose error falls like exp(-c (s / h)^2) for the integrand's scale s. The integrands
  live on the scale of the minimum of n normals, sd_min / sqrt(2 ln n): a spacing of 0.65 of
  that leaves errors near 1e-16 for fields of 2 to 60 runners.
- The trifecta's inner integral is a running sum with the current point at half weight, a
  trapezoid rule with an error series in h^2, h^4, ...: three nested lattices h, h/2, h/4 on
  the same window and two Richardson steps remove the h^2 and h^4 terms. At a coarsest
  spacing of 0.3 of that scale the error left is below 1e-7 relative on cells of 1e-7 and
  more (it falls as h^6).
- The factor rule has `nodes` points per factor unless given: a Gauss-Hermite rule of m
  points integrates the conditional probabilities, which move on a scale of sd / loading in
  the factor, to about 1e-12 once m >= 10 + 24 r**2, r the largest loading over the
  smallest sd (measured from r = 0.3 to 2 on fields of 12 runners).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike

import placings

from ._runners import FloatArray

# The kernels' own default window pads every location by 8 sd on each side.
WINDOW_PAD_SDS = 8.0
# Lattice spacing in units of the smallest sd, over the square root of 2 ln n (the scale of
# the minimum of n normals, on which the win integrands live): win, places and exacta; the
# trifecta's coarsest spacing.
SPACING = 0.65
TRIFECTA_SPACING = 0.3
# Beyond this many product-rule nodes, or lattice points, a call would run for minutes.
MAX_RULE_NODES = 4096
MAX_POINTS = 200_000


def hermite_rule(nodes: int, factors: int) -> tuple[FloatArray, FloatArray]:
    """Product Gauss-Hermite rule for `factors` independent standard normals.

    Returns (f, w): f of shape (nodes**factors, factors), weights summing to 1. With no
    factors the rule is the single empty node of weight 1.
    """
    if factors == 0:
        return np.zeros((1, 0)), np.ones(1)
    x, wx = np.polynomial.hermite_e.hermegauss(nodes)
    wx = wx / wx.sum()
    grids = np.meshgrid(*([x] * factors), indexing="ij")
    weights = np.meshgrid(*([wx] * factors), indexing="ij")
    f = np.ascontiguousarray(np.column_stack([g.ravel() for g in grids]))
    w = np.prod(np.column_stack([g.ravel() for g in weights]), axis=1)
    return f, w


def rule_nodes(loadings: FloatArray, sd: FloatArray) -> int:
    """Gauss-Hermite points per factor for about 1e-12 (see the module's text)."""
    if loadings.shape[1] == 0:
        return 1
    r = float(np.abs(loadings).max()) / float(sd.min())
    return int(math.ceil(10.0 + 24.0 * r * r))


def as_sd(sd: ArrayLike, n: int) -> FloatArray:
    """A standard deviation per runner from a scalar or an array (always sd, never variance)."""
    out = np.array(np.broadcast_to(np.asarray(sd, dtype=float), (n,)), dtype=float)
    bad = np.flatnonzero(~(np.isfinite(out) & (out > 0)))
    if len(bad):
        raise ValueError(f"sd of runner at index {bad[0]} is {float(out[bad[0]])!r}: standard deviations "
                         f"must be positive and finite")
    return out


def as_loadings(loadings: Optional[ArrayLike], n: int) -> FloatArray:
    """Loadings as an (n, q) float array; None means no common factor (q = 0)."""
    if loadings is None:
        return np.zeros((n, 0))
    out = np.asarray(loadings, dtype=float)
    if out.ndim == 1:
        out = out[:, None]
    if out.ndim != 2 or out.shape[0] != n:
        raise ValueError(f"loadings must have one row per runner ({n}), got shape {out.shape}")
    if not np.isfinite(out).all():
        raise ValueError("loadings must be finite")
    return np.ascontiguousarray(out)


@dataclass(frozen=True)
class Lattice:
    """The window [lo, hi] and the point counts of the win and the coarsest trifecta lattice."""

    lo: float
    hi: float
    points: int
    trifecta_points: int


@dataclass(frozen=True, repr=False)
class NormalField:
    """A field of normal performances: locations, sds, loadings and the factor rule.

    Build it with `NormalField.build` from locations you already have, or get one fitted to
    win prices from `calibrate`. ``fixed_lattice`` holds the lattice still while the field
    moves (finite differences); otherwise each field chooses its own.
    """

    mu: FloatArray
    sd: FloatArray
    loadings: FloatArray
    nodes: int
    factor_nodes: FloatArray
    factor_weights: FloatArray
    fixed_lattice: Optional[Lattice] = None

    @classmethod
    def build(cls, mu: ArrayLike, sd: ArrayLike = 1.0, loadings: Optional[ArrayLike] = None,
              nodes: Optional[int] = None) -> "NormalField":
        """A field from locations, sds (scalar or per runner), loadings (n, q) and the rule's size."""
        mu_arr = np.array(mu, dtype=float).ravel()
        n = len(mu_arr)
        if not np.isfinite(mu_arr).all():
            raise ValueError("locations mu must be finite")
        load = as_loadings(loadings, n)
        sd_arr = as_sd(sd, n)
        m = rule_nodes(load, sd_arr) if nodes is None else int(nodes)
        if m < 1:
            raise ValueError(f"nodes must be at least 1, got {m}")
        if load.shape[1] and m ** load.shape[1] > MAX_RULE_NODES:
            raise ValueError(f"a product rule of {m}**{load.shape[1]} nodes is too large "
                             f"(at most {MAX_RULE_NODES}): the loadings are large against the "
                             f"smallest sd {sd_arr.min():.3g}; give fewer factors, or nodes "
                             f"per factor explicitly and accept the rule's error")
        f, w = hermite_rule(m, load.shape[1])
        return cls(mu_arr, sd_arr, load, m, f, w)

    def __repr__(self) -> str:
        return (f"NormalField(runners={self.n}, factors={self.factors}, nodes={self.nodes}, "
                f"sd=[{self.sd.min():.3g}, {self.sd.max():.3g}])")

    @property
    def n(self) -> int:
        return len(self.mu)

    @property
    def factors(self) -> int:
        return int(self.loadings.shape[1])

    def moved(self, mu: FloatArray, sd: Optional[FloatArray] = None, *,
              keep_lattice: bool = False) -> "NormalField":
        """The same field at new locations (and sds), its lattice held if asked."""
        lattice = self.lattice() if keep_lattice else None
        return replace(self, mu=mu, sd=self.sd if sd is None else sd, fixed_lattice=lattice)

    def node_locations(self) -> FloatArray:
        """Every runner's location at every factor node, (nodes, n)."""
        return self.mu[None, :] + self.factor_nodes @ self.loadings.T

    def lattice(self) -> Lattice:
        """The kernels' default window, and point counts for the accuracy of the module's text.

        Worked out once per field (a fit asks for it a dozen times a step): a field's arrays
        are not to be changed in place.
        """
        if self.fixed_lattice is not None:
            return self.fixed_lattice
        cached: Optional[Lattice] = self.__dict__.get("_lattice")
        if cached is None:
            cached = self._default_lattice()
            object.__setattr__(self, "_lattice", cached)
        return cached

    def _default_lattice(self) -> Lattice:
        loc = self.node_locations()
        pad = WINDOW_PAD_SDS * float(self.sd.max())
        lo, hi = float(loc.min()) - pad, float(loc.max()) + pad
        # The minimum of n normals lives on a scale of sd / sqrt(2 ln n).
        scale = float(self.sd.min()) / math.sqrt(2.0 * math.log(max(self.n, 2)))
        points = (hi - lo) / (SPACING * scale)
        if not points <= MAX_POINTS:
            raise ValueError(f"the smallest sd {self.sd.min():.3g} is too small against the field's "
                             f"spread {hi - lo:.3g}: its lattice would need {points:.3g} points")
        return Lattice(lo, hi, int(math.ceil(points)) + 1,
                       int(math.ceil((hi - lo) / (TRIFECTA_SPACING * scale))) + 1)

    def _args(self) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray]:
        return self.mu, self.loadings, self.sd * self.sd, self.factor_nodes, self.factor_weights

    # Markets.
    def win(self) -> tuple[FloatArray, float]:
        """Normalised win probabilities and the raw total (about 1)."""
        grid = self.lattice()
        p, total = placings.win_probabilities_factor(*self._args(), grid.points, grid.lo, grid.hi)
        return p, total

    def win_jacobian(self) -> FloatArray:
        """J[i, j] = d p_i / d mu_j of the normalised win probabilities.

        The exact derivative of the lattice sums (the kernels' "grid" form on the default
        window, which `lattice` reproduces), so that Newton's method on it converges
        quadratically to the last bits.
        """
        args, grid = self._args(), self.lattice()
        p, _, total = placings.forward_and_slopes(*args, grid.points, grid.lo, grid.hi)
        raw = np.empty((self.n, self.n))
        unit = np.zeros(self.n)
        for j in range(self.n):
            unit[j] = 1.0
            raw[:, j] = placings.jacobian_vector_product(*args, unit, grid.points, "grid")
            unit[j] = 0.0
        # p = raw / total: dp = (draw - p dtotal) / total.
        jac: FloatArray = (raw - p[:, None] * raw.sum(axis=0)[None, :]) / total
        return jac

    def _conditional_fields(self) -> list[tuple[FloatArray, float]]:
        return [(np.ascontiguousarray(loc), float(weight))
                for loc, weight in zip(self.node_locations(), self.factor_weights)]

    def top_k(self, k: int) -> FloatArray:
        """Each runner's chance of finishing in the first k (raw lattice sums)."""
        grid = self.lattice()
        if not self.factors:  # a single node of weight 1: the kernel's sums as they are
            out: FloatArray = placings.top_k(np.ascontiguousarray(self.mu), self.sd, k, grid.lo,
                                             grid.hi, grid.points)
            return out
        out = np.zeros(self.n)
        for loc, weight in self._conditional_fields():
            out += weight * placings.top_k(loc, self.sd, k, grid.lo, grid.hi, grid.points)
        return out

    def finishing_places(self) -> FloatArray:
        """(n, n): [i, r] = chance that runner i finishes in place r + 1 (raw lattice sums)."""
        grid = self.lattice()
        out = np.zeros((self.n, self.n))
        for loc, weight in self._conditional_fields():
            out += weight * placings.rank_marginals(loc, self.sd, grid.lo, grid.hi,
                                                    grid.points).reshape(self.n, self.n)
        return out

    def top_k_jacobians(self, k: int) -> tuple[FloatArray, FloatArray]:
        """(dq/dmu, dq/dsd) of the top-k memberships, [i, j] = d q_i / d (.)_j."""
        grid = self.lattice()
        n = self.n
        if not self.factors:
            jm, js = placings.top_k_jacobians(np.ascontiguousarray(self.mu), self.sd, k, grid.lo,
                                              grid.hi, grid.points)
            return jm.reshape(n, n), js.reshape(n, n)
        dmu, dsd = np.zeros((n, n)), np.zeros((n, n))
        for loc, weight in self._conditional_fields():
            jm, js = placings.top_k_jacobians(loc, self.sd, k, grid.lo, grid.hi, grid.points)
            dmu += weight * jm.reshape(n, n)
            dsd += weight * js.reshape(n, n)
        return dmu, dsd

    def joint_jacobian(self, k: int) -> FloatArray:
        """(2n, 2n) Jacobian of (top-1, top-k) memberships in (mu, log sd)."""
        m1, s1 = self.top_k_jacobians(1)
        mk, sk = self.top_k_jacobians(k)
        # d / d log sd = sd d / d sd. Filled in place: np.block costs more than the kernels
        # at ten runners.
        n = self.n
        jac: FloatArray = np.empty((2 * n, 2 * n))
        jac[:n, :n], jac[n:, :n] = m1, mk
        np.multiply(s1, self.sd[None, :], out=jac[:n, n:])
        np.multiply(sk, self.sd[None, :], out=jac[n:, n:])
        return jac

    def exacta(self, total: float) -> FloatArray:
        """(n, n): [i, j] = i first and j second, divided by the win total."""
        grid = self.lattice()
        table, _ = placings.ordered_prefixes(*self._args(), grid.points, grid.lo, grid.hi, k=2)
        return table.reshape(self.n, self.n) / total

    def trifecta(self, total: float) -> FloatArray:
        """(n, n, n): [i, j, l] = i, j, l in that order, extrapolated to h = 0, / win total."""
        args, grid = self._args(), self.lattice()
        base = grid.trifecta_points
        levels = [placings.ordered_prefixes(*args, (base - 1) * s + 1, grid.lo, grid.hi, k=3)[0]
                  for s in (1, 2, 4)]
        once = [(4.0 * fine - coarse) / 3.0 for coarse, fine in zip(levels, levels[1:])]
        table = (16.0 * once[1] - once[0]) / 15.0
        return table.reshape(self.n, self.n, self.n) / total
