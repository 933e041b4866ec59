"""The fill's own steps in the module: rows interpolated in rho (against polynomials, which
the interpolation reproduces, and closed forms of the row factor), row copies against NumPy's
indexing, the stable order against NumPy's argsort, the distance merge's walk against a walk
in Python; each independent of the thread count, and each refusal named."""
from __future__ import annotations

import numpy as np
import pytest

import _near_interface_accel as nia
from near_interface import _fill, _interpolate
from near_interface._errors import ROUNDING_LEVEL, unit_scale

THREADS = [1, 2, 7]
RNG = np.random.default_rng(5)


def lobatto(degree):
    j = np.arange(degree + 1)
    return np.sin(np.pi * (degree - 2 * j) / (2 * degree))


def band(degree=12, keys=3, members=400, k_p=1.3):
    """A band on [-1, 1] whose node values are polynomials of the degree (one per key and
    component), members at random positions (some at nodes), columns of a few members each."""
    x_nodes = lobatto(degree)
    coef = RNG.normal(size=(keys, degree + 1, 6)) + 1j * RNG.normal(size=(keys, degree + 1, 6))
    coef[:, 0] += 5.0  # rows away from zero

    def poly(x):  # (keys, len(x), 6)
        return np.stack([np.polynomial.polynomial.polyval(x, coef[:, :, m].T).reshape(keys, -1)
                         for m in range(6)], axis=-1)

    n_cols = members // 4
    x = np.sort(np.concatenate([RNG.uniform(-1, 1, n_cols - 3), x_nodes[[0, 4, -1]]]))
    column = np.sort(RNG.integers(0, n_cols, members))
    column[:n_cols] = np.arange(n_cols)
    column.sort()
    member = np.sort(RNG.choice(3 * members, members, replace=False)).astype(np.int64)
    key = RNG.integers(0, keys, members).astype(np.int64)
    rho = 1.0 + x  # distances of the columns
    dz = RNG.uniform(0.1, 1.0, keys)
    return dict(k_p=k_p, x_nodes=x_nodes, f_nodes=np.ascontiguousarray(poly(x_nodes).transpose(0, 1, 2)),
                poly=poly, dz=dz, x=x, rho=rho, column=column.astype(np.int64), member=member, key=key,
                rows=3 * members)


def run(b, miss, limit, node_estimate=0.0, floor=False, threads=1, out=None):
    out = np.full((b["rows"], 6), np.nan + 0j) if out is None else out
    done, est = np.zeros(b["rows"], dtype=np.uint8), np.full(b["rows"], -1.0)
    node_size = np.ascontiguousarray(np.abs(b["f_nodes"]).max(axis=2))
    nia.near_interface_interpolate_rows(
        b["k_p"], b["x_nodes"], _interpolate._weights(b["x_nodes"].size - 1), b["f_nodes"], b["dz"], node_size,
        node_estimate, miss,
        b["x"], b["rho"], b["column"], b["member"], b["key"], unit_scale(b["k_p"]), limit, floor, ROUNDING_LEVEL,
        out, done, est, threads)
    return out, done, est


def expected(b):
    """f / (scale * s) at every member, from the polynomials and the closed form of s."""
    f = b["poly"](b["x"])[b["key"], b["column"]]
    r = np.hypot(b["rho"][b["column"]], b["dz"][b["key"]])
    q = (b["k_p"] * r) ** 2
    s = np.exp(1j * b["k_p"] * r) * r * q / (1 + q)
    return f, f / (unit_scale(b["k_p"]) * s[:, None])


@pytest.mark.parametrize("degree", [8, 12, 64, 128])
@pytest.mark.parametrize("threads", THREADS)
def test_interpolated_rows_reproduce_polynomials(degree, threads):
    b = band(degree)
    keys = b["f_nodes"].shape[0]
    out, done, est = run(b, np.full(keys, 1e-9), 1.0, threads=threads)
    f, want = expected(b)
    got = out[b["member"]]
    assert np.all(done[b["member"]] == 1) and done.sum() == b["member"].size
    assert np.abs(got - want).max() <= 1e-11 * np.abs(want).max()
    # each member's estimate: the key's miss over the row's largest modulus
    np.testing.assert_allclose(est[b["member"]], 1e-9 / np.abs(f).max(axis=1), rtol=1e-12)
    # rows of other members untouched
    assert np.all(np.isnan(np.delete(out, b["member"], axis=0)))
    assert np.all(np.delete(est, b["member"]) == -1.0)


