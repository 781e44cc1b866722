"""The field every market is priced from: normal performances with common factors.

Runner i performs mu_i + loadings_i . F + sd_i Z_i; the lowest performance wins. F holds q
independent standard normal common factors and the Z_i are independent standard normals, so
once F is fixed the field is one of independent normals. The factors are integrated by a
product rule (Gauss-Hermite, or the trapezoid rule for strong factors) and every
conditional probability is a lattice sum of the compiled kernels; this module chooses the
rule and the lattices so that the results meet the accuracy the pricing layer promises,
and turns raw lattice sums into market arrays.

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
- Top-k memberships of a k well inside the field live on the narrower scale of the k-th of
  n normals, sd_min sqrt(p (1 - p) / n) / phi(Phi^-1(p)) for p = k / n; their lattice takes
  the same spacing on the smaller of the two scales (fields of 12 to 100 equal runners give
  every place k / n to 5e-13 relative, where the win lattice alone left 4e-8 at n = 40).
- The factor rule: a loading shared by every runner moves the whole field and changes no
  probability, so the rule works with each factor's loadings less their midrange (equal
  loadings need a single point); r is the largest half-range of a factor's loadings over
  the smallest sd, and the conditional probabilities move on a scale of 1 / r in the
  factor. For r up to about 0.95 a
  Gauss-Hermite rule of 10 + 48 r**2 points per factor integrates them to about 1e-12;
  beyond, where it would need hundreds of points and NumPy's Gauss-Hermite weights fail
  (NaN from 371 points), a trapezoid rule on the normal density over +-8.5 with
  40 sqrt(1 + r**2) points, whose error falls exponentially in the points over r. A rule
  of `nodes` points (given, or chosen) is Gauss-Hermite up to 55 points and the
  trapezoid's above. Measured on win, top-3 and exacta of fields of 2 to 31 runners with
  loadings spread over [-r, r] and r from 0 to 10, on a lattice held fixed, against
  composite 16-point Gauss-Legendre panels in the factor: the worst field needed
  10 + 48 r**2 Gauss-Hermite points and 37 sqrt(1 + r**2) trapezoid points for 1e-12.
- Standard deviations from 1e-100 to 1e100 (squares that neither overflow nor underflow),
  none below 1/100 of the largest (beyond, the lattice grows past what a race is worth).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, replace
from typing import Callable, Hashable, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike

import placings
from scipy.special import ndtri

from ._runners import FloatArray, RunnerError, runner_name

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
# The factor rule (see the module's text): Gauss-Hermite up to this many points per factor,
# the trapezoid rule on the normal density over +-TRAPEZOID_REACH above.
GAUSS_HERMITE_MAX_NODES = 55
TRAPEZOID_REACH = 8.5
# Standard deviations the layer prices: their squares neither overflow nor underflow, and
# the field's lattice stays within MAX_POINTS when one runner's sd is this many times another's.
SD_RANGE = (1e-100, 1e100)
MAX_SD_RATIO = 100.0


def line_rule(nodes: int) -> tuple[FloatArray, FloatArray]:
    """A rule of `nodes` points for one standard normal factor, weights summing to 1."""
    if nodes <= GAUSS_HERMITE_MAX_NODES:
        x, wx = np.polynomial.hermite_e.hermegauss(nodes)
    else:
        # The trapezoid rule's end points carry phi(8.5) = 1.5e-16 of weight: no half weights.
        x = np.linspace(-TRAPEZOID_REACH, TRAPEZOID_REACH, nodes)
        wx = np.exp(-0.5 * x * x)
    return x, wx / wx.sum()


def factor_rule(nodes: int, factors: int) -> tuple[FloatArray, FloatArray]:
    """Product rule of `nodes` points per factor for `factors` independent standard normals.

    Returns (f, w): f of shape (nodes**factors, factors), weights summing to 1. With no
    factors the rule is the single empty node of weight 1.
    """
    if factors == 0:
        return np.zeros((1, 0)), np.ones(1)
    x, wx = line_rule(nodes)
    grids = np.meshgrid(*([x] * factors), indexing="ij")
    weights = np.meshgrid(*([wx] * factors), indexing="ij")
    f = np.ascontiguousarray(np.column_stack([g.ravel() for g in grids]))
    w = np.prod(np.column_stack([g.ravel() for g in weights]), axis=1)
    return f, w


def centred_loadings(loadings: FloatArray) -> FloatArray:
    """Each factor's loadings less their midrange: the same probabilities, the narrowest field."""
    if loadings.shape[1] == 0:
        return loadings
    out: FloatArray = loadings - 0.5 * (loadings.max(axis=0) + loadings.min(axis=0))
    return out


