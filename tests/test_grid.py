"""All pairs at once: six_integrals_grid over two point sets (either side in the air), the
columns it hands over as grids of heights, six_integrals on broadcast arrays, and the memory
check both make before anything of the pairs' size is allocated."""
from __future__ import annotations

import cmath
import importlib.util
import json
import subprocess
import sys

import numpy as np
import pytest

import near_interface as ni
from near_interface import _column_grids, _grid_grouping, _grouping, _memory, _products
from references import fine_columns_reference, numpy_grid_rows, row_relative_error, running_under_asan

K_P, K_M = 1.0, 3.6 - 1.0j
TOL = 1e-6


def column(x, y, heights):
    """Points stacked at one horizontal position: a vertical wire's segment centres."""
    h = np.asarray(heights, dtype=np.float64)
    return np.column_stack([np.full(h.size, x), np.full(h.size, y), h])


def radials(n_radials, n_points, length, depth):
    r = (np.arange(n_points) + 0.5) * (length / n_points)
    phi = 2 * np.pi * np.arange(n_radials) / n_radials
    return np.column_stack([np.outer(np.cos(phi), r).ravel(), np.outer(np.sin(phi), r).ravel(),
                            np.full(n_radials * n_points, depth)])


RNG = np.random.default_rng(11)
SCATTERED_AIR = np.column_stack([RNG.uniform(-1, 1, (30, 2)), RNG.uniform(0, 1, 30)])
SCATTERED_AIR[20:] = SCATTERED_AIR[:10]              # repeated points
SCATTERED_AIR[[3, 7], 2] = 0.0                       # on the interface
SCATTERED_GROUND = np.column_stack([RNG.uniform(-1, 1, (25, 2)), -RNG.uniform(0, 1, 25)])
SCATTERED_GROUND[[0, 5], 2] = -0.0

# (air set, ground set): the layouts a wire code fills.
LAYOUTS = {
    # a vertical wire above three vertical electrodes: every column a whole product
    "wire over electrodes": (column(0, 0, np.linspace(0.05, 2, 12)),
                             np.concatenate([column(x, 0.3, -np.linspace(0, 1, 5)) for x in (0.5, 1.0, 2.0)])),
    # long wires: columns of hundreds of members, built one by one
    "long wire over electrodes": (column(0, 0, np.linspace(0.05, 2, 40)),
                                  np.concatenate([column(x, -0.2, -np.linspace(0, 1, 25)) for x in (0.3, 2.5)])),
    # a monopole over radials: eight group pairs per distance, merged into one column
    "monopole over radials": (column(0, 0, np.linspace(0.1, 1.5, 6)), radials(8, 5, 1.2, -0.05)),
    # two wires of different segmentation over two electrodes: columns that are unions of
    # products and fill only part of their grid
    "unequal wires": (np.concatenate([column(0, 0, [0.1, 0.4, 0.9]), column(3, 0, [0.2, 0.4])]),
                      np.concatenate([column(1, 0, [-0.1, -0.5]), column(2, 0, [-0.3, -0.5, -0.8])])),
    "scattered": (SCATTERED_AIR, SCATTERED_GROUND),
    # horizontal wires at two heights over buried ones at two depths: a position per point,
    # the pairs looked up by (distance, heights)
    "horizontal wires": (np.concatenate([np.column_stack([np.linspace(-2, 2, 15), np.full(15, y), np.full(15, h)])
                                         for y, h in ((0.0, 0.3), (0.5, 0.6))]),
                         np.concatenate([np.column_stack([np.full(12, x), np.linspace(-1, 1, 12), np.full(12, d)])
                                         for x, d in ((0.2, -0.2), (-0.7, -0.5))])),
}


