"""How every place and exotic price moves with the prices the field was fitted to.

For the normal model the markets M are functions of the field's parameters theta (mu, and
the log sds in a joint fit) and the fit makes the targets t(theta) equal the market prices.
By the implicit-function theorem dM/dt = (dM/dtheta) (dt/dtheta)^+, where ^+ solves for the
parameter change that meets a target change, subject to the same pins as the fit (mean mu
0, mean log sd fixed). dt/dtheta is the library's exact Jacobian (win: the lattice
derivative; place: the top-k Jacobians); dM/dtheta is taken by central differences on the
field's own lattice, held fixed, with steps of 1e-5 (error near 1e-10).

Target changes are taken within the book: a win change that sums to zero (a place change
that sums to zero). Column j of a result is the response to runner j's target rising by one
unit while every runner's falls by 1/n of it; for any change dt that sums to zero,
dM = D dt, and D applied to a vector of ones gives zero.

For the Harville models the markets are closed-form functions of the win probabilities,
differentiated by the same central differences.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Hashable, Optional

import numpy as np

from ._runners import FloatArray
from .calibration import joint_pins, win_pins
from .field import NormalField
from .markets import EXOTICS, FieldPricer, HarvillePricer, MarketTables, Pricer, RaceMarkets, market_tables

STEP = 1e-5


@dataclass(frozen=True, repr=False)
class Sensitivities(MarketTables):
    """dM/dt for each market M of a priced race; t the win (or place) prices it was fitted to.

    Each array has the market's own shape plus one last axis over the runners whose target
    moves: ``place[k][i, j] = d place_k[i] / d t[j]``, ``exacta[i, j, m] = d exacta[i, j] /
    d t[m]``, ``trifecta[i, j, l, m]``, and so on.
    """

    wrt: str
    runners: tuple[Hashable, ...]

    def __repr__(self) -> str:
        return (f"Sensitivities(wrt={self.wrt!r}, runners={len(self.runners)}, "
                f"markets={', '.join(self.market_names())})")


def market_sensitivities(race: RaceMarkets, wrt: str = "win") -> Sensitivities:
    """Derivatives of every market of ``race`` (from `price_race`) with respect to its targets.

    ``wrt``: "win" (the fair win prices), or "place" for the place market of a joint fit.
    """
    n = len(race.win)
    if race.model == "normal":
        if race.calibration is None:
            raise ValueError("the race's field was not fitted to prices: nothing to differentiate by")
        field = race.calibration.field
        joint = sorted(race.calibration.place)
        if wrt not in ("win", "place") or (wrt == "place" and not joint):
            choices = "'win' or 'place'" if joint else "'win'"
            raise ValueError(f"wrt must be {choices}, got {wrt!r}")
        inverse = _parameter_response(field, joint[0] if joint else None)
        params = np.concatenate([field.mu, np.log(field.sd)]) if joint else field.mu.copy()

        def pricer(theta: FloatArray) -> Pricer:
            sd = np.exp(theta[n:]) if joint else None
            return FieldPricer(field.moved(theta[:n], sd, keep_lattice=True))
    else:
        if wrt != "win":
            raise ValueError(f"the {race.model} model is fitted to win prices only; wrt must be 'win'")
        inverse = np.eye(n) - 1.0 / n
        params = race.win.copy()
        lam = 1.0 if race.lam is None else race.lam

        def pricer(theta: FloatArray) -> Pricer:
            return HarvillePricer(theta, lam)
    # Columns of inverse: parameter change per unit target change; keep the half asked for.
    columns = inverse[:, :n] if wrt == "win" else inverse[:, n:]
    slopes = _central_differences(_markets_of(pricer, race), params)
    out = {name: np.tensordot(d, columns, axes=([d.ndim - 1], [0])) for name, d in slopes.items()}
    place = {k: out[f"place_{k}"] for k in race.place}
    return Sensitivities(win=out["win"], place=place, exacta=out.get("exacta"),
                         quinella=out.get("quinella"), trifecta=out.get("trifecta"),
                         trio=out.get("trio"), wrt=wrt, runners=race.runners)


def _parameter_response(field: NormalField, k: Optional[int]) -> FloatArray:
    """Parameter change per target change, within the book and the fit's pins."""
    n = field.n
    if k is None:
        jac, pins, blocks = field.win_jacobian(), win_pins(n), 1
    else:
        jac, pins, blocks = field.joint_jacobian(k), joint_pins(n), 2
    # Each target block moves within its book: (I - 1 1'/n) per block.
    within = np.kron(np.eye(blocks), np.eye(n) - 1.0 / n)
    rhs = np.vstack([within, np.zeros((len(pins), blocks * n))])
    response: FloatArray = np.linalg.lstsq(np.vstack([jac, pins]), rhs, rcond=None)[0]
    return response


Markets = Callable[[FloatArray], dict[str, FloatArray]]


def _central_differences(markets_at: Markets, params: FloatArray) -> dict[str, FloatArray]:
    """d market / d param for every market, the parameter on the last axis."""
    slopes: dict[str, list[FloatArray]] = {}
    for j in range(len(params)):
        up, down = params.copy(), params.copy()
        up[j] += STEP
        down[j] -= STEP
        above, below = markets_at(up), markets_at(down)
        for name in above:
            slopes.setdefault(name, []).append((above[name] - below[name]) / (2.0 * STEP))
    return {name: np.stack(columns, axis=-1) for name, columns in slopes.items()}


def _markets_of(make: Callable[[FloatArray], Pricer], race: RaceMarkets) -> Markets:
    wanted = {m for m in EXOTICS if getattr(race, m) is not None}

    def markets_at(params: FloatArray) -> dict[str, FloatArray]:
        tables = market_tables(make(params), race.place, wanted)
        out = {f"place_{k}": table for k, table in tables.pop("place").items()}
        out.update({name: table for name, table in tables.items() if table is not None})
        return out

    return markets_at
