"""Pairs to columns: repeated triples computed once, and distances that differ only by
rounding merged into one column."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._types import Indices, Reals

# Relative distance change allowed, per unit of tol, when a rho joins its column:
# gap <= MERGE_FRACTION * tol / (1 + k_max * rho) * rho. A row changes with rho at most
# like e^(-jkR)/R does, |d ln I / d ln rho| <= 1 + k * rho, so a merged row moves by at most
# about tol/1000, ten times below the tol/100 the front door allows for it (the tests check
# this on the fills of the accuracy table).
MERGE_FRACTION = 1e-3
# Gaps of a few units in the last place are always merged: they are the rounding of the
# distances themselves (hypot of rotated coordinates), below any tol's resolution.
ROUNDING_GAP = 8 * np.finfo(np.float64).eps


@dataclass(frozen=True)
class Columns:
    """Unique members grouped into columns, and the map from the input rows to them.

    Column c holds members offsets[c] .. offsets[c+1] - 1, at distance rho[c]; input row i
    is member row_to_member[i]. Members are sorted by (z, zp) within a column.
    """

    rho: Reals
    offsets: Indices
    z: Reals
    zp: Reals
    row_to_member: Indices

    @property
    def n_columns(self) -> int:
        return int(self.rho.size)


def merge_gap(rho: Reals, tol: float, k_max: float) -> Reals:
    """Largest distance gap that may join a column whose first distance is rho."""
    fraction = np.maximum(MERGE_FRACTION * tol / (1.0 + k_max * rho), ROUNDING_GAP)
    return np.asarray(fraction * rho, dtype=np.float64)


def merge_distances(rho: Reals, tol: float, k_max: float) -> tuple[Reals, Indices]:
    """The columns' distances (increasing) and the column of each rho: sorted distances start a
    new column once they are more than merge_gap past the column's first (smallest) distance,
    which every member of the column then takes."""
    n = rho.size
    order = np.argsort(rho, kind="stable")
    sorted_rho = rho[order]
    column_of_sorted = np.empty(n, dtype=np.int64)
    starts: list[int] = []
    if n:
        # Every distance within the first one's gap joins its column (no chaining): the column
        # that starts at i ends before reach[i].
        reach = np.searchsorted(sorted_rho, sorted_rho + merge_gap(sorted_rho, tol, k_max), side="right").tolist()
        i = 0
        while i < n:
            starts.append(i)
            i = reach[i]
        column_of_sorted = np.repeat(np.arange(len(starts), dtype=np.int64), np.diff(starts + [n]))
    column = np.empty(n, dtype=np.int64)
    column[order] = column_of_sorted
    return np.ascontiguousarray(sorted_rho[np.asarray(starts, dtype=np.int64)]), column


def group_columns(rho: Reals, z: Reals, zp: Reals, tol: float, k_max: float) -> Columns:
    """Columns of unique (rho, z, zp) members, the distances merged by merge_distances."""
    column_rho, column = merge_distances(rho, tol, k_max)
    return columns_of(column_rho, column, z, zp)


def columns_of(column_rho: Reals, column: Indices, z: Reals, zp: Reals) -> Columns:
    """Columns of the unique (column, z, zp) triples, given each pair's column (every column
    holding at least one pair)."""
    n = column.size

    # Unique (column, z, zp) triples; z and zp compare by value (-0.0 == 0.0).
    by_key = np.lexsort((zp, z, column))
    keys = np.stack([column[by_key].astype(np.float64), z[by_key], zp[by_key]])
    fresh = np.ones(n, dtype=bool)
    if n:
        fresh[1:] = np.any(keys[:, 1:] != keys[:, :-1], axis=0)
    member_of_sorted = np.cumsum(fresh) - 1
    row_to_member = np.empty(n, dtype=np.int64)
    row_to_member[by_key] = member_of_sorted
    first = by_key[fresh]
    counts = np.bincount(column[first], minlength=column_rho.size)
    offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    return Columns(rho=np.ascontiguousarray(column_rho, dtype=np.float64), offsets=offsets,
                   z=np.ascontiguousarray(z[first]), zp=np.ascontiguousarray(zp[first]),
                   row_to_member=row_to_member)
