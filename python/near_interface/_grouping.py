"""Pairs to columns: repeated triples computed once, and distances that differ only by
rounding merged into one column."""
from __future__ import annotations

import functools
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _near_interface_accel as nia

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

    @functools.cached_property
    def extents(self) -> tuple[Reals, Reals, Reals, Reals]:
        """Each column's least and largest z - zp, highest z and deepest zp, worked out once
        (a caller that knows them from the columns' structure may store them first)."""
        return extents_of(self.offsets, self.z, self.zp)

    def column_range(self, a: int, b: int) -> Columns:
        """Columns a .. b - 1 as columns of their own (their members renumbered from 0; no
        input rows map to them)."""
        lo, hi = int(self.offsets[a]), int(self.offsets[b])
        part = Columns(rho=self.rho[a:b], offsets=self.offsets[a:b + 1] - lo, z=self.z[lo:hi], zp=self.zp[lo:hi],
                       row_to_member=np.zeros(0, dtype=np.int64))
        part.__dict__["extents"] = tuple(e[a:b] for e in self.extents)
        return part

    @property
    def dz_min(self) -> Reals:
        """Each column's least z - zp (its closest member's)."""
        return self.extents[0]


def extents_of(offsets: Indices, z: Reals, zp: Reals) -> tuple[Reals, Reals, Reals, Reals]:
    """Each column's (members offsets[c] .. offsets[c+1] - 1, none empty) least and largest
    z - zp, highest z and deepest zp."""
    if offsets.size < 2:
        return np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0)
    starts = offsets[:-1]
    dz = z - zp
    return (np.minimum.reduceat(dz, starts), np.maximum.reduceat(dz, starts), np.maximum.reduceat(z, starts),
            np.minimum.reduceat(zp, starts))