def rule_nodes(loadings: FloatArray, sd: FloatArray) -> float:
    """Points per factor for about 1e-12 (see the module's text); a float, as it may be huge."""
    if loadings.shape[1] == 0:
        return 1.0
    r = float(np.abs(centred_loadings(loadings)).max()) / float(sd.min())
    if r == 0.0:
        return 1.0  # every runner loads alike: the factor changes nothing
    if r > 1e6:
        return math.inf  # far beyond any rule (and r * r may overflow)
    return float(math.ceil(min(10.0 + 48.0 * r * r, 40.0 * math.sqrt(1.0 + r * r))))


def as_sd(sd: ArrayLike, n: int, labels: Optional[Sequence[Hashable]] = None) -> FloatArray:
    """A standard deviation per runner from a scalar or an array (always sd, never variance)."""
    try:
        given = np.asarray(sd, dtype=float)
        # (broadcast_to costs more than the rest of the checks: only a scalar needs it)
        out = np.array(given if given.shape == (n,) else np.broadcast_to(given, (n,)), dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"sd must be one standard deviation or one per runner ({n}), got "
                         f"{sd!r}") from None
    lo, hi = SD_RANGE
    least, most = float(out.min(initial=hi)), float(out.max(initial=lo))
    if least >= lo and most <= hi and most <= MAX_SD_RATIO * least:
        return out  # (every check below passes: a NaN fails the comparisons here)
    bad = np.flatnonzero(~((out >= lo) & (out <= hi)))
    if len(bad):
        i = int(bad[0])
        raise _sd_error(i, labels, f"sd of {runner_name(i, labels)} is {float(out[i])!r}: standard "
                        f"deviations must be positive and finite, from {lo:g} to {hi:g}")
    narrow = int(np.argmin(out))
    if out.max() > MAX_SD_RATIO * out[narrow]:
        raise _sd_error(narrow, labels, f"sd of {runner_name(narrow, labels)} is {float(out[narrow])!r}, "
                        f"less than 1/{MAX_SD_RATIO:g} of the largest sd {float(out.max())!r}: the "
                        f"field cannot be priced to the layer's accuracy")
    return out


def _sd_error(i: int, labels: Optional[Sequence[Hashable]], message: str) -> RunnerError:
    return RunnerError(message, labels[i] if labels is not None else i)


def _given_nodes(nodes: object) -> float:
    """A caller's points per factor: a whole number from 1."""
    try:
        m = float(nodes)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"nodes must be a whole number of points per factor, got {nodes!r}") from None
    if isinstance(nodes, bool) or not math.isfinite(m) or m < 1 or m != int(m):
        raise ValueError(f"nodes must be a whole number from 1, got {nodes!r}")
    return m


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


def minimum_scale(n: int) -> float:
    """The scale of the minimum of n standard normals, 1 / sqrt(2 ln n)."""
    return 1.0 / math.sqrt(2.0 * math.log(max(n, 2)))


# Every lattice asks for the scales of its place markets: the few (k, n) of a card, kept.
_ORDER_SCALES: dict[tuple[int, int], float] = {}


