"""Block races and the tree race through their entry points: simulations of each
model (highest performance wins), agreements between the races, arguments and failures."""

import inspect

import numpy as np
import pytest

import placings
from references import finishing_orders, frequencies

# A skewed rule with mean 0: a sign error in a shift does not cancel.
A_NODES = np.array([-1.0, 0.5, 2.0])
A_WEIGHTS = np.array([0.3, 0.5, 0.2])


def block_field():
    """Eight entrants in blocks of 3, 1, 2 and 2 with loadings of both signs."""
    mu = np.array([0.1, -0.3, 0.25, 0.0, 0.4, -0.1, 0.05, -0.2])
    sd = np.array([1.0, 0.8, 1.2, 0.9, 1.1, 0.7, 1.0, 1.3])
    v = np.array([0.5, -0.4, 0.8, 0.3, -0.6, 0.9, 0.2, -0.7])
    starts = np.array([0, 3, 4, 6], dtype=np.int64)
    return mu, sd, v, starts


def tree_field():
    """The block field's four blocks under internal nodes 4 (blocks 0, 1) and 5
    (blocks 2, 3) below the root 6."""
    parent = np.array([4, 4, 5, 5, 6, 6, -1], dtype=np.int64)
    lam = np.array([0.0, 0.0, 0.0, 0.0, 0.8, -0.6, 1.1])
    return parent, lam


def block_of(starts, n):
    return np.searchsorted(starts, np.arange(n), side="right") - 1


def draw_rule(rng, weights, size):
    return rng.choice(len(weights), size=size, p=weights / weights.sum())


SAMPLES = 400_000


def simulated_wins(mu, sd, shifts, seed):
    """Win frequencies (highest wins) of X = mu + shifts(rng, m) + sd Z over SAMPLES
    races, with their standard errors."""
    def sample(rng, m):
        return mu + shifts(rng, m) + sd * rng.standard_normal((m, len(mu)))
    return frequencies(finishing_orders(sample, SAMPLES, seed, highest_first=True)[:, 0], len(mu))


def assert_matches_simulation(p, freq, se):
    np.testing.assert_array_less(np.abs(p - freq), 5 * se)


def test_block_race_against_simulation():
    mu, sd, v, starts = block_field()
    blocks = block_of(starts, len(mu))

    def shifts(rng, m):
        return v * A_NODES[draw_rule(rng, A_WEIGHTS, (m, len(starts)))][:, blocks]

    freq, se = simulated_wins(mu, sd, shifts, seed=11)
    p = placings.block_race(mu, sd, v, starts, A_NODES, A_WEIGHTS, points=513)
    assert abs(p.sum() - 1) < 1e-6
    assert_matches_simulation(p, freq, se)


def test_block_race_r_against_simulation():
    mu, sd, _, starts = block_field()
    v = np.column_stack([[0.5, -0.4, 0.8, 0.3, -0.6, 0.9, 0.2, -0.7],
                         [0.2, 0.6, -0.5, 0.0, 0.4, -0.3, 0.7, 0.1]])
    # A four-point rule for a two-dimensional component with correlated, skewed coordinates.
    nodes = np.array([[-1.0, -0.8], [0.4, -0.5], [0.9, 1.2], [-0.2, 1.5]])
    weights = np.array([0.3, 0.35, 0.25, 0.1])
    blocks = block_of(starts, len(mu))

    def shifts(rng, m):
        draws = nodes[draw_rule(rng, weights, (m, len(starts)))]  # (m, K, 2)
        return np.einsum("skt,kt->sk", draws[:, blocks, :], v)

    freq, se = simulated_wins(mu, sd, shifts, seed=12)
    p = placings.block_race_r(mu, sd, v, starts, nodes, weights, points=513)
    assert_matches_simulation(p, freq, se)


def test_tree_race_against_simulation():
    mu, sd, v, starts = block_field()
    parent, lam = tree_field()
    blocks = block_of(starts, len(mu))
    # Every entrant moves by -lam_m B_m for each internal ancestor m of its block.
    below = np.zeros((len(parent), len(starts)), bool)
    for blk in range(len(starts)):
        node = parent[blk]
        while node >= 0:
            below[node, blk] = True
            node = parent[node]

    def shifts(rng, m):
        a = A_NODES[draw_rule(rng, A_WEIGHTS, (m, len(starts)))]
        b = A_NODES[draw_rule(rng, A_WEIGHTS, (m, len(parent)))]
        moved = v * a[:, blocks]
        for node in range(len(starts), len(parent)):
            moved = moved - np.where(below[node, blocks], lam[node], 0.0) * b[:, node:node + 1]
        return moved

    freq, se = simulated_wins(mu, sd, shifts, seed=13)
    p = placings.tree_race(mu, sd, v, starts, parent, lam, A_NODES, A_WEIGHTS, 801, -10.0, 10.0)
    assert abs(p.sum() - 1) < 1e-11
    assert_matches_simulation(p, freq, se)