def test_rows_over_their_limit_are_left_and_the_floor_caps_estimates():
    b = band()
    keys = b["f_nodes"].shape[0]
    f, _ = expected(b)
    size = np.abs(f).max(axis=1)
    miss = np.array([1e-3, 1e-20, np.inf])[:keys]
    ratio = np.sort(miss[b["key"]] / size)
    limit = float(np.sqrt(ratio[ratio.size // 2] * ratio[ratio.size // 2 + 1]))  # between two members
    _, done, est = run(b, miss, limit)
    ok = miss[b["key"]] / size <= limit
    assert 0 < ok.sum() < ok.size
    assert np.array_equal(done[b["member"]] == 1, ok)
    # the floor: min(estimate, max(miss, floor)) over the size; nodes of unbounded error that
    # miss nothing are written at the floor
    _, done, est = run(b, np.zeros(keys), 1.0, node_estimate=np.inf, floor=True)
    assert np.all(done[b["member"]] == 1)
    np.testing.assert_array_equal(est[b["member"]], ROUNDING_LEVEL)


def test_node_errors_reach_each_row_through_its_lebesgue_function():
    """estimate = (miss + node_estimate * sum_j |l_j(x)| |f_j|) / |f|, l_j the Lagrange basis."""
    b = band(12)
    keys = b["f_nodes"].shape[0]
    miss = RNG.uniform(0, 1e-9, keys)
    _, done, est = run(b, miss, 1.0, node_estimate=1e-7)
    xn, x = b["x_nodes"], b["x"][b["column"]]
    basis = np.stack([np.prod([(x - xn[i]) / (xn[j] - xn[i]) for i in range(xn.size) if i != j], axis=0)
                      for j in range(xn.size)], axis=1)  # (members, nodes)
    node_size = np.abs(b["f_nodes"]).max(axis=2)[b["key"]]
    f, _ = expected(b)
    want = (miss[b["key"]] + 1e-7 * (np.abs(basis) * node_size).sum(axis=1)) / np.abs(f).max(axis=1)
    assert np.all(done[b["member"]] == 1)
    np.testing.assert_allclose(est[b["member"]], want, rtol=1e-9)


def test_interpolated_fill_is_bitwise_across_threads():
    """A front-door fill interpolated in rho: rows and bounds bit for bit on any thread count."""
    rho = np.linspace(0.05, 8.0, 3000)
    z, zp = np.full(rho.size, 0.25), np.full(rho.size, -0.4)
    fills = [_fill.fill(1.0, 3 - 0.5j, rho, z, zp, tol=1e-8, n_threads=t) for t in THREADS]
    assert fills[0].interpolated is not None and fills[0].interpolated.members.size > 1000
    for f in fills[1:]:
        assert f.rows.tobytes() == fills[0].rows.tobytes()
        assert f.row_bounds.tobytes() == fills[0].row_bounds.tobytes()


def interpolate_refusals():
    b = band(keys=2, members=40)
    keys = 2
    good = dict(k_p=b["k_p"], x_nodes=b["x_nodes"], weights=_interpolate._weights(b["x_nodes"].size - 1),
                f_nodes=b["f_nodes"], dz=b["dz"], node_size=np.ones((keys, b["x_nodes"].size)), node_estimate=0.0,
                miss=np.ones(keys), x=b["x"], rho=b["rho"],
                column=b["column"], member=b["member"], key=b["key"], scale=unit_scale(1.0), limit=1.0, floor=False,
                rounding_level=ROUNDING_LEVEL, out=np.zeros((b["rows"], 6), complex),
                done=np.zeros(b["rows"], np.uint8), estimate=np.zeros(b["rows"]), n_threads=1)
    bad_member = b["member"].copy()
    bad_member[3] = b["rows"]
    repeated = b["member"].copy()
    repeated[5] = repeated[4]
    backwards = b["column"].copy()
    backwards[[0, -1]] = backwards[[-1, 0]]
    frozen = good["out"].copy()
    frozen.flags.writeable = False
    return good, [
        ({"member": bad_member}, ValueError, r"member\[3\] = 120 is outside \[0, 120\)"),
        ({"key": np.full(b["key"].size, 2)}, ValueError, r"key\[0\] = 2 is outside \[0, 2\)"),
        ({"column": backwards}, ValueError, "column must be nondecreasing"),
        ({"member": repeated}, ValueError, "member must be increasing"),
        ({"key": b["key"][:-1]}, ValueError, "key must have len"),
        ({"f_nodes": b["f_nodes"][:, :-1]}, ValueError, "f_nodes must have shape"),
        ({"dz": b["dz"][:1]}, ValueError, "dz must have len"),
        ({"node_size": np.ones(keys)}, ValueError, r"node_size must have shape \(len\(f_nodes\)"),
        ({"node_estimate": -1.0}, ValueError, "node_estimate must be >= 0"),
        ({"weights": np.ones(3)}, ValueError, "weights must have"),
        ({"out": np.zeros((b["rows"], 6))}, TypeError, "out must be a complex128 array"),
        ({"out": frozen}, ValueError, "out must be writable"),
        ({"out": np.zeros((b["rows"], 12), complex)[:, ::2]}, ValueError, "out must be C-contiguous"),
        ({"done": np.zeros(b["rows"], bool)}, TypeError, "done must be a uint8 array"),
        ({"estimate": np.zeros(b["rows"] - 1)}, ValueError, "estimate must have len"),
        ({"k_p": 0.0}, ValueError, "k_p must be finite and > 0"),
        ({"x_nodes": np.zeros(0), "weights": np.zeros(0)}, ValueError, "x_nodes must hold"),
    ]


GOOD, REFUSALS = interpolate_refusals()


@pytest.mark.parametrize("change, error, message", REFUSALS, ids=[m for _, _, m in REFUSALS])
def test_interpolate_rows_refusals_write_nothing(change, error, message):
    args = {**GOOD, **change}
    out = args["out"] if "out" in change else GOOD["out"].copy()
    args["out"] = out
    before = out.copy()
    with pytest.raises(error, match=message):
        nia.near_interface_interpolate_rows(**args)
    assert np.array_equal(out, before)


SRC = RNG.normal(size=(50, 6)) + 1j * RNG.normal(size=(50, 6))
PERM = RNG.permutation(50)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("case", ["gather", "scatter", "both", "identity", "reals", "3-d rows", "large gather"])
def test_copy_rows_is_numpys_indexing(case, threads):
    src, dst = SRC, np.zeros((50, 6), complex)
    want = dst.copy()
    src_index = dst_index = None
    if case == "gather":
        src_index = RNG.integers(0, 50, 50)
        want = src[src_index]
    elif case == "scatter":
        dst_index = PERM
        want[PERM] = src
    elif case == "both":
        src_index, dst_index = RNG.integers(0, 50, 20), PERM[:20]
        want[dst_index] = src[src_index]
    elif case == "identity":
        want = src.copy()
    elif case == "reals":
        src, dst = SRC.real[:, 0].copy(), np.zeros(30)
        src_index = RNG.integers(0, 50, 30)
        want = src[src_index]
    elif case == "3-d rows":
        src, dst = SRC.reshape(50, 2, 3), np.zeros((70, 2, 3), complex)
        src_index = RNG.integers(0, 50, 70)
        want = src[src_index]
    else:  # over many blocks of rows
        src, dst = RNG.normal(size=(100_000, 2)), np.zeros((120_000, 2))
        src_index = RNG.integers(0, 100_000, 120_000)
        want = src[src_index]
    nia.near_interface_copy_rows(src, src_index, dst, dst_index, threads)
    assert dst.tobytes() == want.tobytes()


def copy_refusals():
    frozen = np.zeros((50, 6), complex)
    frozen.flags.writeable = False
    return [
        ((SRC, np.array([0, 50]), np.zeros((2, 6), complex), None), ValueError, r"src_index\[1\] = 50 is outside"),
        ((SRC, None, np.zeros((50, 6), complex), np.r_[0:49, -1]), ValueError, r"dst_index\[49\] = -1 is outside"),
        ((SRC, None, np.zeros((50, 6), complex), np.r_[0:49, 3]), ValueError, r"dst_index\[49\] = 3 repeats a row"),
        ((SRC, None, np.zeros((50, 6)), None), TypeError, "src and dst must have one dtype"),
        ((SRC, None, np.zeros((50, 5), complex), None), ValueError, "one row shape"),
        ((SRC, None, np.zeros((40, 6), complex), None), ValueError, "dst must have len"),
        ((SRC, np.arange(3), np.zeros((40, 6), complex), None), ValueError, "src_index must have len"),
        ((SRC, None, frozen, None), ValueError, "dst must be writable"),
        ((SRC, None, np.zeros((50, 12), complex)[:, ::2], None), ValueError, "dst must be C-contiguous"),
        ((SRC, np.zeros((2, 2), np.int64), np.zeros((2, 6), complex), None), ValueError, "src_index must be 1-d"),
    ]


@pytest.mark.parametrize("args, error, message", copy_refusals(), ids=[m for _, _, m in copy_refusals()])
def test_copy_rows_refusals_write_nothing(args, error, message):
    before = args[2].copy()
    with pytest.raises(error, match=message):
        nia.near_interface_copy_rows(*args, 2)
    assert np.array_equal(args[2], before)


ORDER_CASES = {
    "ties": RNG.integers(0, 5, 200_000).astype(np.float64),
    "signed zeros and nan": np.array([0.0, np.nan, -0.0, 1.0, np.nan, -np.inf, 0.0, np.inf, -0.0]),
    "sorted": np.arange(100_000, dtype=np.float64),
    "sorted but the last": np.r_[np.arange(100_000.0), -1.0],
    "random": RNG.normal(size=300_001),
    "int keys": RNG.integers(-(2**62), 2**62, 250_000),
    "int ties": RNG.integers(0, 3, 99_999),
    # few runs: blocks in order, each descending (heights of a grid), with and without ties
    "descending blocks": (np.arange(500)[:, None] * 1000 + np.arange(200, 0, -1)[None, :]).ravel(),
    "descending with ties": np.repeat(np.arange(3000.0, 0.0, -1.0), 3),
    "interleaved runs": np.concatenate([np.arange(50_000.0), np.arange(50_000.0) + 0.5, np.arange(10.0)]),
    "runs and nan": np.concatenate([np.arange(40_000.0)[::-1], [np.nan, 0.0, -0.0, np.nan], np.arange(40_000.0)]),
    "empty": np.zeros(0),
    "one": np.ones(1),
}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name", ORDER_CASES)
def test_stable_order_is_numpys_stable_argsort(name, threads):
    values = ORDER_CASES[name]
    assert np.array_equal(nia.near_interface_stable_order(values, threads), np.argsort(values, kind="stable"))


def test_stable_order_refuses_other_dtypes():
    with pytest.raises(TypeError, match="values must be a float64 or int64 array, got dtype float32"):
        nia.near_interface_stable_order(np.zeros(3, np.float32), 1)
    with pytest.raises(ValueError, match="values must be 1-d"):
        nia.near_interface_stable_order(np.zeros((2, 2)), 1)


def python_walk(levels, reach):
    starts, i = [], 0
    while i < levels.size:
        starts.append(i)
        i = int(np.searchsorted(levels, reach[i], side="right"))
    return starts


@pytest.mark.parametrize("gap", [0.0, 1e-9, 0.3, 2.5, 100.0])
def test_merge_starts_is_the_walk(gap):
    levels = np.cumsum(RNG.uniform(0.01, 1.0, 500))
    reach = levels + gap * RNG.uniform(0.5, 1.0, 500)
    assert nia.near_interface_merge_starts(levels, reach).tolist() == python_walk(levels, reach)


@pytest.mark.parametrize("levels, reach, message", [
    ([0.0, 1.0, 1.0], [0.0, 1.0, 1.0], r"levels must be increasing: levels\[2\] <= levels\[1\]"),
    ([0.0, np.nan], [0.0, 1.0], r"levels\[1\] = nan is not finite"),
    ([0.0, 1.0], [0.0, 0.5], r"reach\[1\] = 0.5 is below levels\[1\] = 1"),
    ([0.0, 1.0], [0.0], "reach must have len"),
])
def test_merge_starts_refusals(levels, reach, message):
    with pytest.raises(ValueError, match=message):
        nia.near_interface_merge_starts(np.array(levels), np.array(reach))