def flat_pairs(obs, src):
    """rho, z, zp of every (obs i, src j) pair, i-major, with the air point's height as z."""
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1])
    h_obs = np.broadcast_to(obs[:, None, 2], rho.shape)
    h_src = np.broadcast_to(src[None, :, 2], rho.shape)
    obs_in_air = bool(np.all(obs[:, 2] >= 0)) and bool(np.all(src[:, 2] <= 0))
    z, zp = (h_obs, h_src) if obs_in_air else (h_src, h_obs)
    return rho.ravel(), z.ravel(), zp.ravel()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_grid_is_six_integrals_on_every_pair_with_either_side_in_the_air(layout):
    air, ground = LAYOUTS[layout]
    want = ni.six_integrals(K_P, K_M, *flat_pairs(air, ground), tol=TOL).reshape(len(air), len(ground), 6)
    got, estimate = ni.six_integrals_grid(K_P, K_M, air, ground, tol=TOL, return_error=True)
    assert got.shape == (len(air), len(ground), 6) and got.dtype == np.complex128
    # the same columns and members as the flat fill, so bit for bit the same rows
    np.testing.assert_array_equal(got, want)
    assert 0 <= estimate <= TOL
    # observation points in the ground, sources in the air: the same pairs, transposed
    np.testing.assert_array_equal(ni.six_integrals_grid(K_P, K_M, ground, air, tol=TOL), want.transpose(1, 0, 2))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_grid_columns_are_the_flat_grouping_and_their_grids_rebuild_every_member(layout):
    air, ground = LAYOUTS[layout]
    cols, member, direct = _grid_grouping.group_grid(_grid_grouping.levels_of(air[:, :2], air[:, 2]),
                                    _grid_grouping.levels_of(ground[:, :2], ground[:, 2]), TOL, abs(K_M))
    flat = _grouping.group_columns(*flat_pairs(air, ground), TOL, abs(K_M))
    for field in ("rho", "offsets", "z", "zp", "row_to_member"):
        np.testing.assert_array_equal(getattr(cols, field), getattr(flat, field), err_msg=field)
    np.testing.assert_array_equal(member.ravel(), flat.row_to_member)

    grids = _column_grids.column_grids(cols)
    # group pairs at distinct distances: the grouping builds the grids itself
    assert (direct is None) == (layout in ("monopole over radials", "unequal wires", "horizontal wires"))
    assert (layout == "long wire over electrodes") == (
        cols.n_columns * _grid_grouping.LOOP_MIN_MEMBERS <= cols.z.size and direct is not None)
    if direct is not None:
        for field in ("z_offsets", "z", "zp_offsets", "zp", "member_z", "member_zp"):
            np.testing.assert_array_equal(getattr(direct, field), getattr(grids, field), err_msg=field)
    col = np.repeat(np.arange(cols.n_columns), np.diff(cols.offsets))
    np.testing.assert_array_equal(grids.z[grids.z_offsets[col] + grids.member_z], cols.z)
    np.testing.assert_array_equal(grids.zp[grids.zp_offsets[col] + grids.member_zp], cols.zp)
    for c in range(cols.n_columns):  # sets increasing and unique, members each in their own place
        zs, zps = (v[o[c]:o[c + 1]] for v, o in ((grids.z, grids.z_offsets), (grids.zp, grids.zp_offsets)))
        assert np.all(np.diff(zs) > 0) and np.all(np.diff(zps) > 0)
        place = grids.product_index(cols)[cols.offsets[c]:cols.offsets[c + 1]]
        assert np.unique(place).size == place.size
    fill = grids.fill(cols)
    whole = fill == 1.0
    if layout == "unequal wires":
        assert not whole.all()
    elif layout != "scattered":
        assert whole.all()
    # a whole column's members are its product in row-major order
    for c in np.flatnonzero(whole):
        np.testing.assert_array_equal(grids.product_index(cols)[cols.offsets[c]:cols.offsets[c + 1]],
                                      np.arange(cols.offsets[c + 1] - cols.offsets[c]))


@pytest.mark.skipif(importlib.util.find_spec("tqdm") is None, reason="progress=True needs tqdm")
def test_grid_in_chunks_is_bitwise_one_call():
    air, ground = LAYOUTS["monopole over radials"]
    one = ni.six_integrals_grid(K_P, K_M, ground, air, tol=TOL)
    assert ni.six_integrals_grid(K_P, K_M, ground, air, tol=TOL, progress=True).tobytes() == one.tobytes()


# ---- products ------------------------------------------------------------------------------

# (air set, ground set): grids below the product threshold, around it, a wire against one
# point, and columns that fill part of their grid.
PRODUCT_LAYOUTS = {  # (air set, ground set, any column a product)
    "2 x 2": (column(0, 0, [0.1, 1.0]), column(0.7, 0, [-0.1, -0.9]), True),
    "4 x 4": (column(0, 0, [0.1, 0.5, 1.0, 1.6]), column(0.7, 0, [-0.1, -0.4, -0.9, -1.5]), True),
    "15 x 15 at three distances": (column(0, 0, np.linspace(0.02, 1.6, 15)),
                                   np.concatenate([column(x, 0, -np.linspace(0, 0.6, 15)) for x in (0.05, 1.5, 8.0)]),
                                   True),
    "40 x 1 (a wire against a point: member loop)": (column(0, 0, np.linspace(0.02, 3.0, 40)),
                                                     column(2.0, 0, [-0.3]), False),
    "partly filled": (*LAYOUTS["unequal wires"], True),
    "partly filled, larger": (np.concatenate([column(0, 0, np.linspace(0.1, 1, 8)), column(3, 0, np.linspace(0.1, 1, 5))]),
                              np.concatenate([column(1, 0, [-0.1, -0.5, -0.7]), column(2, 0, [-0.3, -0.5, -0.8])]),
                              True),
    "monopole over radials (6 x 1 columns)": (*LAYOUTS["monopole over radials"], False),
}