def test_the_races_agree_where_their_models_coincide():
    mu, sd, v, starts = block_field()
    ref = placings.block_race(mu, sd, v, starts, A_NODES, A_WEIGHTS, 301)
    streaming = placings.block_race(mu, sd, v, starts, A_NODES, A_WEIGHTS, 301, fast_max_entries=0)
    np.testing.assert_allclose(streaming, ref, rtol=1e-13, atol=1e-16)
    at_limit = placings.block_race(mu, sd, v, starts, A_NODES, A_WEIGHTS, 301, fast_max_entries=24)
    np.testing.assert_allclose(at_limit, ref, rtol=1e-13, atol=1e-16)
    r1 = placings.block_race_r(mu, sd, v[:, None], starts, A_NODES[:, None], A_WEIGHTS, 301)
    np.testing.assert_allclose(r1, ref, rtol=1e-12)
    # Two blocks under one root: the root's shift cancels, whatever its lam.
    two = np.array([0, 4], dtype=np.int64)
    lo, hi = -9.0, 9.0
    flat = placings.block_race(mu, sd, v, two, A_NODES, A_WEIGHTS, 401, lo, hi)
    for root_lam in (0.0, 3.0):
        tree = placings.tree_race(mu, sd, v, two, np.array([2, 2, -1]), np.array([0.0, 0.0, root_lam]),
                                  A_NODES, A_WEIGHTS, 401, lo, hi)
        np.testing.assert_allclose(tree, flat, rtol=1e-11, atol=1e-15)


def test_signatures_and_empty_docstrings():
    for fn, params in [
        (placings.block_race, ["mu", "sd", "v", "starts", "a_nodes", "a_weights", "points", "lo", "hi",
                               "fast_max_entries"]),
        (placings.block_race_r, ["mu", "sd", "v", "starts", "nodes", "weights", "points", "lo", "hi"]),
        (placings.tree_race, ["mu", "sd", "v", "starts", "parent", "lam", "a_nodes", "a_weights", "points",
                              "lo", "hi"]),
    ]:
        assert fn.__doc__ is None
        sig = inspect.signature(fn)
        assert list(sig.parameters) == params
    defaults = inspect.signature(placings.block_race).parameters
    assert defaults["points"].default == 257 and defaults["fast_max_entries"].default == 10000000
    assert all(p.default is inspect.Parameter.empty
               for p in inspect.signature(placings.tree_race).parameters.values())


def test_keywords_and_absent_window():
    mu, sd, v, starts = block_field()
    pos = placings.block_race(mu, sd, v, starts, A_NODES, A_WEIGHTS, 129)
    kw = placings.block_race(a_weights=A_WEIGHTS, starts=starts, points=129, mu=mu, v=v, sd=sd,
                             a_nodes=A_NODES, hi=5.0)  # one bound alone: both replaced
    np.testing.assert_array_equal(pos, kw)


def call_with(entry, **changes):
    mu, sd, v, starts = block_field()
    parent, lam = tree_field()
    args = {
        "block_race": dict(mu=mu, sd=sd, v=v, starts=starts, a_nodes=A_NODES, a_weights=A_WEIGHTS),
        "block_race_r": dict(mu=mu, sd=sd, v=v[:, None], starts=starts, nodes=A_NODES[:, None],
                             weights=A_WEIGHTS),
        "tree_race": dict(mu=mu, sd=sd, v=v, starts=starts, parent=parent, lam=lam, a_nodes=A_NODES,
                          a_weights=A_WEIGHTS, points=65, lo=-8.0, hi=8.0),
    }[entry]
    args.update(changes)
    return getattr(placings, entry)(**args)


INTEGER_ARGUMENTS = [("block_race", "starts"), ("block_race_r", "starts"), ("tree_race", "starts"),
                     ("tree_race", "parent")]


@pytest.mark.parametrize("entry, name", INTEGER_ARGUMENTS)
@pytest.mark.parametrize("make", [
    lambda x: x.astype(np.int32), lambda x: x.astype(np.uint64), lambda x: x.astype(">i8"),
    lambda x: x.astype(np.float64), lambda x: x.tolist(), lambda x: x[None, :],
], ids=["int32", "uint64", "big-endian", "float64", "list", "2-D"])
def test_integer_arrays_must_be_one_dimensional_int64(entry, name, make):
    original = {"starts": block_field()[3], "parent": tree_field()[0]}[name]
    with pytest.raises(TypeError) as info:
        call_with(entry, **{name: make(original)})
    type_name = "list" if isinstance(make(original), list) else "numpy.ndarray"
    assert str(info.value).startswith(f"argument '{name}': '{type_name}' object cannot be converted to '")


