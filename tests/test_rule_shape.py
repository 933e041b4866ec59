"""The rule's shape on the fast columns entry and the product entry: shorter rays, a longer
first ray panel and fewer head panels around the branch points. The defaults are the
columns entry's rule, a coarser shape stays within its measured error of a fine rule with
fewer nodes, and bad values are refused by name."""

import math

import numpy as np
import pytest

import _near_interface_accel as nia
import _nia_testkit as tk
from references import row_relative_error

GROUNDS = {"dry sand": np.sqrt(3 * (1 - 0.02j)), "average": np.sqrt(15 * (1 - 0.6j))}
# (rho, z-set, zp-set) in units where k_p = 1: a wire over an electrode near the axis, one
# pair on the interface, and a far grid.
GRIDS = [(0.06, [0.02, 0.4, 1.6], [0.0, -0.2, -0.6]), (0.8, [0.0, 0.3], [0.0, -0.5]),
         (6.0, [0.05, 1.0], [-0.01, -0.7])]
LOOSE = dict(ray_decay=15.0, ray_step=1.0, branch_seeds=False)
SHAPE_KEYS = tuple(LOOSE)


def grid_args(k_m, ng, **kw):
    gx, gw = np.polynomial.legendre.leggauss(ng)
    args = dict(k_p=1.0, k_m=k_m, rho=np.array([g[0] for g in GRIDS]),
                z_offsets=np.cumsum([0] + [len(g[1]) for g in GRIDS]), z=np.concatenate([g[1] for g in GRIDS]),
                zp_offsets=np.cumsum([0] + [len(g[2]) for g in GRIDS]), zp=np.concatenate([g[2] for g in GRIDS]),
                lam_mult=1.2, p=0, detour=3.0, n_threads=1, gx=gx, gw=gw)
    return {**args, **kw}


def columns_args(grid):
    """The product call's pairs as a call of the columns entries (the closest pair first in
    each column, so it sets the rule as the grid's does)."""
    rho, off, z, zp = [], [0], [], []
    for c, r in enumerate(grid["rho"]):
        zs = grid["z"][grid["z_offsets"][c]:grid["z_offsets"][c + 1]]
        zps = grid["zp"][grid["zp_offsets"][c]:grid["zp_offsets"][c + 1]]
        rho.append(r)
        off.append(off[-1] + zs.size * zps.size)
        z.append(np.repeat(zs, zps.size))
        zp.append(np.tile(zps, zs.size))
    out = {k: v for k, v in grid.items() if k not in ("z_offsets", "zp_offsets")}
    return {**out, "rho": np.array(rho), "offsets": np.array(off), "z": np.concatenate(z), "zp": np.concatenate(zp)}


def entries(shape, ng=6, k_m=GROUNDS["average"]):
    """Rows of the product entry and of the fast columns entry on the same pairs."""
    grid = grid_args(k_m, ng, **shape)
    return (nia.near_interface_six_grid(**grid), nia.near_interface_six_columns_fast(**columns_args(grid)))


def test_default_shape_is_the_columns_rule():
    # omitted and explicit defaults are one rule, bit for bit, on both entries
    for omitted, explicit in zip(entries({}), entries(dict(ray_decay=60.0, ray_step=0.25, branch_seeds=True))):
        assert omitted.tobytes() == explicit.tobytes()
    # and the rows are the columns entry's (its rule, the fast Hankel value)
    grid = grid_args(GROUNDS["average"], 6)
    want = nia.near_interface_six_columns(**columns_args(grid))
    for got in entries({}):
        assert row_relative_error(got, want).max() <= 1e-13


# (shape, nodes of the 0.06 column at ng = 6 on average ground instead of 192, worst row error
# allowed against a fine rule, ng = 6, p = 0, on dry sand and average ground; measured 8.6e-6 for
# the default, 1.4e-5 for the loosest). In sea water the head without the multiples of k_p is far
# worse (4e-2 against 1.5e-3 here): the error model measures where each shape can be used.
COARSER = [
    (dict(ray_decay=15.0), 168, 3e-5),
    (dict(ray_step=1.0), 192, 3e-5),
    (dict(branch_seeds=False), 156, 3e-5),
    (LOOSE, 132, 5e-5),
]


@pytest.mark.parametrize("shape, nodes, allowed", COARSER, ids=[str(c[0]) for c in COARSER])
@pytest.mark.parametrize("ground", ["dry sand", "average"])
def test_coarser_shape_within_its_error(shape, nodes, allowed, ground):
    k_m = GROUNDS[ground]
    fine = nia.near_interface_six_columns(**columns_args(grid_args(k_m, 16, p=3)))
    for got in entries(shape, k_m=k_m):
        assert row_relative_error(got, fine).max() <= allowed
    if ground == "average":
        count = tk.column_node_count(0.06, 1.0, k_m, 0.02, 1.2, 0, 3.0, 6, 1e18, **shape)
        assert (count["status"], count["nodes"]) == ("ok", nodes)


BAD = [
    (dict(ray_decay=0.0), "ray_decay must be > 0 and <= 700"),
    (dict(ray_decay=math.nan), "ray_decay must be > 0 and <= 700"),
    (dict(ray_decay=math.inf), "ray_decay must be > 0 and <= 700"),
    (dict(ray_decay=701.0), "ray_decay must be > 0 and <= 700"),
    (dict(ray_step=-0.25), "ray_step must be > 0 and <= 64"),
    (dict(ray_step=math.nan), "ray_step must be > 0 and <= 64"),
    (dict(ray_step=65.0), "ray_step must be > 0 and <= 64"),
]


@pytest.mark.parametrize("shape, message", BAD, ids=[str(b[0]) for b in BAD])
def test_bad_shape_refused(shape, message):
    grid = grid_args(GROUNDS["average"], 6, **shape)
    for entry, args in ((nia.near_interface_six_grid, grid),
                        (nia.near_interface_six_columns_fast, columns_args(grid))):
        with pytest.raises(ValueError, match=f"^{message}$"):
            entry(**args)
    with pytest.raises(TypeError):
        nia.near_interface_six_grid(**grid_args(GROUNDS["average"], 6, branch_seeds="no"))
