"""Writes fused_coefficients.hpp: the piecewise polynomials behind the fused log survival of
fused_lanes.inl, fitted in 50-digit arithmetic.

A development tool (needs mpmath), not part of the build: `python3 vecmath/fused_coefficients.py`
rewrites the header beside it and prints the largest error of each rounded fit.

With a = |z|, Q the standard normal survival function and Phi its distribution function:
  F(a) = ln Q(a) + a^2/2          on [0, 8): 16 pieces of width 1/2, degree 10, and on [8, 40):
                                  16 pieces of width 2, degree 11;
  V(a) = -ln Phi(a)               on [0, 6]: 16 pieces of width 3/8, degree 13, with c0 and c1
                                  both split (V falls by up to e^1.1 across a piece);
  A(w) = ln(a sqrt(2 pi) Q(a)) + a^2/2 with w = 1/a^2, on [0, 1/64] (a >= 8), degree 10;
  R(a) = Q(a) e^(a^2/2)           on [6, 40): 16 pieces of width 17/8, degree 14;
and the table of 2^(j/16), j = 0 .. 15, in two parts (hi + lo) for the exponential.
Each piece is interpolated at Chebyshev points and written in powers of t = a - (centre of the
piece) (for A: t = w - 1/128); the constant term is split into a double and a remainder
(c0 = hi + lo) so that the value at the centre is exact to double-double.
"""

import os

import mpmath as mp

mp.mp.dps = 50
SQRT2 = mp.sqrt(2)
DEGREE = 10


def Q(a):
    return mp.erfc(a / SQRT2) / 2


def F(a):
    return mp.log(Q(a)) + a * a / 2


def V(a):
    return -mp.log(1 - Q(a))


def R(a):
    return Q(a) * mp.exp(a * a / 2)


def A(w):
    if w == 0:
        return mp.mpf(0)
    a = 1 / mp.sqrt(w)
    return mp.log(a * mp.sqrt(2 * mp.pi) * Q(a)) + a * a / 2


def fit(f, lo, hi, degree=DEGREE):
    """Coefficients in powers of t = x - centre, interpolating at Chebyshev points."""
    c, h, count = (lo + hi) / 2, (hi - lo) / 2, degree + 1
    nodes = [h * mp.cos(mp.pi * (k + mp.mpf(1) / 2) / count) for k in range(count)]
    system = mp.matrix([[t**j for j in range(count)] for t in nodes])
    coef = mp.lu_solve(system, mp.matrix([f(c + t) for t in nodes]))
    return c, [coef[j] for j in range(count)]


def rounded_error(f, lo, hi, c, coef, samples=40, relative=False):
    """Largest error (absolute, or relative to f) of the fit with c0 in double-double and the
    rest rounded to doubles."""
    hi0 = mp.mpf(float(coef[0]))
    terms = [hi0 + mp.mpf(float(coef[0] - hi0))] + [mp.mpf(float(x)) for x in coef[1:]]
    worst = mp.mpf(0)
    for i in range(samples + 1):
        x = lo + (hi - lo) * mp.mpf(i) / samples
        y = mp.mpf(0)
        for term in reversed(terms):
            y = y * (x - c) + term
        worst = max(worst, abs(y / f(x) - 1) if relative else abs(y - f(x)))
    return worst


def table_v(width, pieces, degree=13):
    """V's pieces, rows c0 hi, c0 lo, c1 hi, c1 lo, c2 .. c13; the largest relative error."""
    rows = [[] for _ in range(degree + 3)]
    worst = mp.mpf(0)
    for j in range(pieces):
        lo, hi = mp.mpf(j) * width, mp.mpf(j + 1) * width
        c, coef = fit(V, lo, hi, degree)
        terms = [coef[0], coef[1]] + [mp.mpf(float(x)) for x in coef[2:]]
        for i in range(41):
            x = lo + (hi - lo) * mp.mpf(i) / 40
            y = mp.mpf(0)
            for term in reversed(terms):
                y = y * (x - c) + term
            worst = max(worst, abs(y / V(x) - 1))
        for k in range(2):
            high = float(coef[k])
            rows[2 * k].append(high)
            rows[2 * k + 1].append(float(coef[k] - high))
        for k in range(2, degree + 1):
            rows[k + 2].append(float(coef[k]))
    print(f"V: largest relative error of the rounded pieces {mp.nstr(worst, 3)}")
    return rows


