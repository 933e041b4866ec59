"""near_interface_six_grid: columns given as grids of heights, evaluated as matrix products.
Against the member loop on the same pairs and the adaptive path, independence from threads
and from how grids are split into calls, the member-loop fallback, argument checks, the
scratch budget, and NumPy's BLAS thread count after a call."""

import ctypes
import glob
import os

import numpy as np
import pytest

import _near_interface_accel as nia
import _nia_testkit as tk
from references import row_relative_error

GX, GW = np.polynomial.legendre.leggauss(12)
LAM_MULT, P, DETOUR = 1.5, 1, 3.0
GROUNDS = {"average": np.sqrt(15 * (1 - 0.6j)), "dry": np.sqrt(4 * (1 - 0.45j)), "sea water": np.sqrt(81 * (1 - 158j))}


def grid_args(columns, **kw):
    """[(rho, z-set, zp-set), ...] -> the entry's arguments (k_p = 1)."""
    rho = np.array([float(r) for r, _, _ in columns])
    z = np.concatenate([np.asarray(zs, float) for _, zs, _ in columns] + [np.zeros(0)])
    zp = np.concatenate([np.asarray(zps, float) for _, _, zps in columns] + [np.zeros(0)])
    z_off = np.cumsum([0] + [len(zs) for _, zs, _ in columns])
    zp_off = np.cumsum([0] + [len(zps) for _, _, zps in columns])
    args = dict(k_p=1.0, k_m=GROUNDS["average"], rho=rho, z_offsets=z_off, z=z, zp_offsets=zp_off, zp=zp,
                lam_mult=LAM_MULT, p=P, detour=DETOUR, n_threads=1, gx=GX, gw=GW)
    return {**args, **kw}


def six_grid(**args):
    return nia.near_interface_six_grid(**args)


def member_loop_rows(args):
    """The columns entry on every pair of each grid, row-major: the member loop on the rule of
    the grid's closest pair (listed first in its column, so it sets the column's dz_min)."""
    rho, off, z, zp, zo, zpo = [], [0], [], [], args["z_offsets"], args["zp_offsets"]
    for c, r in enumerate(args["rho"]):
        zs, zps = args["z"][zo[c]:zo[c + 1]], args["zp"][zpo[c]:zpo[c + 1]]
        rho.append(r)
        off.append(off[-1] + zs.size * zps.size)
        z.append(np.repeat(zs, zps.size))
        zp.append(np.tile(zps, zs.size))
    return nia.near_interface_six_columns(args["k_p"], args["k_m"], np.array(rho), np.array(off),
                                          np.concatenate(z + [np.zeros(0)]), np.concatenate(zp + [np.zeros(0)]),
                                          args["lam_mult"], args["p"], args["detour"], 1, args["gx"], args["gw"])


def vertical(n, top):
    return np.linspace(0.0, top, n) if n > 1 else np.array([top])


# (rho, n_z, n_zp, top of the z-set, depth of the zp-set): shapes around the break-even, a
# grid wider than one block of 32 heights, one row or one column, a pair on the interface,
# rho = 0 and large k*rho.
SHAPES = {
    "1 x 1": (0.7, 1, 1, 0.4, 0.3),
    "3 x 3": (0.7, 3, 3, 1.0, 0.9),
    "4 x 4": (2.0, 4, 4, 1.6, 1.5),
    "16 x 16": (2.0, 16, 16, 1.6, 0.6),
    "33 x 5 (two blocks)": (1.0, 33, 5, 3.0, 0.5),
    "40 x 1": (2.0, 40, 1, 3.0, 0.3),
    "1 x 40": (2.0, 1, 40, 0.3, 3.0),
    "on the interface": (0.5, 6, 6, 1.0, 1.0),
    "rho = 0": (0.0, 5, 5, 1.0, 1.0),
    "k rho = 120": (120.0, 8, 8, 1.0, 0.5),
}


@pytest.mark.parametrize("ground", GROUNDS)
@pytest.mark.parametrize("shape", SHAPES)
def test_grid_against_member_loop(shape, ground):
    rho, nz, nzp, top, depth = SHAPES[shape]
    zs = vertical(nz, top) + (0.0 if shape in ("on the interface", "1 x 1") else 0.05)
    zps = -vertical(nzp, depth)
    args = grid_args([(rho, zs, zps)], k_m=GROUNDS[ground])
    got = six_grid(**args)
    want = member_loop_rows(args)
    assert got.shape == want.shape == (nz * nzp, 6)
    # the same rule (its rays' Hankel values within 1e-15 of AMOS's), summed in another order:
    # measured 8e-15 at 120 x 120
    assert row_relative_error(got, want).max() <= 1e-13


def test_grid_against_adaptive_path():
    # a 5 x 4 grid at three distances against the adaptive path at rtol 1e-11; the rule at ng 16,
    # p 3 is within 1e-10 of it here (measured 2e-12)
    cols = [(r, np.array([0.02, 0.3, 0.9, 1.7, 2.5]), -np.array([0.0, 0.1, 0.6, 1.2])) for r in (0.1, 1.5, 9.0)]
    gx, gw = np.polynomial.legendre.leggauss(16)
    args = grid_args(cols, p=3, gx=gx, gw=gw)
    got = six_grid(**args)
    rho = np.concatenate([np.full(20, r) for r, _, _ in cols])
    z = np.concatenate([np.repeat(zs, 4) for _, zs, _ in cols])
    zp = np.concatenate([np.tile(zps, 5) for _, _, zps in cols])
    want = nia.near_interface_six_batch(1.0, args["k_m"], rho, z, zp, 1e-11, 40.0, 40, 0.1, gx, gw)
    assert row_relative_error(got, want).max() <= 1e-10


