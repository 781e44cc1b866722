"""Fitting the normal field to market prices.

Win prices fix the locations mu up to a common shift (pinned: mean 0). Damped Newton
(Levenberg-Marquardt) steps run on the log-odds of the win probabilities, with the exact
Jacobian of the lattice sums, over the changes the pin allows; the damping falls as steps
succeed, so the fit converges quadratically from a rough start and stops at the tolerance
asked for.

Win and place prices together fix mu and sd per runner (pinned: mean mu 0, and the
geometric mean of sd held at its starting value): the same method on 2n log-odds
residuals, with the top-k memberships' Jacobians in mu and sd.

A target that no field can meet (a probability outside (0, 1), a book not summing to 1, a
place below the win) is a ValueError naming the runner; a fit that stops short of the
tolerance is a CalibrationError with the residual it reached, never a silent result: so is
a fit that stops improving (targets no nearby field meets: found in a few steps, not by
creeping for seconds) or whose prices turn NaN. ``start`` lets a fit begin at a previous fit's
locations; given the previous `Calibration` itself (of the same sds, loadings and markets), the
fit also takes its first step on that fit's last Jacobian, from the values it ended at, without
pricing the start or working out a Jacobian there.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Hashable, Mapping, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike
from scipy.linalg.lapack import dposv
from scipy.special import ndtri

from ._options import place_count
from ._runners import FloatArray, check_runner_count, labels_of, runner_error
from .field import MAX_SD_RATIO, NormalField, as_loadings, as_sd, rule_nodes

# How far a target book may be from summing exactly to 1 (or k) before it is refused rather
# than rescaled: well above rounding, well below any margin left in by mistake.
BOOK_TOLERANCE = 1e-9
DEFAULT_TOLERANCE = 1e-12
MAX_ITERATIONS = 60
# A fit whose log-odds residual has not fallen by STALL_FACTOR over STALL_STEPS Newton steps
# is creeping towards targets no nearby field meets (a converging fit, even one crawling
# along a valley, gains far more than that): it is stopped there rather than after seconds.
STALL_STEPS = 6
STALL_FACTOR = 0.98
# The most lattice work a fit may do, in runner-points of win passes (a pass of top-k
# memberships costs about ten, a Jacobian a few per runner): about 6 seconds of the
# kernels on one core. An ordinary 12-runner fit does 2e4; a win fit of 12 runners with a
# loading ratio of 10, 1e8; a joint fit of 5 such runners, 3e8.
MAX_FIT_WORK = 1e9
# The longest Newton step tried: locations in typical sds, sds as a factor of e**0.5.
MAX_MU_STEP = 3.0
MAX_LOG_SD_STEP = 0.5


class CalibrationError(ValueError):
    """The fit could not reach its tolerance; `residual` is the largest error it reached."""

    def __init__(self, message: str, residual: float, iterations: int) -> None:
        super().__init__(message)
        self.residual = residual
        self.iterations = iterations


@dataclass(frozen=True, repr=False, eq=False)
class Calibration:
    """A fitted field and what the solver reports.

    ``mu`` and ``sd`` are the fitted locations and standard deviations; ``win`` and ``place``
    the fitted field's probabilities (``place`` holds the place market of a joint fit);
    ``residual`` the largest absolute difference from the targets; ``iterations`` the Newton
    steps taken. ``values``, ``jacobian`` and ``step_matrix`` are what a fit started from this
    one reuses: the values the solver fitted (for a joint fit the raw top-1 and top-k
    memberships), the last Jacobian of their log-odds it worked out (None if it took no step)
    and that Jacobian's undamped step, a matrix S taking a residual r to the step S r (None
    if its last step was damped).
    """

    field: NormalField
    win: FloatArray
    place: dict[int, FloatArray]
    residual: float
    iterations: int
    runners: Optional[tuple[Hashable, ...]] = None
    values: Optional[FloatArray] = None
    jacobian: Optional[FloatArray] = None
    step_matrix: Optional[FloatArray] = None

    @property
    def mu(self) -> FloatArray:
        return self.field.mu

    @property
    def sd(self) -> FloatArray:
        return self.field.sd

    def __repr__(self) -> str:
        joint = f", place k={sorted(self.place)}" if self.place else ""
        return (f"Calibration(runners={len(self.win)}, residual={self.residual:.3g}, "
                f"iterations={self.iterations}{joint})")


def check_win_targets(win: ArrayLike, labels: Optional[Sequence[Hashable]] = None) -> FloatArray:
    """Fair win probabilities as a float array summing to 1, or a ValueError saying why not."""
    p = np.array(win, dtype=float).ravel()
    check_runner_count(len(p), labels, "win probabilities")
    for i, value in enumerate(p.tolist()):
        if not (0.0 < value < 1.0):
            raise runner_error(i, labels, f"win probability {value!r} is not inside (0, 1)")
    total = float(p.sum())
    if abs(total - 1.0) > BOOK_TOLERANCE:
        raise ValueError(f"win probabilities sum to {total:.12g}, not 1: remove the margin first "
                         f"(fair_probabilities)")
    return p / total


def check_place_targets(place: Mapping[int, ArrayLike], win: FloatArray,
                        labels: Optional[Sequence[Hashable]] = None) -> tuple[int, FloatArray]:
    """The one place market of a joint fit as (k, probabilities), or a ValueError saying why not."""
    n = len(win)
    if len(place) != 1:
        raise ValueError(f"a joint fit takes one place market (mu and sd per runner can match win "
                         f"and one top-k market); got {len(place)}: {sorted(place)}")
    (k_raw, values), = place.items()
    k = place_count(k_raw, "place_probabilities key")
    if not 2 <= k <= n - 1:
        raise ValueError(f"place market k={k_raw!r}: k must be 2 to {n - 1} for {n} runners")
    q = np.array(values, dtype=float).ravel()
    if len(q) != n:
        raise ValueError(f"place market k={k}: {len(q)} probabilities for {n} runners")
    fine = bool(((q > 0.0) & (q < 1.0) & (q > win)).all())  # (a NaN is not: named below)
    for i, value in enumerate([] if fine else q.tolist()):
        if not (0.0 < value < 1.0):
            raise runner_error(i, labels, f"top-{k} probability {value!r} is not inside (0, 1)")
        if not value > win[i]:
            raise runner_error(i, labels, f"top-{k} probability {value!r} is not above its win "
                               f"probability {float(win[i])!r}; finishing in the first {k} "
                               f"includes winning")
    total = float(q.sum())
    if abs(total - k) > k * BOOK_TOLERANCE:
        raise ValueError(f"top-{k} probabilities sum to {total:.12g}, not {k}: every race has "
                         f"exactly {k} runners in its first {k}; remove the place margin first")
    return k, q * (k / total)


def _starting_locations(p: FloatArray, total_sd: FloatArray) -> FloatArray:
    # A runner at the probit of its win chance, scaled down since it must beat the whole
    # field, not one rival: a rough start that the damped steps correct.
    mu: FloatArray = -0.6 * total_sd * ndtri(p)
    centred: FloatArray = mu - mu.mean()
    return centred


def win_pins(n: int) -> FloatArray:
    """The combination a win fit holds: the mean of mu."""
    return np.full((1, n), 1.0 / n)


def joint_pins(n: int) -> FloatArray:
    """The combinations a joint fit holds, over (mu, log sd): mean mu and mean log sd."""
    pins = np.zeros((2, 2 * n))
    pins[0, :n] = pins[1, n:] = 1.0 / n
    return pins


def _step_matrix(jac: FloatArray, free: FloatArray, damping: float) -> FloatArray:
    """The matrix S of the Levenberg-Marquardt step S r: min |J d + r|^2 + damping |D d|^2
    over d = Z y, worked out once for every step taken on the same Jacobian and damping (a
    chord step, say).

    Z (the columns of ``free``) spans the changes the pins allow; D scales each direction by
    its own column norm, so the damping is the same for locations and log sds. With no
    damping this is the Gauss-Newton (here Newton) step.
    """
    a = jac @ free
    normal = a.T @ a
    normal.flat[::len(normal) + 1] *= 1.0 + damping  # the diagonal
    # The normal matrix is positive definite unless J is singular on the free directions:
    # Cholesky (at half the cost of np.linalg.solve's checks and LU at this size), else LU.
    _, solved, info = dposv(normal, -a.T)
    matrix: FloatArray = free @ (solved if info == 0 else np.linalg.solve(normal, -a.T))
    return matrix


_FREE_DIRECTIONS: dict[tuple[tuple[int, ...], bytes], FloatArray] = {}


def _free_directions(pins: FloatArray) -> FloatArray:
    """An orthonormal basis of the parameter changes that leave the pinned combinations alone.

    The same few pin matrices come back for every race of a card: each basis is worked out
    once (and never written to by its users).
    """
    key = (pins.shape, pins.tobytes())
    basis = _FREE_DIRECTIONS.get(key)
    if basis is None:
        _, _, vt = np.linalg.svd(pins)
        basis = np.ascontiguousarray(vt[len(pins):].T)
        basis.setflags(write=False)
        if len(_FREE_DIRECTIONS) < 256:
            _FREE_DIRECTIONS[key] = basis
    return basis


def calibrate(win: ArrayLike, *, sd: ArrayLike = 1.0, loadings: Optional[ArrayLike] = None,
              place_probabilities: Optional[Mapping[int, ArrayLike]] = None,
              nodes: Optional[int] = None, tol: float = DEFAULT_TOLERANCE,
              runners: Optional[Sequence[Hashable]] = None,
              start: Union[ArrayLike, Calibration, None] = None) -> Calibration:
    """Locations mu (and, given a place market, sds) that reproduce the given probabilities.

    ``win``: fair win probabilities (summing to 1). ``sd``: one standard deviation or one per
    runner (the idiosyncratic sd when there are loadings). ``loadings``: (n, q) loadings on q
    common standard normal factors. ``place_probabilities``: {k: top-k probabilities} for a
    joint fit of mu and sd per runner. ``start``: locations mu to start from (a previous fit
    of the same runners; shifted to mean 0), or a previous `Calibration` of the same runners
    (its locations; and, when it fitted the same markets with the same sds, loadings and
    rule, its field, values and last Jacobian), else a rough start from the win prices.
    Returns a `Calibration`; raises ValueError for impossible targets and CalibrationError
    when the tolerance is not reached.
    """
    labels = labels_of(win, runners)
    target = check_win_targets(win, labels)
    n = len(target)
    tol = check_tolerance(tol)
    sd_arr = as_sd(sd, n, labels)
    load = as_loadings(loadings, n)
    k, place_target = (check_place_targets(place_probabilities, target, labels) if place_probabilities
                       else (0, target))
    previous = _continued(start, sd_arr, load, nodes, k)
    if previous is not None:
        field = previous[0]
    else:
        # The field's rule first: it refuses loadings too large against the sds to price.
        field = NormalField.build(np.zeros(n), sd_arr, load, nodes)
        if start is None:
            total_sd = np.hypot(sd_arr, np.sqrt((field.relative_loadings ** 2).sum(axis=1)))
            field = field.moved(_starting_locations(target, total_sd))
        else:
            scale = float(np.hypot(sd_arr.max(), np.abs(field.relative_loadings).max(initial=0.0)))
            locations = start.mu if isinstance(start, Calibration) else start
            field = field.moved(_given_start(locations, n, scale))
    known = None if previous is None else previous[1:]
    if k:
        return _fit_joint(field, target, k, place_target, tol, labels, warm=start is not None, known=known)
    return _fit_win(field, target, tol, labels, warm=start is not None, known=known)


# A previous fit's field, values, last Jacobian and its undamped step matrix (if it has
# one), for a fit that goes on from them.
Continued = tuple[NormalField, FloatArray, FloatArray, Optional[FloatArray]]


def _continued(start: object, sd: FloatArray, loadings: FloatArray, nodes: Optional[int],
               k: int) -> Optional[Continued]:
    """The previous fit's field, values and Jacobian when ``start`` is a Calibration of the same
    markets (win alone for k = 0, else win and top-k) with the same sds, loadings and rule:
    the new fit goes on from there. None otherwise (its locations are the start)."""
    if not isinstance(start, Calibration) or start.values is None or start.jacobian is None:
        return None
    before, n = start.field, len(sd)
    m = n * (2 if k else 1)
    if not (sorted(start.place) == ([k] if k else []) and before.n == n and before.fixed_lattice is None
            and start.values.shape == (m,) and start.jacobian.shape == (m, m)
            and before.loadings.shape == loadings.shape
            and bool((before.sd == sd).all()) and bool((before.loadings == loadings).all())):
        return None
    # (A rule given as anything but a plain int is left to the field to check.)
    rule = rule_nodes(loadings, sd) if nodes is None else nodes if type(nodes) is int else None
    if start.step_matrix is not None and start.step_matrix.shape != (m, m):
        return None
    return (before, start.values, start.jacobian, start.step_matrix) if rule == before.nodes else None


def check_tolerance(tol: object) -> float:
    """A fit's tolerance: a positive, finite largest error (no NaN passes a fit's stopping test)."""
    try:
        value = float(tol)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"tol must be a number, got {tol!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"tol must be positive and finite, got {tol!r}")
    return value


# A start whose runners lie further apart than this many sds prices some of them at 0.
MAX_START_SPREAD = 100.0


def _given_start(start: ArrayLike, n: int, scale: float) -> FloatArray:
    """A caller's starting locations, centred: the pin holds mean mu at 0."""
    try:
        mu = np.array(start, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"start must be one location per runner, got {start!r}") from None
    if mu.ndim != 1 or len(mu) != n:
        raise ValueError(f"start must be one location per runner ({n}), got shape {mu.shape}")
    bad = np.flatnonzero(~np.isfinite(mu))
    if len(bad):
        raise ValueError(f"start of runner at index {bad[0]} is {float(mu[bad[0]])!r}: starting "
                         f"locations must be finite")
    centred: FloatArray = mu - mu.mean()
    spread = float(np.ptp(centred))
    if not spread <= MAX_START_SPREAD * scale:
        raise ValueError(f"start spreads the runners over {spread:.3g}, more than {MAX_START_SPREAD:g} "
                         f"times their sd {scale:.3g}: not locations of runners with these prices")
    return centred