MODULE_ENTRY = _products.product_entry()


@pytest.fixture(params=["numpy", "module"])
def products(request, monkeypatch):
    """The product entry: the module's own, or played by NumPy on the test kit's column rule;
    the list it returns counts the columns each call computed."""
    if request.param == "module" and MODULE_ENTRY is None:
        pytest.skip("this build of the module has no product entry")
    if request.param == "numpy":
        pytest.importorskip("_nia_testkit", reason="the NumPy play takes its column rule from the test kit")
    play = numpy_grid_rows if request.param == "numpy" else MODULE_ENTRY
    done = []

    def entry(*args):
        done.append(len(args[2]))
        return play(*args)

    monkeypatch.setattr(_products, "product_entry", lambda: entry)
    return done


@pytest.mark.parametrize("ground", [3.6 - 1.0j, cmath.sqrt(80 * (1 - 120j))], ids=["average", "sea water"])
@pytest.mark.parametrize("layout", PRODUCT_LAYOUTS)
def test_products_give_the_member_loops_rows(products, layout, ground):
    air, ground_set, uses_products = PRODUCT_LAYOUTS[layout]
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(_products, "product_entry", lambda: None)
        loop = ni.six_integrals_grid(K_P, ground, air, ground_set, tol=1e-10)
    got = ni.six_integrals_grid(K_P, ground, air, ground_set, tol=1e-10)
    assert (sum(products) > 0) == uses_products
    # the same rule per column, summed in another order
    assert row_relative_error(got.reshape(-1, 6), loop.reshape(-1, 6)).max() <= 1e-12
    # the flat call finds the same grids in its columns, the chunked fill the same calls per column
    flat = ni.six_integrals(K_P, ground, *flat_pairs(air, ground_set), tol=1e-10).reshape(got.shape)
    np.testing.assert_array_equal(flat, got)
    if importlib.util.find_spec("tqdm") is not None:
        assert ni.six_integrals_grid(K_P, ground, air, ground_set, tol=1e-10, progress=True).tobytes() == got.tobytes()


ON = column(0.0, 0.0, [0.0, 0.0])  # two points on the interface (one point twice)
# (obs, src, obs is the air set): a set all on the interface takes the side the other leaves
SIDES = [
    (ON + [1, 0, 0], column(0, 0, [-0.5, -1.0]), True),
    (ON + [1, 0, 0], column(0, 0, [0.5, 1.0]), False),
    (column(0, 0, [-0.5, 0.0]), ON + [1, 0, 0], False),
    (ON + [1, 0, 0], ON + [0, 2, 0], True),          # both on it: z = zp = 0 either way
    (column(0, 0, [0.0, 0.3]), column(1, 0, [-0.2, 0.0]), True),
]


@pytest.mark.parametrize("obs, src, obs_in_air", SIDES)
def test_points_on_the_interface_count_for_either_side(obs, src, obs_in_air):
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1])
    air, ground = (obs, src) if obs_in_air else (src, obs)
    z = np.broadcast_to((air[:, None, 2] if obs_in_air else air[None, :, 2]), rho.shape)
    zp = np.broadcast_to((ground[None, :, 2] if obs_in_air else ground[:, None, 2]), rho.shape)
    want = ni.six_integrals(K_P, K_M, rho, z, zp, tol=TOL)
    np.testing.assert_array_equal(ni.six_integrals_grid(K_P, K_M, obs, src, tol=TOL), want)


