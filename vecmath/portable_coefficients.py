"""Derivation of the coefficients in portable_lanes.inl: near-minimax polynomial and rational
fits, in 60-digit arithmetic, of the functions that exp, log and erfc reduce to.

A development tool (needs mpmath), not part of the build: run it with `python3
vecmath/portable_coefficients.py` and it prints each fit's coefficients, rounded to doubles,
with the largest error of the rounded fit on a dense grid. The two tail fits are printed in
powers of s = 1/x^2; portable_lanes.inl evaluates the same polynomials with their
coefficients in reverse order, in powers of x^2.

Method: weighted linear least squares for P / Q (Q(0) = 1) at Chebyshev points, iterated
twice over: the denominator of the previous pass divides the residual (so the linear problem
tends to the rational one), and Lawson's weights (multiplied by the pointwise error each pass)
move the least-squares fit towards the minimax one.
"""

import mpmath as mp

mp.mp.dps = 60


def chebyshev_points(a, b, count):
    return [(a + b) / 2 + (b - a) / 2 * mp.cos(mp.pi * (2 * i + 1) / (2 * count)) for i in range(count)]


def horner(c, x):
    y = mp.mpf(0)
    for k in reversed(c):
        y = y * x + k
    return y


class problem:
    """P / Q with deg P = num_deg, deg Q = den_deg, Q(0) = 1, against f on [a, b], minimising
    about max |(f - P / Q) / scale|. The unknowns are p0 .. p_num_deg, q1 .. q_den_deg."""

    def __init__(self, f, a, b, num_deg, den_deg, scale, count=240):
        self.num_deg, self.den_deg = num_deg, den_deg
        self.xs = chebyshev_points(mp.mpf(a), mp.mpf(b), count)
        self.fs = [f(x) for x in self.xs]
        self.inv_scale = [1 / mp.mpf(scale(x)) for x in self.xs]
        self.powers = [[x**k for k in range(max(num_deg, den_deg) + 1)] for x in self.xs]
        self.lam = [mp.mpf(1)] * count
        self.qprev = [mp.mpf(1)] * count

    def split(self, c):
        return c[: self.num_deg + 1], [mp.mpf(1)] + c[self.num_deg + 1:]

    def errors(self, c):
        p, q = self.split(c)
        return [abs((fx - horner(p, x) / horner(q, x)) * s)
                for x, fx, s in zip(self.xs, self.fs, self.inv_scale)]

    def solve(self, fixed, passes):
        """Lawson-weighted, denominator-iterated least squares with the unknowns in `fixed`
        (index -> value) held; returns the best coefficient vector seen."""
        n_unknowns = self.num_deg + 1 + self.den_deg
        free = [i for i in range(n_unknowns) if i not in fixed]
        best = None
        for _ in range(passes):
            ata = mp.zeros(len(free), len(free))
            atb = mp.zeros(len(free), 1)
            for pw, fx, s, l, qp in zip(self.powers, self.fs, self.inv_scale, self.lam, self.qprev):
                w = s / qp
                full = [-w * pw[k] for k in range(self.num_deg + 1)] + \
                       [w * fx * pw[k] for k in range(1, self.den_deg + 1)]
                rhs = -w * fx - sum(full[i] * v for i, v in fixed.items())
                row = [full[i] for i in free]
                for i in range(len(free)):
                    li = l * row[i]
                    atb[i] += li * rhs
                    for j in range(i, len(free)):
                        ata[i, j] += li * row[j]
            for i in range(len(free)):
                for j in range(i):
                    ata[i, j] = ata[j, i]
            sol = mp.lu_solve(ata, atb)
            c = [None] * n_unknowns
            for i, v in fixed.items():
                c[i] = v
            for k, i in enumerate(free):
                c[i] = sol[k]
            p, q = self.split(c)
            self.qprev = [horner(q, x) for x in self.xs]
            err = self.errors(c)
            worst = max(err)
            if best is None or worst < best[0]:
                best = (worst, c)
            total = sum(l * e for l, e in zip(self.lam, err))
            self.lam = [l * e / total for l, e in zip(self.lam, err)]
        return best[1]


def fit(f, a, b, num_deg, den_deg, scale=lambda x: 1):
    """Fits in full precision, then rounds the coefficients to doubles one at a time (the
    denominator's from the top, then the numerator's from the top), refitting the ones still
    free after each rounding so that they absorb its error."""
    prob = problem(f, a, b, num_deg, den_deg, scale)
    c = prob.solve({}, 40)
    order = list(range(num_deg + den_deg, num_deg, -1)) + list(range(num_deg, -1, -1))
    fixed = {}
    for i in order:
        fixed[i] = mp.mpf(float(c[i]))
        if len(fixed) < len(order):
            c = prob.solve(fixed, 12)
    return prob.split([fixed[i] for i in range(len(order))])