def _logit(p: FloatArray) -> FloatArray:
    # Residuals in log-odds weigh a longshot's win and a favourite's near-certain place alike
    # by their relative errors (of p, and of 1 - p). A p of 0 or 1 gives an infinity that
    # the fit refuses, without a warning.
    if float(p.min()) > 0.0 and float(p.max()) < 1.0:
        out: FloatArray = np.log(p) - np.log1p(-p)
        return out
    with np.errstate(divide="ignore", invalid="ignore"):
        edge: FloatArray = np.log(p) - np.log1p(-p)
    return edge


# What a fit knows at its start from the fit that ended there: its values, last Jacobian
# and that Jacobian's undamped step matrix (if it has one).
Known = tuple[FloatArray, FloatArray, Optional[FloatArray]]


def _solve(field: NormalField, values_of: Callable[[NormalField], FloatArray],
           jacobian_of: Callable[[NormalField], FloatArray],
           move: Callable[[NormalField, FloatArray], NormalField],
           longest: Callable[[NormalField, FloatArray], float], target: FloatArray,
           pins: FloatArray, tol: float, what: str,
           costs: tuple[float, float], damping: float = 1e-3,
           known: Optional[Known] = None,
           ) -> tuple[NormalField, FloatArray, float, int, Optional[FloatArray], Optional[FloatArray]]:
    """Levenberg-Marquardt on log-odds: (field, values, largest error, steps, last Jacobian,
    its undamped step matrix or None) within tol.

    The damping falls after every step that shrinks the residual, so that near the fit
    the steps are Newton's and converge quadratically; it rises after a step that does not,
    which takes the fit safely through regions where the Jacobian is nearly singular.
    ``longest(field, step)`` is the largest multiple of a step worth trying: a field moved
    too far may not even have a lattice. ``costs``: what pricing the values and working out
    the Jacobian cost, in win passes over the field's lattice (the fit's work is bounded).
    ``known``: the values at ``field``, a Jacobian of their log-odds from near it and its
    undamped step matrix if there is one (from the fit that ended there): the first step is
    taken on that Jacobian, and kept only if it reduces the residual (else the Jacobian is
    worked out at the field as usual).
    """
    logit_target = _logit(target)
    free = _free_directions(pins)
    work = [0.0]

    def charge(field: NormalField, passes: float) -> None:
        """Count passes over the field's lattice against the fit's budget."""
        work[0] += passes * len(field.factor_weights) * field.lattice().points * field.n

    def check_budget(best: float, jacobians: int) -> None:
        if work[0] > MAX_FIT_WORK:
            raise CalibrationError(
                f"the {what} fit stopped at a largest error of {best:.3g} after {jacobians} steps "
                f"(tolerance {tol:.3g}): it did the most work a fit may do", best, jacobians)

    def attempt(field: NormalField, steps: FloatArray,
                residual: FloatArray) -> Optional[tuple[NormalField, FloatArray, FloatArray, float]]:
        """The step ``steps @ residual`` from field: (moved field, its values, its residual, the
        residual's norm), or None for a field too narrow for any lattice."""
        step = steps @ residual
        step *= min(1.0, longest(field, step))
        try:
            trial = move(field, step)
            charge(trial, costs[0])
            trial_values = values_of(trial)
        except ValueError:
            return None
        trial_residual = _logit(trial_values) - logit_target
        size = float(np.linalg.norm(trial_residual))
        # A NaN (or a value rounded to 0 or 1) is no better than no field at all.
        return (trial, trial_values, trial_residual, size) if math.isfinite(size) else None

    jac, newton = (None, None) if known is None else (known[1], known[2])
    values = values_of(field) if known is None else known[0]
    best = float(np.abs(values - target).max())
    if known is not None and best <= tol:  # a fit that would take no step checks its values afresh
        values = values_of(field)
        best = float(np.abs(values - target).max())
    residual = _logit(values) - logit_target
    size = float(np.linalg.norm(residual))
    if not math.isfinite(size):
        raise CalibrationError(f"the {what} fit cannot start: its starting field prices a runner "
                               f"at {_worst(values)!r}", best, 0)
    reuse = jac
    jacobians = 0
    sizes: list[float] = []
    while not best <= tol:  # a NaN is never within tolerance
        if jacobians == MAX_ITERATIONS:
            raise CalibrationError(f"the {what} fit stopped at a largest error of {best:.3g} after "
                                   f"{jacobians} steps (tolerance {tol:.3g})", best, jacobians)
        check_budget(best, jacobians)
        sizes.append(size)
        if len(sizes) > STALL_STEPS and size > STALL_FACTOR * sizes[-1 - STALL_STEPS]:
            raise CalibrationError(
                f"the {what} fit stopped at a largest error of {best:.3g} after {jacobians} steps "
                f"(tolerance {tol:.3g}): it no longer improves, and no field near the one it "
                f"reached meets the targets", best, jacobians)
        jacobians += 1
        tried = None
        if reuse is not None:
            slope, reuse, made_with = reuse, None, damping
            steps = newton if newton is not None and damping == 0.0 else _step_matrix(slope, free, damping)
            tried = attempt(field, steps, residual)
            if tried is not None and not tried[3] < size:
                tried = None
        if tried is None:
            charge(field, costs[1])
            slope = jacobian_of(field) / (values * (1.0 - values))[:, None]
            while True:
                steps, made_with = _step_matrix(slope, free, damping), damping
                tried = attempt(field, steps, residual)
                if tried is not None and tried[3] < size:
                    damping /= 10.0
                    break
                damping = max(damping * 10.0, 1e-6)
                check_budget(best, jacobians)
                if damping > 1e8:
                    # At the fit's rounding floor no step helps: the tolerance is out of reach.
                    raise CalibrationError(
                        f"the {what} fit stopped at a largest error of {best:.3g} after {jacobians} "
                        f"steps (tolerance {tol:.3g}): no step reduces it further", best, jacobians)
        field, values, residual, size = tried
        jac = slope
        best = float(np.abs(values - target).max())
        # One more step on the same Jacobian (a chord step) costs a pricing pass instead of a
        # Jacobian's n passes; near the fit it takes about as far as a fresh Newton step.
        # Kept only when it at least halves the residual.
        if not best <= tol:
            if damping != made_with:  # (it fell after the step)
                steps, made_with = _step_matrix(slope, free, damping), damping
            chord = attempt(field, steps, residual)
            if chord is not None and chord[3] < 0.5 * size:
                field, values, residual, size = chord
                best = float(np.abs(values - target).max())
        newton = steps if made_with == 0.0 else None
    return field, values, best, jacobians, jac, newton