BAD_GRIDS = [
    (column(0, 0, [0.0, 0.5, -0.2, 0.3]), column(1, 0, [-1.0, 999.9]), ValueError,
     r"pair obs\[1\] and src\[1\] \(z = 0\.5, zp = 999\.9\) is outside the domain: both points are on one side"),
    (column(0, 0, [-600.0]), column(1, 0, [-500.0]), ValueError,
     r"pair obs\[0\] and src\[0\] \(z = -600\.0, zp = -500\.0\)"),
    (column(0, 0, [1.0, 0.0]), column(1, 0, [-1.0]) - [1, 0, 0] + [0, 0, 1], ValueError,
     r"obs\[1\] and src\[0\] are the same point on the interface"),
    # outside the measured domain (k_max rho <= 2e4, k_p |z| <= 1000, k_p R >= 1e-9), by obs[i] and src[j]
    (column(0, 0, [1.0, 2.0]), column(6000.0, 0, [-1.0]), ValueError, r"rho \(from obs\[0\] to src\[0\]\) = 6000\.0 is outside the domain"),
    (column(0, 0, [-1.0]), column(1, 0, [0.5, 2000.0]), ValueError, r"z \(the height of src\[1\]\) = 2000\.0 is outside the domain"),
    (column(0, 0, [0.0]), column(1e-12, 0, [-0.0]), ValueError, r"pair obs\[0\] and src\[0\] \(rho = 1e-12, z = 0\.0"),
    (np.zeros(3), column(1, 0, [-1.0]), ValueError, r"obs must have shape \(N, 3\).*got shape \(3,\)"),
    (column(0, 0, [1.0]), np.array([[0.0, np.nan, -1.0]]), ValueError, r"src\[0, 1\] = nan is not finite"),
    (column(0, 0, [1.0]), [["a", 0, 0]], TypeError, r"src must hold real numbers, got an array of dtype <U"),
]


@pytest.mark.parametrize("obs, src, exc, match", BAD_GRIDS, ids=[m[:30] for *_, m in BAD_GRIDS])
def test_bad_grids_are_refused_naming_the_point(obs, src, exc, match):
    with pytest.raises(exc, match=match):
        ni.six_integrals_grid(K_P, K_M, obs, src)


def test_empty_sets_give_empty_grids():
    assert ni.six_integrals_grid(K_P, K_M, np.zeros((0, 3)), column(0, 0, [-1.0, -2.0])).shape == (0, 2, 6)
    rows, estimate = ni.six_integrals_grid(K_P, K_M, column(0, 0, [1.0]), np.zeros((0, 3)), return_error=True)
    assert rows.shape == (1, 0, 6) and estimate == 0.0


# ---- broadcasting -------------------------------------------------------------------------

Z = np.array([0.0, 0.3, 1.2])
ZP = np.array([-0.1, -0.7, 0.0])
RHO = np.array([0.4, 1.5, 6.0])


@pytest.mark.parametrize("rho, z, zp, shape", [
    (0.5, Z, ZP, (3,)),                                   # a scalar with arrays
    (RHO[:, None], Z, -0.25, (3, 3)),                     # (n, 1) against (m,)
    (RHO[:, None, None], Z[:, None], ZP, (3, 3, 3)),
    (0.5, 0.3, -0.1, ()),                                 # all scalars: one row
    (RHO, Z, ZP, (3,)),                                   # 1-D stays (n, 6)
])
def test_broadcast_arrays_give_the_rows_of_their_broadcast_pairs(rho, z, zp, shape):
    got = ni.six_integrals(K_P, K_M, rho, z, zp, tol=TOL)
    assert got.shape == shape + (6,)
    flat = [np.broadcast_to(v, shape).ravel() for v in (rho, z, zp)]
    np.testing.assert_array_equal(got.reshape(-1, 6), ni.six_integrals(K_P, K_M, *flat, tol=TOL))


@pytest.mark.parametrize("rho, z, zp, match", [
    (np.array([[0.5, 1.0], [2.0, -1.0]]), 0.3, -0.1, r"^rho\[1, 1\] = -1\.0 is negative"),
    (RHO[:, None], [0.3, np.nan], -0.1, r"^z\[0, 1\] = nan is not finite"),
    (RHO[:, None], Z, [[np.inf], [0], [0]], r"^zp\[0, 0\] = inf is not finite"),
    (0.5, [-600.0, -0.3], [[-500.0], [-0.1]], r"^pair 0, 0 \(z = -600\.0, zp = -500\.0\) is outside the domain"),
    ([[1.0], [0.0]], [0.2, 0.0], [-0.1, 0.0], r"^pair \[1, 1\] has rho = z = zp = 0"),
    (np.array([1.0, 2.0, 9000.0])[:, None], Z, -0.1, r"^rho\[2, 0\] = 9000\.0 is outside the domain"),
    (RHO, Z[:2], ZP, r"rho, z and zp must broadcast against each other, got shapes rho \(3,\), z \(2,\), zp \(3,\)"),
])
def test_bad_values_are_named_by_their_index_in_the_broadcast_shape(rho, z, zp, match):
    with pytest.raises(ValueError, match=match):
        ni.six_integrals(K_P, K_M, rho, z, zp)