def rounded_error(f, a, b, p, q, scale=lambda x: 1, count=4000):
    """Largest |(f - p / q) / scale| on a dense grid (cell midpoints)."""
    a, b = mp.mpf(a), mp.mpf(b)
    worst = 0
    for i in range(count):
        x = a + (b - a) * (i + mp.mpf(0.5)) / count
        worst = max(worst, abs((f(x) - horner(p, x) / horner(q, x)) / scale(x)))
    return worst


def show(name, f, a, b, num_deg, den_deg, scale=lambda x: 1):
    p, q = fit(f, a, b, num_deg, den_deg, scale)
    err = rounded_error(f, a, b, p, q, scale)
    print(f"// {name}: on [{mp.nstr(mp.mpf(a), 8)}, {mp.nstr(mp.mpf(b), 8)}], "
          f"largest weighted error 2^{mp.nstr(mp.log(err, 2), 4)}")
    print("  numerator:   " + ", ".join(repr(float(c)) for c in p))
    if den_deg:
        print("  denominator: " + ", ".join(repr(float(c)) for c in q[1:]))


def exp_core(r):
    # (exp(r) - 1 - r) / r^2: exp(r) = 1 + r + r^2 Q(r).
    if r == 0:
        return mp.mpf(1) / 2
    return (mp.exp(r) - 1 - r) / (r * r)


def log_core(z):
    # (ln((1 + s) / (1 - s)) - 2 s) / (s z) with z = s^2: ln(1 + f) = 2 s + s z L(z).
    if z == 0:
        return mp.mpf(2) / 3
    s = mp.sqrt(z)
    return (mp.log((1 + s) / (1 - s)) - 2 * s) / (s * z)


def erf_small(z):
    # erf(x) / x - 1 with z = x^2.
    if z == 0:
        return 2 / mp.sqrt(mp.pi) - 1
    x = mp.sqrt(z)
    return mp.erf(x) / x - 1


def erfc_tail(s):
    # ln(x erfc(x)) + x^2 + 0.5625 with s = 1 / x^2: erfc(x) = exp(-x^2 - 0.5625 + T(s)) / x.
    x = 1 / mp.sqrt(s)
    return mp.log(x * mp.erfc(x)) + x * x + mp.mpf("0.5625")


def main():
    ln2 = mp.log(2)
    ln2_hi = mp.mpf(mp.floor(ln2 * 2**32)) / 2**32  # 32 bits: k ln2_hi is exact for |k| < 2^21
    print(f"ln2_hi = {float(ln2_hi)!r}, ln2_lo = {float(ln2 - ln2_hi)!r}")
    print(f"1 / ln2 = {float(1 / ln2)!r}")
    # Weights: each fit is measured by the error it causes in the final result, relative to
    # that result (for erfc, at positive x, where the result is smallest).
    r_max = ln2 / 2 * mp.mpf("1.0001")
    show("exp: (exp(r) - 1 - r) / r^2, error times r^2", exp_core, -r_max, r_max, 10, 0,
         lambda r: 1 / (r * r))
    s_max = (mp.sqrt(2) - 1) / (mp.sqrt(2) + 1)
    show("log: (ln((1+s)/(1-s)) - 2s) / s^3 in z = s^2, error times z", log_core, 0,
         s_max**2 * mp.mpf("1.0001"), 6, 0, lambda z: 1 / z)
    show("erfc |x| < 0.84375: erf(x)/x - 1 in z = x^2, error times x / erfc(x)", erf_small, 0,
         mp.mpf("0.84375") ** 2, 4, 5, lambda z: mp.erfc(mp.sqrt(z)) / mp.sqrt(z))
    # erfc = (1 - erx) - q on the second interval: erx balances |q| / erfc at both ends
    # (about 1/2 there), which bounds how much of q's rounding reaches the result; cut to 24
    # bits so that 1 - erx is exact.
    lo, hi = mp.mpf("0.84375"), mp.mpf("1.25")
    balance = (mp.erf(lo) * mp.erfc(hi) + mp.erf(hi) * mp.erfc(lo)) / (mp.erfc(lo) + mp.erfc(hi))
    erx = mp.mpf(mp.floor(balance * 2**24)) / 2**24
    print(f"erx = {float(erx)!r}")
    show("erfc 0.84375 <= |x| < 1.25: erf(1 + s) - erx, error / erfc(1 + s)",
         lambda s: mp.erf(1 + s) - erx, mp.mpf("-0.15625"), mp.mpf("0.25"), 6, 6, lambda s: mp.erfc(1 + s))
    split = mp.mpf(float.fromhex("0x1.6db6d00000000p+1"))
    show("erfc 1.25 <= |x| < split: T(1/x^2)", erfc_tail, 1 / split**2, 1 / mp.mpf("1.25") ** 2, 7, 8)
    show("erfc split <= x < 28: T(1/x^2)", erfc_tail, 1 / mp.mpf(28) ** 2, 1 / split**2, 7, 8)


if __name__ == "__main__":
    main()