def order_scale(k: int, n: int) -> float:
    """The scale, in sds, on which the chance of finishing in the first k of n moves.

    Near the k-th's place the share of runners below x is about p = k / n, with a standard
    deviation of sqrt(p (1 - p) / n); x moves that share by as much over a distance of that
    over phi(Phi^-1(p)), narrower than the minimum's scale once k is well inside a large field.
    """
    scale = _ORDER_SCALES.get((k, n))
    if scale is None:
        p = min(max(k, 1), max(n - 1, 1)) / n
        density = math.exp(-0.5 * float(ndtri(p)) ** 2) / math.sqrt(2.0 * math.pi)
        scale = min(minimum_scale(n), math.sqrt(p * (1.0 - p) / n) / density)
        if len(_ORDER_SCALES) < 4096:
            _ORDER_SCALES[(k, n)] = scale
    return scale


@dataclass(frozen=True)
class Lattice:
    """The window [lo, hi] and the point counts of the win and the coarsest trifecta lattice."""

    lo: float
    hi: float
    points: int
    trifecta_points: int

    def top_k_points(self, k: int, n: int) -> int:
        """Points for the top-k memberships: the win lattice's spacing on the k-th's scale."""
        ratio = order_scale(k, n) / minimum_scale(n)
        return int(math.ceil((self.points - 1) / ratio)) + 1