# ---- memory -------------------------------------------------------------------------------

BIG = 10**6  # 10^12 pairs: 300 TB of rows


@pytest.mark.parametrize("call", [
    lambda: ni.six_integrals_grid(K_P, K_M, column(0, 0, np.ones(BIG)), column(1, 0, -np.ones(BIG))),
    lambda: ni.six_integrals(K_P, K_M, np.ones((BIG, 1)), np.ones(BIG), -1.0),
], ids=["grid", "broadcast"])
def test_fills_too_large_for_the_machine_are_refused_before_allocating(call):
    with pytest.raises(MemoryError, match=r"1000000000000 pairs need about 153 TB.*more than the budget"):
        call()


LIMITED = r"""
import json, resource, sys
import numpy as np
import near_interface as ni
from near_interface import _memory
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
report = {"limit": _memory.memory_limit()}
n = int((0.75 * limit / _memory.PAIR_BYTES) ** 0.5) + 10  # just past the budget
obs = np.column_stack([np.zeros(n), np.zeros(n), np.linspace(0.1, 1, n)])
try:
    ni.six_integrals_grid(1.0, 3 - 1j, obs, obs * [1, 1, -1] + [1, 0, 0])
    report["outcome"] = "returned"
except MemoryError as e:
    report["outcome"] = str(e)
report["after"] = ni.six_integrals_grid(1.0, 3 - 1j, obs[:2], obs[:3] * [1, 1, -1] + [1, 0, 0]).shape
print(json.dumps(report))
"""


@pytest.mark.skipif(running_under_asan(), reason="AddressSanitizer's shadow memory does not fit an address-space limit")
def test_the_budget_follows_the_address_space_limit():
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * 4096
    limit = mapped + (1 << 30)
    run = subprocess.run([sys.executable, "-c", LIMITED, str(limit)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout)
    assert report["limit"] <= limit
    assert "more than the budget" in report["outcome"]
    assert report["after"] == [2, 3, 6]


def test_an_axis_grid_whose_corner_is_the_origin_stays_on_the_member_loop():
    # Two wires on one axis, both touching the interface: the grid of their heights holds the
    # origin pair, which is no member; the product's rule (built for the grid's closest pair)
    # cannot exist there, so the column's members run on the member loop.
    z, zp = np.array([0.0, 0.0, 0.5, 0.5, 1.0, 1.0]), np.array([-0.1, -0.3, 0.0, -0.3, 0.0, -0.1])
    got = ni.six_integrals(K_P, 4 - 1j, 0.0, z, zp, tol=1e-8)
    want = fine_columns_reference(K_P, 4 - 1j, np.zeros(z.size), z, zp)
    assert row_relative_error(got, want).max() <= 1e-8


@pytest.mark.parametrize("air, ground", [
    LAYOUTS["long wire over electrodes"],  # every column whole
    # two long wires over two electrodes: at distance 1 the union of three products, not whole
    (np.concatenate([column(0, 0, np.linspace(0.1, 1, 40)), column(2, 0, np.linspace(0.15, 1.2, 30))]),
     np.concatenate([column(1, 0, -np.linspace(0, 1, 25)), column(3, 0, -np.linspace(0.05, 0.8, 20))])),
], ids=["whole", "not whole"])
def test_large_columns_grids_column_by_column_are_the_general_ones(monkeypatch, air, ground):
    """Columns of many members are taken as whole grids column by column; where one is not
    whole, the general grouping decides. Either way the grids are the general path's."""
    cols = _grouping.group_columns(*flat_pairs(air, ground), TOL, abs(K_M))
    monkeypatch.setattr(_column_grids, "LOOP_MIN_MEMBERS", 1)
    fast = _column_grids.column_grids(cols)
    monkeypatch.setattr(_column_grids, "LOOP_MIN_MEMBERS", cols.z.size + 1)
    general = _column_grids.column_grids(cols)
    for field in ("z_offsets", "z", "zp_offsets", "zp", "member_z", "member_zp"):
        np.testing.assert_array_equal(getattr(fast, field), getattr(general, field), err_msg=field)
    # the columns' extents read off whole grids' sets are those of their members, to the bit
    whole = general.whole_extents(cols)
    if np.array_equal(np.diff(cols.offsets), general.n_z * general.n_zp):
        for name, got, want in zip(("dz_min", "dz_max", "z_max", "zp_min"), whole, _grouping.extents_of(
                cols.offsets, cols.z, cols.zp)):
            np.testing.assert_array_equal(got, want, err_msg=name)
    else:
        assert whole is None