MIXED = [(0.3, vertical(70, 2.0) + 0.01, -vertical(9, 1.0)),  # three blocks of heights
         (1.0, [], [-0.1, -0.2]),                             # no rows
         (2.0, [0.1, 0.5], -vertical(12, 1.0)),
         (7.0, vertical(33, 1.0), [-0.05]),
         (0.0, [0.4], [])]


def test_rows_do_not_depend_on_threads_or_on_the_split_into_calls():
    args = grid_args(MIXED)
    one = six_grid(**args)
    assert one.shape[0] == 70 * 9 + 2 * 12 + 33
    for threads in (2, 0):
        assert six_grid(**{**args, "n_threads": threads}).tobytes() == one.tobytes()
    # each grid in a call of its own, as a chunked fill makes them
    parts = [six_grid(**grid_args([col], n_threads=2)) for col in MIXED]
    assert np.concatenate(parts).tobytes() == one.tobytes()


def test_member_loop_fallback_gives_the_same_rows():
    # the path taken where NumPy's OpenBLAS is not found
    args = grid_args(MIXED)
    products = six_grid(**args)
    loop = tk.six_grid_run(**args, budget_bytes=tk.default_scratch_budget(), products=False)
    assert row_relative_error(loop, products).max() <= 1e-13


def numpy_openblas():
    libs = glob.glob(os.path.join(os.path.dirname(np.__file__) + ".libs", "libscipy_openblas64_*"))
    return ctypes.CDLL(libs[0]) if libs else None


def test_blas_thread_count_restored_after_a_call():
    lib = numpy_openblas()
    if lib is None:
        pytest.skip("NumPy's BLAS is not scipy-openblas here")
    before = lib.scipy_openblas_get_num_threads64_()
    try:
        lib.scipy_openblas_set_num_threads64_(2)
        six_grid(**grid_args(MIXED, n_threads=2))
        assert lib.scipy_openblas_get_num_threads64_() == 2
    finally:
        lib.scipy_openblas_set_num_threads64_(before)


BAD = [
    (dict(rho=np.zeros((1, 1))), ValueError, "rho, z_offsets, z, zp_offsets and zp must be 1-D"),
    (dict(z_offsets=[0, 1]), ValueError, "z_offsets and zp_offsets must have len(rho) + 1 entries"),
    (dict(z_offsets=[0, 1, 3]), ValueError, "z_offsets must span 0 .. len(z)"),
    (dict(zp_offsets=[0, 1, 3]), ValueError, "zp_offsets must span 0 .. len(zp)"),
    (dict(z_offsets=[0, 3, 1, 2], rho=[1.0, 1.0, 1.0], zp_offsets=[0, 1, 1, 2]), ValueError,
     "z_offsets must be non-decreasing"),
    (dict(z_offsets=[0, 0.5, 2]), ValueError, "offsets must be integers"),
    (dict(gx=GX[:3]), ValueError, "bad Gauss rule"),
    (dict(p=21), ValueError, "column p out of range"),
    (dict(z=[0.1, -0.1]), ValueError, "need z >= 0 >= zp"),
    (dict(zp=[-0.1, np.nan]), ValueError, "need z >= 0 >= zp"),
    (dict(rho=[-1.0, 1.0]), ValueError, "need R > 0"),
    (dict(z=[0.0, 0.0], zp=[0.0, -0.1], rho=[0.0, 1.0]), ValueError, "need R > 0"),
    (dict(lam_mult=0.5), ValueError, "lam_mult must be finite and > 1"),
]


@pytest.mark.parametrize("change, error, message", BAD, ids=[b[2] for b in BAD])
def test_argument_checks(change, error, message):
    args = {**grid_args([(0.5, [0.1], [-0.1]), (1.0, [0.2], [-0.2])]), **change}
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        six_grid(**args)


def test_empty_sets_are_never_examined():
    # a column with no z (or no zp) has no rows; its rho and its other set's heights are not read
    args = grid_args([(-1.0, [], [1.0]), (0.5, [0.2], [-0.1]), (np.nan, [1.0], [])])
    assert six_grid(**args).shape == (1, 6)


def grid_need(args):
    """Bytes the plan counts for the one grid of args, read from its refusal."""
    with pytest.raises(MemoryError) as e:
        tk.six_grid_run(**args, budget_bytes=1.0, products=True)
    return float(str(e.value).split("needs about ")[1].split(" bytes")[0])


def test_budget_refusal():
    args = grid_args([(2.0, vertical(120, 1.5), -vertical(120, 0.6))])
    need = grid_need(args)
    with pytest.raises(MemoryError, match=r"^grid 0 \(120 x 120 heights, about \d+ quadrature nodes\) needs about"):
        tk.six_grid_run(**args, budget_bytes=0.9 * need, products=True)
    assert tk.six_grid_run(**args, budget_bytes=1.1 * need, products=True).shape == (120 * 120, 6)
    # two grids that fit alone but not together when two threads hold one each
    cols = [(2.0, [0.1, 0.2], -vertical(60, 0.6)), (2.0, [0.3, 0.4], -vertical(60, 0.6))]
    budget = 1.5 * grid_need(grid_args(cols[:1]))
    if tk.columns_split([1.0, 1.0], [0, 1, 2], [0.1, 0.1], 2)[0] == 2:  # a build with threads
        with pytest.raises(MemoryError, match="^grids need about"):
            tk.six_grid_run(**grid_args(cols, n_threads=2), budget_bytes=budget, products=True)
    assert tk.six_grid_run(**grid_args(cols, n_threads=1), budget_bytes=budget, products=True).shape == (240, 6)
