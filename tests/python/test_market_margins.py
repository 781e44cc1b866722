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


def by_hand(method, pi, k=1):
    """The published form of each method for a book of k places (k = 1: a win book)."""
    s = math.fsum(pi)
    n = len(pi)
    if method == "proportional":
        return [k * x / s for x in pi]
    if method == "additive":
        return [x - (s - k) / n for x in pi]
    if method == "power":
        c = bisect(lambda c: math.fsum(x ** c for x in pi) - k, 0.01, 20)
        return [x ** c for x in pi]
    if method == "shin":   # on the book in units of one place
        x1, t = [x / k for x in pi], s / k

        def p(z):
            return [k * (math.sqrt(z * z + 4 * (1 - z) * x * x / t) - z) / (2 * (1 - z)) for x in x1]
        z = bisect(lambda z: math.fsum(p(z)) - k, 0.0, 0.999)
        return p(z)
    if method == "odds_ratio":
        def p(c):
            return [x / (c + x - c * x) for x in pi]
        c = bisect(lambda c: math.fsum(p(c)) - k, 1e-3, 1e3)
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


# An exchange place book for 3 places summing to 2.81, below 3; and one with a margin.
SHORT_PLACE_BOOK = [1.01, 1.6, 2.2, 3.5, 5, 8, 12, 20]
PLACE_BOOK = [1.08, 1.3, 1.6, 2.1, 3.0, 4.5, 7.0, 11.0]


@pytest.mark.parametrize("method", pm.METHODS)
@pytest.mark.parametrize("odds", [PLACE_BOOK, SHORT_PLACE_BOOK])
def test_place_books_sum_to_the_places_with_every_probability_in_0_1(method, odds):
    pi = [1 / o for o in odds]
    refused = {"proportional": "runner at index 0: proportional margin removal gives probability 1.05566",
               "additive": "runner at index 0: additive margin removal gives probability 1.01339",
               "shin": r"Shin's method needs a book with a margin \(implied probabilities summing to 3"}
    if odds is SHORT_PLACE_BOOK and method in refused:
        with pytest.raises(ValueError, match=refused[method] + r".*the place book sums to 2\.81369 for 3 places"):
            pm.remove_place_margin(odds, 3, method)
        return
    book = pm.remove_place_margin(odds, 3, method)
    p = book.probabilities
    assert np.all((p > 0) & (p < 1)) and abs(p.sum() - 3) <= 1e-14
    np.testing.assert_allclose(p, by_hand(method, pi, 3), rtol=1e-13, atol=0)
    assert book.margin == pytest.approx(math.fsum(pi) / 3 - 1, abs=1e-15)


@pytest.mark.parametrize("method", pm.METHODS)
def test_a_place_market_of_one_place_is_the_win_market(method):
    odds = [1.9, 3.2, 4.5, 8.0, 15.0]
    np.testing.assert_allclose(pm.remove_place_margin(odds, 1, method).probabilities,
                               pm.fair_probabilities(odds, method), rtol=1e-15, atol=0)


@pytest.mark.parametrize("odds, places, message", [
    ([2.0, 2.0], 10, r"a place market paying 10 places needs more than that many runners; the place odds have 2"),
    ([1.5, 2.0, 3.0], 3, r"paying 3 places needs more than that many runners"),
    ([1.5, 2.0, 3.0], 10 ** 400, r"paying 10000000000000000000\.\.\. \(401 characters\) places"),
    (PLACE_BOOK, float("inf"), r"places must be a whole number of places from 1, got inf"),
    (PLACE_BOOK, 2.5, r"places must be a whole number of places from 1, got 2\.5"),
    (PLACE_BOOK, 0, r"places must be a whole number of places from 1, got 0"),
    (PLACE_BOOK, float("nan"), r"got nan"),
    (PLACE_BOOK, None, r"got None"),
    (PLACE_BOOK, True, r"got True"),
    (PLACE_BOOK, "3", r"got '3'"),
])
@pytest.mark.parametrize("method", ["power", "shin"])
def test_refused_place_markets(odds, places, message, method):
    with pytest.raises(ValueError, match=message):
        pm.remove_place_margin(odds, places, method)


def test_shin_with_no_margin_is_the_book_itself():
    book = pm.remove_margin([2.0, 4.0, 4.0], "shin")
    assert book.shin_z == 0.0
    np.testing.assert_array_equal(book.probabilities, [0.5, 0.25, 0.25])


def test_shin_takes_a_book_fair_to_rounding_as_fair():
    odds = [1 / 0.88, 1 / 0.12]        # implied probabilities summing to 1 - 1.1e-16
    book = pm.remove_margin(odds, "shin")
    assert book.shin_z == 0.0
    np.testing.assert_allclose(book.probabilities, [0.88, 0.12], rtol=1e-15, atol=0)
    # A book refused says what it sums to with the digits that show it is not 1.
    with pytest.raises(ValueError, match=r"the win book sums to 0\.999999999$"):
        pm.remove_margin([2.0, 1 / (0.5 - 1e-9)], "shin")


def test_fair_books_compare_by_value_and_hold_read_only_arrays():
    book = pm.remove_margin(ODDS)
    assert book == pm.remove_margin(ODDS) and not book != pm.remove_margin(ODDS)
    assert book != pm.remove_margin(ODDS, "shin") and book != pm.remove_margin(ODDS[:-1] + [27.0])
    assert book != "a book"
    for values in (book.probabilities, book.implied):
        with pytest.raises(ValueError, match="read-only"):
            values[0] = 0.5


def test_power_takes_more_off_longshots_than_proportional():
    power = pm.fair_probabilities([1.4, 4.5, 12.0, 50.0])
    proportional = pm.fair_probabilities([1.4, 4.5, 12.0, 50.0], "proportional")
    assert power[0] > proportional[0] and power[-1] < proportional[-1]


@pytest.mark.parametrize("text, decimal", [
    ("5/2", 3.5), ("100/30", 1 + 100 / 30), ("evens", 2.0), ("EVS", 2.0), (" 11-4 ", 3.75),
    ("3.25", 3.25), ("1/5", 1.2), ("+150", 2.5), ("-200", 1.5), ("+100", 2.0), ("-100", 2.0),
    (" -110 ", 1 + 100 / 110), ("12.", 12.0), ("1e3", 1000.0)])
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
    ([2.0, "1_000", 5.0], "power", r"runner at index 1: odds '1_000' is not a price \(decimal such as"),
    ([2.0, "+50", 5.0], "power", r"runner at index 1: odds '\+50' is not a price: American odds are \+100 or"),
    ([2.0, "-99.5", 5.0], "power", r"runner at index 1: odds '-99\.5' is not a price: American"),
    ([2.0, "infinity", 5.0], "power", r"runner at index 1: odds 'infinity' is not a price"),
    ([2.0, "nan", 5.0], "power", r"runner at index 1: odds 'nan' is not a price"),
    ([2.0, "1 000", 5.0], "power", r"runner at index 1: odds '1 000' is not a price"),
    ([2.0, "-5/2", 5.0], "power", r"runner at index 1: odds '-5/2' is not a price"),
    ([2.0, "\u0663", 5.0], "power", r"runner at index 1: odds '\u0663' is not a price"),  # an Arabic 3
    ([2.0, 10 ** 400, 5.0], "power", r"runner at index 1: odds 10000000000000000000\.\.\. \(401 characters\) must"),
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
