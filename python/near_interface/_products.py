"""Columns evaluated as products. A column whose members fill (or mostly fill) a grid of
heights, every z of a z-set against every zp of a zp-set, has column sums

    S_c(z, zp) = sum_n w_n K_c(lam_n) J0(lam_n rho) e^(g_m,n zp) e^(-g_p,n z) = (A B_c)[z, zp]

with A[z, n] = e^(-g_p,n z) and B_c[n, zp] = w_n K_c J0 e^(g_m,n zp): one complex matrix
product per component instead of one exponential per member and node. Both factors decay,
so the split loses nothing to cancellation.

The module's product entry has the columns entry's arguments with each column given as its
grid (z_offsets, z, zp_offsets, zp) and returns the rows of every (z, zp) of each column's
grid, column after column, row-major; each column's rule is the one the columns entry
builds for the grid's closest pair (smallest z, largest zp). The fill takes the members'
rows from it. Without the entry every column stays on the member loop.
"""
from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

import _near_interface_accel as nia

from ._column_grids import Grids
from ._grouping import Columns
from ._types import Call, Indices, Rows

# Name of the module's product entry.
PRODUCT_ENTRY = "near_interface_six_grid"
# Fewest heights on either side of a grid worth a product. With the module's entry a grid of
# 2 x 2 is ahead of the member loop already (1.15x; 2.1x at 16 x 16, 6.9x at 120 x 120), but a
# wire against one point is not (120 x 1: 0.98x, 1 x 20: 0.78x; benchmarks/grid_products.py).
PRODUCT_MIN_SIDE = 2
# Smallest share of its grid a column's members must fill: a product computes every point of
# the grid, so at most 1 / PRODUCT_MIN_FILL times the column's own rows.
PRODUCT_MIN_FILL = 0.5


def product_entry() -> Callable[..., Rows] | None:
    """The module's product entry, None when this build has none."""
    fn: Callable[..., Rows] | None = getattr(nia, PRODUCT_ENTRY, None)
    return fn


def product_columns(cols: Columns, grids: Grids, columns: Indices) -> Indices:
    """Those of the given columns that are evaluated as products."""
    n_z, n_zp = grids.n_z[columns], grids.n_zp[columns]
    members = np.diff(cols.offsets)[columns]
    take = (n_z >= PRODUCT_MIN_SIDE) & (n_zp >= PRODUCT_MIN_SIDE) & (members >= PRODUCT_MIN_FILL * n_z * n_zp)
    # A grid's rule is built for its closest pair, which need not be a member: on the axis,
    # a grid whose sets both reach the interface holds the pair at the origin (no distance),
    # so such a column stays on the member loop.
    z_lo = grids.z[np.minimum(grids.z_offsets[columns], grids.z.size - 1)] if grids.z.size else n_z * 0.0
    zp_hi = grids.zp[np.maximum(grids.zp_offsets[columns + 1] - 1, 0)] if grids.zp.size else n_zp * 0.0
    take &= (z_lo - zp_hi) + cols.rho[columns] > 0.0
    chosen: Indices = columns[take]
    return chosen


def product_call(fn: Callable[..., Rows], cols: Columns, grids: Grids, columns: Indices,
                 head: tuple[Any, ...], tail: tuple[Any, ...]) -> Call:
    """One call of the product entry for the given columns: fn(*head, rho, z_offsets, z,
    zp_offsets, zp, *tail); its rows are picked for the columns' members."""
    n_z, n_zp = grids.n_z[columns], grids.n_zp[columns]
    z_index = np.concatenate([np.arange(grids.z_offsets[c], grids.z_offsets[c + 1]) for c in columns])
    zp_index = np.concatenate([np.arange(grids.zp_offsets[c], grids.zp_offsets[c + 1]) for c in columns])
    members = np.concatenate([np.arange(cols.offsets[c], cols.offsets[c + 1], dtype=np.int64) for c in columns])
    counts = np.diff(cols.offsets)[columns]
    args = (*head, cols.rho[columns], np.concatenate(([0], np.cumsum(n_z))).astype(np.int64),
            grids.z[z_index], np.concatenate(([0], np.cumsum(n_zp))).astype(np.int64), grids.zp[zp_index], *tail)
    if np.all(counts == n_z * n_zp):
        return Call(fn, args, members)
    block = np.concatenate(([0], np.cumsum(n_z * n_zp)[:-1])).astype(np.int64)
    place = np.repeat(block, counts) + grids.member_z[members] * np.repeat(n_zp, counts) + grids.member_zp[members]
    return Call(fn, args, members, pick=place.astype(np.int64))
