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
tolerance is a CalibrationError with the residual it reached, never a silent result.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Hashable, Mapping, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike
from scipy.special import ndtri

from ._runners import FloatArray, check_runner_count, labels_of, runner_error
from .field import NormalField, as_loadings, as_sd

# How far a target book may be from summing exactly to 1 (or k) before it is refused rather
# than rescaled: well above rounding, well below any margin left in by mistake.
BOOK_TOLERANCE = 1e-9
DEFAULT_TOLERANCE = 1e-12
MAX_ITERATIONS = 60
# The longest Newton step tried: locations in typical sds, sds as a factor of e**0.5.
MAX_MU_STEP = 3.0
MAX_LOG_SD_STEP = 0.5


class CalibrationError(ValueError):
    """The fit could not reach its tolerance; `residual` is the largest error it reached."""

    def __init__(self, message: str, residual: float, iterations: int) -> None:
        super().__init__(message)
        self.residual = residual
        self.iterations = iterations


@dataclass(frozen=True, repr=False)
class Calibration:
    """A fitted field and what the solver reports.

    ``mu`` and ``sd`` are the fitted locations and standard deviations; ``win`` and ``place``
    the fitted field's probabilities (``place`` holds the place market of a joint fit);
    ``residual`` the largest absolute difference from the targets; ``iterations`` the Newton
    steps taken.
    """

    field: NormalField
    win: FloatArray
    place: dict[int, FloatArray]
    residual: float
    iterations: int
    runners: Optional[tuple[Hashable, ...]] = None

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
    k = int(k_raw)
    if not 2 <= k <= n - 1:
        raise ValueError(f"place market k={k_raw!r}: k must be 2 to {n - 1} for {n} runners")
    q = np.array(values, dtype=float).ravel()
    if len(q) != n:
        raise ValueError(f"place market k={k}: {len(q)} probabilities for {n} runners")
    for i, value in enumerate(q.tolist()):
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


def _damped_step(jac: FloatArray, residual: FloatArray, free: FloatArray, damping: float) -> FloatArray:
    """The Levenberg-Marquardt step: min |J d + r|^2 + damping |D d|^2 over d = Z y.

    Z (the columns of ``free``) spans the changes the pins allow; D scales each direction by
    its own column norm, so the damping is the same for locations and log sds. With no
    damping this is the Gauss-Newton (here Newton) step.
    """
    a = jac @ free
    normal = a.T @ a
    normal.flat[::len(normal) + 1] *= 1.0 + damping  # the diagonal
    step: FloatArray = free @ np.linalg.solve(normal, -(a.T @ residual))
    return step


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
              start: Optional[ArrayLike] = None) -> Calibration:
    """Locations mu (and, given a place market, sds) that reproduce the given probabilities.

    ``win``: fair win probabilities (summing to 1). ``sd``: one standard deviation or one per
    runner (the idiosyncratic sd when there are loadings). ``loadings``: (n, q) loadings on q
    common standard normal factors. ``place_probabilities``: {k: top-k probabilities} for a
    joint fit of mu and sd per runner. ``start``: locations to start from (a previous fit's
    mu, when the prices have moved a little: a warm start takes fewer steps to the same
    fit). Returns a `Calibration`; raises ValueError for impossible targets and
    CalibrationError when the tolerance is not reached.
    """
    labels = labels_of(win, runners)
    target = check_win_targets(win, labels)
    n = len(target)
    sd_arr = as_sd(sd, n)
    load = as_loadings(loadings, n)
    total_sd = np.sqrt(sd_arr ** 2 + (load ** 2).sum(axis=1))
    if start is None:
        mu = _starting_locations(target, total_sd)
    else:
        mu = np.array(start, dtype=float).ravel()
        if len(mu) != n or not np.isfinite(mu).all():
            raise ValueError(f"start must hold {n} finite locations, one per runner")
        mu = mu - mu.mean()
    field = NormalField.build(mu, sd_arr, load, nodes)
    if place_probabilities:
        k, place_target = check_place_targets(place_probabilities, target, labels)
        return _fit_joint(field, target, k, place_target, tol, labels, warm=start is not None)
    return _fit_win(field, target, tol, labels, warm=start is not None)


def _logit(p: FloatArray) -> FloatArray:
    # Residuals in log-odds weigh a longshot's win and a favourite's near-certain place alike
    # by their relative errors (of p, and of 1 - p).
    out: FloatArray = np.log(p) - np.log1p(-p)
    return out