def table(name, f, start, width, pieces, degree=DEGREE, relative=False):
    rows = [[] for _ in range(degree + 2)]  # c0 hi, c0 lo, c1 .. c_degree
    worst = mp.mpf(0)
    for j in range(pieces):
        lo, hi = start + mp.mpf(j) * width, start + mp.mpf(j + 1) * width
        c, coef = fit(f, lo, hi, degree)
        worst = max(worst, rounded_error(f, lo, hi, c, coef, relative=relative))
        hi0 = float(coef[0])
        rows[0].append(hi0)
        rows[1].append(float(coef[0] - hi0))
        for k in range(1, degree + 1):
            rows[k + 1].append(float(coef[k]))
    print(f"{name}: largest {'relative ' if relative else ''}error of the rounded pieces {mp.nstr(worst, 3)}")
    return rows


def cpp_rows(name, rows):
    lines = [f"alignas(128) constexpr double {name}[{len(rows)}][16] = {{"]
    for row in rows:
        lines.append("    {" + ", ".join(repr(x) for x in row) + "},")
    lines.append("};")
    return "\n".join(lines)


def main():
    f_rows = table("F near", F, 0, mp.mpf(1) / 2, 16)
    g_rows = table("F mid", F, 8, mp.mpf(2), 16, 11)
    v_rows = table_v(mp.mpf(3) / 8, 16)
    r_rows = table("R", R, 6, mp.mpf(17) / 8, 16, 14, relative=True)
    powers = [mp.mpf(2) ** (mp.mpf(j) / 16) for j in range(16)]
    power_rows = [[float(x) for x in powers], [float(x - mp.mpf(float(x))) for x in powers]]
    top = mp.mpf(1) / 64
    c, coef = fit(A, mp.mpf(0), top)
    print(f"A: largest error of the rounded fit {mp.nstr(rounded_error(A, top * mp.mpf('1e-9'), top, c, coef), 3)}")
    asym = [float(x) for x in coef]
    text = f"""// Coefficients of the fused log survival (fused_lanes.inl), written by fused_coefficients.py:
// piecewise polynomials in t = a - centre of F(a) = ln Q(a) + a^2/2 (a in [0, 8), pieces of
// 1/2, c0 hi, c0 lo, c1 .. c10; a in [8, 40), pieces of 2, to c11), one column per piece;
// V(a) = -ln Phi(a) (a in [0, 6], pieces of 3/8), rows c0 hi, c0 lo, c1 hi, c1 lo, c2 .. c13
// (largest relative error 1e-16); R(a) = Q(a) e^(a^2/2) (a in [6, 40), pieces of 17/8, c0 hi,
// c0 lo, c1 .. c14, largest relative error 7e-18); and A(w) = ln(a sqrt(2 pi) Q(a)) + a^2/2 in
// t = w - 1/128, w = 1/a^2 <= 1/64. Largest error of each rounded fit of F and A, absolute:
// below 5e-17. Then 2^(j/16) in two parts, for the exponential.
#pragma once

namespace podium::vec::detail {{
namespace {{

{cpp_rows("fused_F_near", f_rows)}

{cpp_rows("fused_F_mid", g_rows)}

{cpp_rows("fused_V", v_rows)}

{cpp_rows("fused_R", r_rows)}

{cpp_rows("fused_powers", power_rows)}

constexpr double fused_A[{len(asym)}] = {{{", ".join(repr(x) for x in asym)}}};

}}  // namespace
}}  // namespace podium::vec::detail
"""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fused_coefficients.hpp")
    with open(path, "w") as out:
        out.write(text)


if __name__ == "__main__":
    main()