def distinct(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The distinct values of a 1-d array, increasing (equal ones, -0.0 and 0.0, once): what
    np.unique gives, without its masked-array test, whose import of numpy.ma costs a process's
    first fill 30-40 ms."""
    ordered = np.sort(values)
    keep = np.ones(ordered.size, dtype=bool)
    keep[1:] = ordered[1:] != ordered[:-1]
    return ordered[keep]


def merge_gap(rho: Reals, tol: float, k_max: float) -> Reals:
    """Largest distance gap that may join a column whose first distance is rho."""
    fraction = np.maximum(MERGE_FRACTION * tol / (1.0 + k_max * rho), ROUNDING_GAP)
    return np.asarray(fraction * rho, dtype=np.float64)


def merge_distances(rho: Reals, tol: float, k_max: float, threads: int = 0) -> tuple[Reals, Indices]:
    """The columns' distances (increasing) and the column of each rho: sorted distances start a
    new column once they are more than merge_gap past the column's first (smallest) distance,
    which every member of the column then takes (sorted on `threads` threads, as the module
    takes them)."""
    d = Distances.of(rho, threads)
    return d.merged(d.starts(tol, k_max))


@dataclass(frozen=True)
class Distances:
    """Distances sorted once, to be merged into columns at any (tol, k_max)."""

    # how many distances, and the input's order of the sorted ones (None: they came sorted)
    n: int
    order: Indices | None
    # where each distinct distance starts in the sorted distances, and its value
    first: Indices
    levels: Reals

    @classmethod
    def of(cls, rho: Reals, threads: int = 0) -> Distances:
        n = rho.size
        if not n:
            return cls(0, None, np.empty(0, dtype=np.int64), np.zeros(0))
        # distances already in order (a fill laid out distance by distance) need no sort
        order = None if np.all(rho[1:] >= rho[:-1]) else nia.near_interface_stable_order(rho, threads)
        sorted_rho = rho if order is None else rho[order]
        # Equal distances share their column: the walk runs over the distinct ones.
        first = np.flatnonzero(np.concatenate(([True], sorted_rho[1:] != sorted_rho[:-1])))
        return cls(n, order, first, sorted_rho[first])

    def starts(self, tol: float, k_max: float) -> Indices:
        """The distinct distances that start a column."""
        # Every distance within the first one's gap joins its column (no chaining): the column
        # that starts at distinct distance i takes the distances up to levels[i] plus its gap.
        levels = self.levels
        starts: Indices = nia.near_interface_merge_starts(levels, levels + merge_gap(levels, tol, k_max))
        return starts

    def merged(self, starts: Indices) -> tuple[Reals, Indices]:
        """The columns' distances and each distance's column (in the input's order), for
        columns that start at the distinct distances `starts`."""
        n = self.n
        if not n:
            return np.zeros(0), np.empty(0, dtype=np.int64)
        starts_here = np.zeros(self.levels.size, dtype=np.int64)
        starts_here[starts] = 1
        column: Indices = np.repeat(np.cumsum(starts_here) - 1, np.diff(np.append(self.first, n)))
        if self.order is not None:  # back to the input's order
            by_input = np.empty(n, dtype=np.int64)
            by_input[self.order] = column
            column = by_input
        return np.ascontiguousarray(self.levels[starts]), column


def group_columns(rho: Reals, z: Reals, zp: Reals, tol: float, k_max: float, threads: int = 0) -> Columns:
    """Columns of unique (rho, z, zp) members, the distances merged by merge_distances."""
    column_rho, column = merge_distances(rho, tol, k_max, threads)
    return columns_of(column_rho, column, z, zp, threads)


def columns_of(column_rho: Reals, column: Indices, z: Reals, zp: Reals, threads: int = 0) -> Columns:
    """Columns of the unique (column, z, zp) triples, given each pair's column (every column
    holding at least one pair)."""
    n = column.size

    # Unique (column, z, zp) triples; z and zp compare by value (-0.0 == 0.0).
    by_key, fresh = sorted_triples(column_rho.size, column, z, zp, threads)
    member_of_sorted = np.cumsum(fresh) - 1
    row_to_member = np.empty(n, dtype=np.int64)
    row_to_member[by_key] = member_of_sorted
    first = by_key[fresh]
    counts = np.bincount(column[first], minlength=column_rho.size)
    offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    return Columns(rho=np.ascontiguousarray(column_rho, dtype=np.float64), offsets=offsets,
                   z=z[first], zp=zp[first], row_to_member=row_to_member)


def _levels(values: Reals) -> tuple[Reals, Callable[[], Indices]]:
    """The distinct values and a function giving each value's rank among them. Where the values
    come in runs of equal ones (a wire's heights repeated for every point of another), only
    the first of each run is sorted and searched; where they repeat one period over and over
    (the other wire's heights, tiled), only the first period."""
    changes = values[1:] != values[:-1]
    if 4 * np.count_nonzero(changes) >= values.size:
        period = _period(values)
        if period:
            levels = distinct(values[:period])
            ranks = np.searchsorted(levels, values[:period])
            return levels, lambda: np.tile(ranks, -(-values.size // period))[:values.size]
        levels = distinct(values)
        return levels, lambda: np.searchsorted(levels, values)
    starts = np.concatenate(([0], np.flatnonzero(changes) + 1))
    firsts = values[starts]
    levels = distinct(firsts)
    return levels, lambda: np.repeat(np.searchsorted(levels, firsts), np.diff(np.append(starts, values.size)))


def _period(values: Reals) -> int:
    """The least p <= n/4 with values[i + p] == values[i] for every i (NaN-free values), or 0."""
    n = values.size
    if n < 8:
        return 0
    again = np.flatnonzero(values[1:n // 4 + 1] == values[0]) + 1
    for p in again[:4].tolist():  # a period starts where the first value comes again
        if np.array_equal(values[p:], values[:n - p]):
            return int(p)
    return 0


def sorted_triples(n_columns: int, column: Indices, z: Reals, zp: Reals,
                   threads: int = 0) -> tuple[Indices, npt.NDArray[np.bool_]]:
    """The order of np.lexsort((zp, z, column)), and where in it a new triple starts. One
    stable sort of an integer key (the column and each height's rank among the distinct
    heights) where that key fits in 63 bits, else the lexsort."""
    n = column.size
    fresh = np.ones(n, dtype=bool)
    (z_set, z_rank), (zp_set, zp_rank) = _levels(z), _levels(zp)
    if n_columns * z_set.size * zp_set.size < 2**62:
        key = column * z_set.size  # built in place: each temporary of n costs its page faults
        key += z_rank()
        key *= zp_set.size
        key += zp_rank()
        by_key = nia.near_interface_stable_order(key, threads)
        sorted_key = key[by_key]
        fresh[1:] = sorted_key[1:] != sorted_key[:-1]
    else:
        by_key = np.lexsort((zp, z, column))
        c, zz, zzp = column[by_key], z[by_key], zp[by_key]
        fresh[1:] = (c[1:] != c[:-1]) | (zz[1:] != zz[:-1]) | (zzp[1:] != zzp[:-1])
    return by_key.astype(np.int64, copy=False), fresh