def _solve(field: NormalField, values_of: Callable[[NormalField], FloatArray],
           jacobian_of: Callable[[NormalField], FloatArray],
           move: Callable[[NormalField, FloatArray], NormalField],
           longest: Callable[[NormalField, FloatArray], float], target: FloatArray,
           pins: FloatArray, tol: float, what: str,
           damping: float = 1e-3) -> tuple[NormalField, FloatArray, float, int]:
    """Levenberg-Marquardt on log-odds: (field, values, largest error, Jacobians) within tol.

    The damping falls after every step that shrinks the residual, so that near the fit
    the steps are Newton's and converge quadratically; it rises after a step that does not,
    which takes the fit safely through regions where the Jacobian is nearly singular.
    ``longest(field, step)`` is the largest multiple of a step worth trying: a field moved
    too far may not even have a lattice.
    """
    logit_target = _logit(target)
    free = _free_directions(pins)

    def attempt(field: NormalField, jac: FloatArray, residual: FloatArray,
                damping: float) -> Optional[tuple[NormalField, FloatArray, float]]:
        """The damped step from field: (moved field, its values, its residual's norm), or
        None for a field too narrow for any lattice."""
        step = _damped_step(jac, residual, free, damping)
        step *= min(1.0, longest(field, step))
        try:
            trial = move(field, step)
            trial_values = values_of(trial)
        except ValueError:
            return None
        return trial, trial_values, float(np.linalg.norm(_logit(trial_values) - logit_target))

    values = values_of(field)
    best = float(np.abs(values - target).max())
    jacobians = 0
    while best > tol:
        if jacobians == MAX_ITERATIONS:
            raise CalibrationError(f"the {what} fit stopped at a largest error of {best:.3g} after "
                                   f"{jacobians} steps (tolerance {tol:.3g})", best, jacobians)
        jacobians += 1
        residual = _logit(values) - logit_target
        jac = jacobian_of(field) / (values * (1.0 - values))[:, None]
        size = float(np.linalg.norm(residual))
        while True:
            tried = attempt(field, jac, residual, damping)
            if tried is not None and tried[2] < size:
                damping /= 10.0
                break
            damping = max(damping * 10.0, 1e-6)
            if damping > 1e8:
                # At the fit's rounding floor no step helps: the tolerance is out of reach.
                raise CalibrationError(
                    f"the {what} fit stopped at a largest error of {best:.3g} after {jacobians} "
                    f"steps (tolerance {tol:.3g}): no step reduces it further", best, jacobians)
        field, values, size = tried
        best = float(np.abs(values - target).max())
        # One more step on the same Jacobian (a chord step) costs a pricing pass instead of a
        # Jacobian's n passes; near the fit it takes about as far as a fresh Newton step.
        # Kept only when it at least halves the residual.
        if best > tol:
            chord = attempt(field, jac, _logit(values) - logit_target, damping)
            if chord is not None and chord[2] < 0.5 * size:
                field, values, _ = chord
                best = float(np.abs(values - target).max())
    return field, values, best, jacobians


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
             labels: Optional[tuple[Hashable, ...]], warm: bool = False) -> Calibration:
    def move(fld: NormalField, step: FloatArray) -> NormalField:
        return fld.moved(fld.mu + step)

    field, p, best, steps = _solve(field, lambda f: f.win()[0], lambda f: f.win_jacobian(), move,
                                   _longest_mu_step, target, win_pins(field.n), tol, "win",
                                   _starting_damping(warm))
    return Calibration(field, p, {}, best, steps, labels)


def _fit_joint(field: NormalField, win_target: FloatArray, k: int, place_target: FloatArray,
               tol: float, labels: Optional[tuple[Hashable, ...]], warm: bool = False) -> Calibration:
    n = field.n
    log_sd_mean = float(np.log(field.sd).mean())
    # Start from the win fit at the starting sds: the locations then need only the changes
    # the place market asks for. A warm start (a previous joint fit's mu and sd) is nearer.
    if not warm:
        field = _fit_win(field, win_target, 1e-6, labels).field

    def values_of(fld: NormalField) -> FloatArray:
        return np.concatenate([fld.top_k(1), fld.top_k(k)])

    def move(fld: NormalField, step: FloatArray) -> NormalField:
        log_sd = np.log(fld.sd) + step[n:]
        return fld.moved(fld.mu + step[:n], np.exp(log_sd + (log_sd_mean - log_sd.mean())))

    target = np.concatenate([win_target, place_target])

    def longest(fld: NormalField, step: FloatArray) -> float:
        return min(_longest_mu_step(fld, step[:n]), MAX_LOG_SD_STEP / float(np.abs(step[n:]).max() or 1.0))

    field, values, best, steps = _solve(field, values_of, lambda f: f.joint_jacobian(k), move,
                                        longest, target, joint_pins(n), tol,
                                        f"joint win and top-{k}", _starting_damping(warm))
    p, _ = field.win()
    return Calibration(field, p, {k: values[n:]}, best, steps, labels)
