"""Margin removal and odds parsing against values worked out independently (plain bisection
on each method's published formula), and the refusals, each naming the runner and value."""

import math

import numpy as np
import pytest

pm = pytest.importorskip("placings_market")

ODDS = [2.0, 3.0, 4.5, 9.0, 26.0]
IMPLIED = [1 / o for o in ODDS]


def bisect(f, lo, hi):
    """Root of an increasing or decreasing f on [lo, hi], to the last bit."""
    flo = f(lo)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if (f(mid) > 0) == (flo > 0):
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def by_hand(method, pi):
    s = math.fsum(pi)
    n = len(pi)
    if method == "proportional":
        return [x / s for x in pi]
    if method == "additive":
        return [x - (s - 1) / n for x in pi]
    if method == "power":
        k = bisect(lambda k: math.fsum(x ** k for x in pi) - 1, 0.01, 20)
        return [x ** k for x in pi]
    if method == "shin":
        def p(z):
            return [(math.sqrt(z * z + 4 * (1 - z) * x * x / s) - z) / (2 * (1 - z)) for x in pi]
        z = bisect(lambda z: math.fsum(p(z)) - 1, 0.0, 0.999)
        return p(z)
    if method == "odds_ratio":
        def p(c):
            return [x / (c + x - c * x) for x in pi]
        c = bisect(lambda c: math.fsum(p(c)) - 1, 1e-3, 1e3)
        return p(c)
    raise AssertionError(method)


@pytest.mark.parametrize("method", pm.METHODS)
@pytest.mark.parametrize("book_sum", [1.18, 0.97])   # a bookmaker's book, and one below 1
def test_methods_match_their_formulas(method, book_sum):
    pi = [x * book_sum / math.fsum(IMPLIED) for x in IMPLIED]
    odds = [1 / x for x in pi]
    if method == "shin" and book_sum < 1:
        with pytest.raises(ValueError, match="Shin's method needs a book with a margin .* sums to 0.97"):
            pm.fair_probabilities(odds, method)
        return
    book = pm.remove_margin(odds, method)
    p = book.probabilities
    assert p.dtype == np.float64 and abs(p.sum() - 1) <= 1e-15
    np.testing.assert_allclose(p, by_hand(method, pi), rtol=1e-13, atol=0)
    assert book.margin == pytest.approx(math.fsum(pi) - 1, abs=1e-15)
    if method == "power":
        assert book.parameter > 1 if book_sum > 1 else book.parameter < 1
    if method == "shin":
        assert 0 < book.shin_z < 0.2


def test_shin_with_no_margin_is_the_book_itself():
    book = pm.remove_margin([2.0, 4.0, 4.0], "shin")
    assert book.shin_z == 0.0
    np.testing.assert_array_equal(book.probabilities, [0.5, 0.25, 0.25])


def test_power_takes_more_off_longshots_than_proportional():
    power = pm.fair_probabilities([1.4, 4.5, 12.0, 50.0])
    proportional = pm.fair_probabilities([1.4, 4.5, 12.0, 50.0], "proportional")
    assert power[0] > proportional[0] and power[-1] < proportional[-1]


@pytest.mark.parametrize("text, decimal", [
    ("5/2", 3.5), ("100/30", 1 + 100 / 30), ("evens", 2.0), ("EVS", 2.0), (" 11-4 ", 3.75),
    ("3.25", 3.25), ("1/5", 1.2)])
def test_price_texts(text, decimal):
    assert pm.parse_odds([text, 4.0])[0] == pytest.approx(decimal, rel=1e-15)


def test_inputs_of_every_kind_give_the_same_book():
    pd = pytest.importorskip("pandas")
    expected = pm.fair_probabilities([3.5, 2.0, 5.0])
    for odds in (["5/2", "evens", 5], np.array([3.5, 2.0, 5.0]), (3.5, 2, 5.0),
                 pd.Series([3.5, 2.0, 5.0], index=["a", "b", "c"])):
        np.testing.assert_array_equal(pm.fair_probabilities(odds), expected)
    book = pm.remove_margin(pd.Series([3.5, 2.0, 5.0], index=["Arkle", "Mill House", "Dunkirk"]))
    assert book.runners == ("Arkle", "Mill House", "Dunkirk")


@pytest.mark.parametrize("odds, method, message", [
    ([2.0, 1.0, 5.0], "power", r"runner at index 1: odds 1\.0 must be a decimal price above 1"),
    ([2.0, 0.5, 5.0], "power", r"runner at index 1: odds 0\.5 must be"),
    ([2.0, float("nan"), 5.0], "power", r"runner at index 1: odds missing \(NaN\)"),
    ([2.0, float("inf"), 5.0], "power", r"runner at index 1: odds inf must be"),
    ([2.0, None, 5.0], "power", r"runner at index 1: odds missing"),
    ([2.0, "5/0", 5.0], "power", r"runner at index 1: odds '5/0' is not a price"),
    ([2.0, "favourite", 5.0], "power", r"runner at index 1: odds 'favourite' is not a price"),
    ([2.0, True, 5.0], "power", r"runner at index 1: odds True is not a price"),
    ([1.5], "power", r"a race needs at least two runners; odds has 1"),
    ([], "power", r"a race needs at least two runners; odds has 0"),
    ([1.2, 2.0, 500.0], "additive", r"runner at index 2: additive margin removal leaves probability -"),
    ([2.0, 3.0], "best", r"unknown margin method 'best'"),
])
def test_refused_books(odds, method, message):
    with pytest.raises(ValueError, match=message):
        pm.remove_margin(odds, method)


def test_errors_name_runners_by_label():
    pd = pytest.importorskip("pandas")
    with pytest.raises(ValueError, match=r"runner 'Foinavon': odds '0/1' must be"):
        pm.fair_probabilities(pd.Series(["2/1", "0/1"], index=["Red Rum", "Foinavon"]))