@dataclass(frozen=True, repr=False, eq=False)
class NormalField:
    """A field of normal performances: locations, sds, loadings and the factor rule.

    Build it with `NormalField.build` from locations you already have, or get one fitted to
    win prices from `calibrate`. ``fixed_lattice`` holds the lattice still while the field
    moves (finite differences); otherwise each field chooses its own. Its arrays are
    read-only copies, so that nothing changes under the lattice it works out once.
    """

    mu: FloatArray
    sd: FloatArray
    loadings: FloatArray
    nodes: int
    factor_nodes: FloatArray
    factor_weights: FloatArray
    fixed_lattice: Optional[Lattice] = None
    # The loadings less each factor's midrange (see `centred_loadings`): what the kernels see.
    relative_loadings: FloatArray = field(init=False, repr=False)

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
        m = rule_nodes(load, sd_arr) if nodes is None else _given_nodes(nodes)
        q = load.shape[1]
        if q and m ** q > MAX_RULE_NODES:
            raise ValueError(f"a product rule of {m:.4g}**{q} nodes is too large "
                             f"(at most {MAX_RULE_NODES}): the loadings are large against the "
                             f"smallest sd {sd_arr.min():.3g}; give fewer factors, or nodes "
                             f"per factor explicitly and accept the rule's error")
        f, w = factor_rule(int(m), q)
        return cls(mu_arr, sd_arr, load, int(m), f, w)

    def __post_init__(self) -> None:
        for name in ("mu", "sd", "loadings", "factor_nodes", "factor_weights"):
            value = getattr(self, name)
            # An array of a field's own (read-only, owning its data) is shared as it is; any
            # other becomes a read-only copy no caller holds.
            if not (isinstance(value, np.ndarray) and value.dtype == np.float64 and value.flags.owndata
                    and not value.flags.writeable and value.flags.c_contiguous):
                value = np.array(value, dtype=float, order="C")
                value.setflags(write=False)
                object.__setattr__(self, name, value)
        relative = centred_loadings(self.loadings)
        relative.setflags(write=False)
        object.__setattr__(self, "relative_loadings", relative)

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

    def stepped(self, mu: FloatArray, sd: Optional[FloatArray] = None) -> "NormalField":
        """The same field at new locations (and sds) that the caller has just worked out and
        holds no other reference to (a fit's step): they become the field's own read-only
        arrays as they are, without `moved`'s checks and copies (a fit makes a dozen fields
        a race). They must be float64 arrays of n runners."""
        mu.setflags(write=False)
        if sd is not None:
            sd.setflags(write=False)
        out: NormalField = object.__new__(NormalField)
        out.__dict__.update(mu=mu, sd=self.sd if sd is None else sd, loadings=self.loadings,
                            nodes=self.nodes, factor_nodes=self.factor_nodes,
                            factor_weights=self.factor_weights, fixed_lattice=None,
                            relative_loadings=self.relative_loadings)
        return out

    def node_locations(self) -> FloatArray:
        """Every runner's location at every factor node, (nodes, n), less the factor's
        common part (see `centred_loadings`)."""
        return self.mu[None, :] + self.factor_nodes @ self.relative_loadings.T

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
        loc = self.node_locations() if self.factors else self.mu  # (a fit asks for one a step)
        pad = WINDOW_PAD_SDS * float(self.sd.max())
        lo, hi = float(loc.min()) - pad, float(loc.max()) + pad
        # The minimum of n normals lives on a scale of sd / sqrt(2 ln n); the top-k
        # memberships on a narrower one for k inside a large field.
        scale = float(self.sd.min()) * minimum_scale(self.n)
        points = (hi - lo) / (SPACING * scale)
        if not points * minimum_scale(self.n) / order_scale(self.n // 2, self.n) <= MAX_POINTS:
            raise ValueError(f"the smallest sd {self.sd.min():.3g} is too small against the field's "
                             f"spread {hi - lo:.3g}: its lattice would need {points:.3g} points")
        return Lattice(lo, hi, int(math.ceil(points)) + 1,
                       int(math.ceil((hi - lo) / (TRIFECTA_SPACING * scale))) + 1)

    def _args(self) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray]:
        return self.mu, self.relative_loadings, self.sd * self.sd, self.factor_nodes, self.factor_weights

    # Markets.
    def win(self) -> tuple[FloatArray, float]:
        """Normalised win probabilities and the raw total (about 1)."""
        cached: Optional[tuple[FloatArray, float]] = self.__dict__.get("_win")
        if cached is None:
            grid = self.lattice()
            cached = placings.win_probabilities_factor(*self._args(), grid.points, grid.lo, grid.hi)
            object.__setattr__(self, "_win", cached)  # a fit's last field is priced again
        return cached[0].copy(), cached[1]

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
        # Kept per field: a fit's last field is priced again for its markets.
        known: dict[int, FloatArray] = self.__dict__.setdefault("_memberships", {})
        if k not in known:
            known[k] = self._top_k(k)
        return known[k].copy()

    def _over_factors(self, kernel: Callable[[FloatArray], FloatArray]) -> FloatArray:
        """The factor rule's weighted sum of kernel(every runner's location at a node): the
        kernel's own result for a field without factors (one node of weight 1)."""
        if not self.factors:
            return kernel(self.mu)
        fields = self._conditional_fields()
        loc, weight = fields[0]
        out: FloatArray = weight * kernel(loc)
        for loc, weight in fields[1:]:
            out += weight * kernel(loc)
        return out

    def _top_k(self, k: int) -> FloatArray:
        grid = self.lattice()
        points = grid.top_k_points(k, self.n)
        return self._over_factors(lambda loc: placings.top_k(loc, self.sd, k, grid.lo, grid.hi, points))

    def finishing_places(self) -> FloatArray:
        """(n, n): [i, r] = chance that runner i finishes in place r + 1 (raw lattice sums)."""
        grid = self.lattice()
        points = grid.top_k_points(self.n // 2, self.n)  # the finest any place needs
        out = self._over_factors(lambda loc: placings.rank_marginals(loc, self.sd, grid.lo, grid.hi, points))
        return out.reshape(self.n, self.n)

    def top_k_jacobians(self, k: int) -> tuple[FloatArray, FloatArray]:
        """(dq/dmu, dq/dsd) of the top-k memberships, [i, j] = d q_i / d (.)_j."""
        grid = self.lattice()
        n = self.n
        points = grid.top_k_points(k, n)
        both = self._over_factors(lambda loc: np.concatenate(
            placings.top_k_jacobians(loc, self.sd, k, grid.lo, grid.hi, points)))
        return both[:n * n].reshape(n, n), both[n * n:].reshape(n, n)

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