def _worst(values: FloatArray) -> float:
    """The value furthest outside (0, 1), or a NaN."""
    bad = values[~((values > 0.0) & (values < 1.0))]
    return float(bad[0]) if len(bad) else float("nan")


def _longest_mu_step(field: NormalField, step: FloatArray) -> float:
    """No runner moves by more than MAX_MU_STEP typical sds in one step."""
    # The root mean square of the runners' total sds.
    typical = math.sqrt((float(np.dot(field.sd, field.sd)) + float(np.vdot(field.loadings, field.loadings)))
                        / field.n)
    return MAX_MU_STEP * typical / float(np.abs(step).max() or 1.0)


def _starting_damping(warm: bool) -> float:
    # From a previous fit the first step is Newton's: damping would only slow it down (it
    # still rises if a step fails).
    return 0.0 if warm else 1e-3


def _fit_win(field: NormalField, target: FloatArray, tol: float,
             labels: Optional[tuple[Hashable, ...]], warm: bool = False,
             known: Optional[Known] = None) -> Calibration:
    def move(fld: NormalField, step: FloatArray) -> NormalField:
        return fld.stepped(fld.mu + step)

    field, p, best, steps, jac, newton = _solve(field, lambda f: f.win()[0], lambda f: f.win_jacobian(), move,
                                        _longest_mu_step, target, win_pins(field.n), tol, "win",
                                        (1.0, float(field.n)), _starting_damping(warm),
                                        known)
    return Calibration(field, p, {}, best, steps, labels, *_kept(p, jac, newton))