@pytest.mark.parametrize("entry, name", INTEGER_ARGUMENTS)
def test_integer_views_are_read_in_logical_order(entry, name):
    original = {"starts": block_field()[3], "parent": tree_field()[0]}[name]
    spaced = np.zeros(2 * len(original), dtype=np.int64)
    spaced[1::2] = original[::-1]
    view = spaced[::-2]  # a non-contiguous, reversed view holding the same values
    np.testing.assert_array_equal(view, original)
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(call_with(entry, **{name: view}), call_with(entry))


def internal_failure(call):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InternalFailure"
    assert not isinstance(info.value, Exception)
    return str(info.value)


SHORT = np.ones(3)


@pytest.mark.parametrize("entry, changes", [
    ("block_race", dict(a_weights=A_WEIGHTS[:2])),
    ("block_race", dict(starts=np.array([0, 9]))),
    ("block_race", dict(starts=np.array([-1, 3]))),
    ("block_race", dict(sd=SHORT)),
    ("block_race", dict(v=SHORT, lo=-5.0, hi=5.0)),
    ("block_race_r", dict(weights=A_WEIGHTS[:2])),
    ("block_race_r", dict(starts=np.array([0, 3, 99]))),
    ("block_race_r", dict(v=np.ones((3, 1)))),
    ("block_race_r", dict(v=np.ones((8, 1)), nodes=np.ones((3, 2)))),
    ("block_race_r", dict(sd=SHORT)),
    ("tree_race", dict(starts=np.array([], dtype=np.int64))),
    ("tree_race", dict(parent=np.array([-1, 0, 0], dtype=np.int64))),
    ("tree_race", dict(parent=np.array([4, 4, 5, 5, 6, 7, -1], dtype=np.int64))),
    ("tree_race", dict(starts=np.array([0, 3, 4, 9]))),
    ("tree_race", dict(starts=np.array([0, -3, 4, 6]))),
    ("tree_race", dict(sd=SHORT)),
    ("tree_race", dict(v=SHORT)),
    ("tree_race", dict(lam=np.zeros(5))),
    ("tree_race", dict(a_weights=A_WEIGHTS[:2])),
])
def test_shortfalls_are_internal_failures(entry, changes):
    assert internal_failure(lambda: call_with(entry, **changes))


@pytest.mark.parametrize("changes", [dict(a_nodes=np.array([])), dict(points=0)])
def test_tree_race_needs_rule_points_and_lattice_points(changes):
    assert internal_failure(lambda: call_with("tree_race", **changes)) == "chunk_size must not be zero"


def test_start_outside_the_field_names_the_start():
    message = internal_failure(lambda: call_with("block_race", starts=np.array([0, -2], dtype=np.int64)))
    assert "-2" in message and "8 entrants" in message


@pytest.mark.parametrize("parent, on_cycle", [
    ([4, 4, 5, 5, 5, 6, 4], {4, 5, 6}),   # 4 -> 5 -> 6 -> 4, no root at all
    ([4, 4, 5, 5, 6, 6, -1, 7], {7}),     # a node its own parent beside a sound tree
    ([4, 4, 5, 5, 5, 4, 99], {4, 5}),     # reported before the parent beyond the tree
])
def test_parent_cycle_is_a_value_error_naming_a_node_on_it(parent, on_cycle):
    parent = np.array(parent, dtype=np.int64)
    lam = np.zeros(len(parent))
    with pytest.raises(ValueError) as info:
        call_with("tree_race", parent=parent, lam=lam)
    message = str(info.value)
    assert message.startswith("tree_race(): ") and "cycle" in message
    assert int(message.rsplit(" ", 1)[1]) in on_cycle


ONE_ROOT = "the tree must have exactly one root"
BLOCKS_ARE_LEAVES = "blocks are the nodes below {} and are leaves, so a parent must be an internal node ({} or above)"
COVER = "the blocks must cover the field from entrant 0, but the smallest start is {}"