def _kept(values: FloatArray, *matrices: Optional[FloatArray]) -> tuple[Optional[FloatArray], ...]:
    """A fit's values, last Jacobian and step matrix as read-only arrays: the next fit shares
    them."""
    kept = (values.copy(),) + matrices
    for array in kept:
        if array is not None:
            array.setflags(write=False)
    return kept


def _fit_joint(field: NormalField, win_target: FloatArray, k: int, place_target: FloatArray,
               tol: float, labels: Optional[tuple[Hashable, ...]], warm: bool = False,
               known: Optional[Known] = None) -> Calibration:
    n = field.n
    log_sd_mean = float(np.log(field.sd).sum()) / n
    # Start from the win fit at the starting sds: the locations then need only the changes
    # the place market asks for. A warm start (a previous joint fit's mu and sd) is nearer.
    if not warm:
        field = _fit_win(field, win_target, 1e-6, labels).field

    def values_of(fld: NormalField) -> FloatArray:
        # The raw top-1 memberships are the win kernel's sums (the same to rounding as
        # top_k(1)'s, at less than half the cost): p times the total.
        p, total = fld.win()
        p *= total
        return np.concatenate([p, fld.top_k(k)])

    def move(fld: NormalField, step: FloatArray) -> NormalField:
        log_sd = np.log(fld.sd) + step[n:]
        if float(log_sd.max()) - float(log_sd.min()) > math.log(MAX_SD_RATIO):
            raise ValueError("a field the layer would not price")
        log_sd += log_sd_mean - float(log_sd.sum()) / n
        return fld.stepped(fld.mu + step[:n], np.exp(log_sd))

    target = np.concatenate([win_target, place_target])

    def longest(fld: NormalField, step: FloatArray) -> float:
        return min(_longest_mu_step(fld, step[:n]), MAX_LOG_SD_STEP / float(np.abs(step[n:]).max() or 1.0))

    field, values, best, steps, jac, newton = _solve(field, values_of, lambda f: f.joint_jacobian(k), move,
                                             longest, target, joint_pins(n), tol,
                                             f"joint win and top-{k}", (10.0, 5.0), _starting_damping(warm),
                                             known)
    p, _ = field.win()
    return Calibration(field, p, {k: values[n:]}, best, steps, labels, *_kept(values, jac, newton))