@pytest.mark.parametrize("starts, parent, message", [
    # Blocks with no shared node written as two roots: each was priced as the whole field (sum 2).
    ([0, 3], [-1, -1], f"nodes 0 and 1 are both roots (negative parent): {ONE_ROOT}"),
    ([0, 3], [2, 3, -1, -1], f"nodes 2 and 3 are both roots (negative parent): {ONE_ROOT}"),
    ([0, 3], [-1, 2, -1], f"nodes 0 and 2 are both roots (negative parent): {ONE_ROOT}"),
    # Entrants below the first start: they won against block 0's curves (sum 1.41).
    ([2, 3], [2, 2, -1], "entrants 0 and 1 are in no block: " + COVER.format(2)),
    ([1, 3], [2, 2, -1], "entrant 0 is in no block: " + COVER.format(1)),
    ([3, 5], [2, 2, -1], "entrants 0 to 2 are in no block: " + COVER.format(3)),
    # A block's children were left out of its inside curve (sum 2).
    ([0, 3], [2, 0, -1], "node 1 has parent 0, a block: " + BLOCKS_ARE_LEAVES.format(2, 2)),
    ([0, 3], [3, 3, 1, -1], "node 2 has parent 1, a block: " + BLOCKS_ARE_LEAVES.format(2, 2)),
])
def test_tree_race_refuses_inputs_outside_its_model_naming_the_node_or_entrant(starts, parent, message):
    """Refused before any work: a lattice of 2**40 points would fail on its tables."""
    mu, sd, v = np.array([0.1, -0.3, 0.25, 0.0, 0.4]), np.ones(5), np.array([0.5, -0.4, 0.8, 0.3, -0.6])
    a, wa = np.polynomial.hermite_e.hermegauss(16)
    starts, parent = np.array(starts, dtype=np.int64), np.array(parent, dtype=np.int64)
    for points in (801, 2**40):
        with pytest.raises(ValueError) as info:
            placings.tree_race(mu, sd, v, starts, parent, np.zeros(len(parent)), a, wa / wa.sum(), points,
                               -12.0, 12.0)
        assert str(info.value) == "tree_race(): " + message


@pytest.mark.parametrize("entry, changes, expected", [
    ("block_race", dict(starts=np.array([], dtype=np.int64)), np.zeros(8)),
    ("block_race", dict(points=0), np.zeros(8)),
    ("block_race", dict(lo=3.0, hi=-3.0), np.zeros(8)),
    ("block_race_r", dict(starts=np.array([], dtype=np.int64)), np.zeros(8)),
    ("block_race_r", dict(points=0), np.zeros(8)),
    ("block_race", dict(mu=np.array([]), sd=np.array([]), v=np.array([]),
                        starts=np.array([0], dtype=np.int64)), np.zeros(0)),
])
def test_empty_fields_and_lattices(entry, changes, expected):
    np.testing.assert_array_equal(call_with(entry, **changes), expected)


def test_entrants_before_the_first_start_never_win_and_change_nothing():
    mu, sd, v, starts = block_field()
    later = np.array([2, 3, 4, 6], dtype=np.int64)
    p = placings.block_race(mu, sd, v, later, A_NODES, A_WEIGHTS, 129, -8.0, 8.0)
    mu2 = mu.copy()
    mu2[:2] = [5.0, -5.0]
    q = placings.block_race(mu2, sd, v, later, A_NODES, A_WEIGHTS, 129, -8.0, 8.0)
    assert p[0] == p[1] == 0.0
    np.testing.assert_array_equal(p[2:], q[2:])


def test_odd_inputs_give_a_result_or_a_clear_error():
    """Random starts, trees and values outside the data model: the calls either
    return non-negative results of the right length or raise one of the
    documented errors; nothing crashes or hangs."""
    rng = np.random.default_rng(21)
    for _ in range(150):
        n = int(rng.integers(0, 7))
        K = int(rng.integers(0, 4))
        M = K + int(rng.integers(0, 4))
        def length(base):  # one short, exact or one long
            return max(base + int(rng.integers(-1, 2)), 0)
        mu = rng.normal(size=n)
        sd, v = np.abs(rng.normal(size=length(n))), rng.normal(size=length(n))
        if len(sd) and rng.random() < 0.2:
            sd[0] = [np.nan, 0.0, -1.0][int(rng.integers(0, 3))]
        starts = rng.integers(-1, n + 2, size=K).astype(np.int64)
        parent = rng.integers(-2, M + 1, size=M).astype(np.int64)
        lam = rng.normal(size=length(M))
        F = int(rng.integers(0, 3))
        nodes, weights = rng.normal(size=F), rng.random(length(F))
        points = int(rng.integers(0, 9))
        lo, hi = [(np.nan, np.nan), (-4.0, 4.0), (2.0, -2.0), (0.0, 0.0)][int(rng.integers(0, 4))]
        calls = [
            lambda: placings.block_race(mu, sd, v, starts, nodes, weights, points, lo, hi,
                                        int(rng.integers(0, 20))),
            lambda: placings.block_race_r(mu, sd, v[:, None], starts, nodes[:, None], weights,
                                          points, lo, hi),
            lambda: placings.tree_race(mu, sd, v, starts, parent, lam, nodes, weights, points, lo, hi),
        ]
        for call in calls:
            try:
                p = call()
            except ValueError as e:
                assert str(e).startswith("tree_race(): ")
                continue
            except BaseException as e:  # noqa: B036 -- InternalFailure derives from BaseException
                assert type(e).__name__ == "InternalFailure", repr(e)
                continue
            assert p.shape == (n,) and np.all(p >= 0)
