"""Columns as grids of heights: a column whose members are every z of one set against every zp
of another (a vertical wire above a vertical electrode) is a product, which can be evaluated
as a matrix product rather than member by member. Grouping leaves each column's members unique
and sorted by (z, zp); here each column gets its z-set, its zp-set and each member's place in
them."""
from __future__ import annotations

import functools
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ._grouping import Columns
from ._types import Indices, Reals


@dataclass(frozen=True)
class Grids:
    """Each column's members as a grid of heights.

    Column c's z-set is z[z_offsets[c]:z_offsets[c+1]] and its zp-set
    zp[zp_offsets[c]:zp_offsets[c+1]], both increasing; member k of the column (global member
    index) is (z-set[member_z[k]], zp-set[member_zp[k]]), the indices counted within the
    column. A full column holds the whole product, its members in row-major order: local
    member k is z index k // n_zp, zp index k % n_zp.
    """

    z_offsets: Indices
    z: Reals
    zp_offsets: Indices
    zp: Reals
    # (member_z, member_zp) below; None where every column is its whole grid in row-major
    # order, and they follow from the sets' sizes (worked out only if asked for)
    places: tuple[Indices, Indices] | None = None

    @functools.cached_property
    def _places(self) -> tuple[Indices, Indices]:
        if self.places is not None:
            return self.places
        n_z, n_zp = self.n_z, self.n_zp
        counts = n_z * n_zp
        column = np.repeat(np.arange(counts.size, dtype=np.int64), counts)
        local = np.arange(int(counts.sum()), dtype=np.int64) - np.repeat(np.cumsum(counts) - counts, counts)
        member_z, member_zp = np.divmod(local, n_zp[column])
        return member_z, member_zp

    @property
    def member_z(self) -> Indices:
        """Each member's index in its column's z-set."""
        return self._places[0]

    @property
    def member_zp(self) -> Indices:
        """Each member's index in its column's zp-set."""
        return self._places[1]

    @property
    def n_z(self) -> Indices:
        return np.diff(self.z_offsets)

    @property
    def n_zp(self) -> Indices:
        return np.diff(self.zp_offsets)

    def fill(self, cols: Columns) -> Reals:
        """Share of each column's grid that its members fill (1.0: the whole product)."""
        size = self.n_z * self.n_zp
        return np.asarray(np.diff(cols.offsets) / np.maximum(size, 1), dtype=np.float64)

    def whole_extents(self, cols: Columns) -> tuple[Reals, Reals, Reals, Reals] | None:
        """Columns.extents from the sets where every column is its whole grid (the least
        z - zp is the lowest z less the highest zp, rounding keeps the order); else None."""
        if not cols.n_columns or not np.array_equal(np.diff(cols.offsets), self.n_z * self.n_zp):
            return None
        z_lo, z_hi = self.z[self.z_offsets[:-1]], self.z[self.z_offsets[1:] - 1]
        zp_lo, zp_hi = self.zp[self.zp_offsets[:-1]], self.zp[self.zp_offsets[1:] - 1]
        return z_lo - zp_hi, z_hi - zp_lo, z_hi, zp_lo

    def product_index(self, cols: Columns) -> Indices:
        """Each member's position in its column's product, row-major (z index * n_zp + zp index)."""
        n_zp = np.repeat(self.n_zp, np.diff(cols.offsets))
        index: Indices = self.member_z * n_zp + self.member_zp
        return index


def runs(new: npt.NDArray[np.bool_], column: Indices, n_columns: int) -> tuple[Indices, Indices]:
    """Offsets of the runs that start where `new` is set, per column, and each element's run
    index counted within its column."""
    offsets = np.concatenate(([0], np.cumsum(np.bincount(column[new], minlength=n_columns)))).astype(np.int64)
    local: Indices = (np.cumsum(new) - 1 - offsets[column]).astype(np.int64)
    return offsets, local


# Columns of at least this many members on average are first tried column by column as whole
# grids (two comparisons per member instead of a dozen passes over every member, for about
# 25 us per column: ahead from about 800 members a column).
LOOP_MIN_MEMBERS = 1024


def _whole_grids(cols: Columns) -> Grids | None:
    """The grids where every column is a whole product (its members, unique and sorted by
    (z, zp), are n_z runs of one z each, every run the same zp-set); else None."""
    z_sets, zp_sets, n_z, n_zp = [], [], [], []
    for a, b in zip(cols.offsets[:-1].tolist(), cols.offsets[1:].tolist()):
        z, zp = cols.z[a:b], cols.zp[a:b]
        width = int(np.argmax(z != z[0])) or (b - a)  # the first z-run's length
        if (b - a) % width:
            return None
        rows = (b - a) // width
        zz, zzp = z.reshape(rows, width), zp.reshape(rows, width)
        if not (np.array_equal(zz, np.broadcast_to(zz[:, :1], zz.shape))
                and np.array_equal(zzp, np.broadcast_to(zzp[:1], zzp.shape))):
            return None
        z_sets.append(zz[:, 0])
        zp_sets.append(zzp[0])
        n_z.append(rows)
        n_zp.append(width)
    return Grids(z_offsets=np.concatenate(([0], np.cumsum(n_z))).astype(np.int64), z=np.concatenate(z_sets),
                 zp_offsets=np.concatenate(([0], np.cumsum(n_zp))).astype(np.int64), zp=np.concatenate(zp_sets))


def column_grids(cols: Columns) -> Grids:
    """The grids of the columns' members (unique and sorted by (z, zp) within each column, as
    grouping leaves them). Linear in the members when every column is a whole product;
    otherwise the zp-sets take one sort."""
    n, n_columns = cols.z.size, cols.n_columns
    if n_columns and n >= LOOP_MIN_MEMBERS * n_columns:
        grids = _whole_grids(cols)
        if grids is not None:
            return grids
    counts = np.diff(cols.offsets)
    column = np.repeat(np.arange(n_columns, dtype=np.int64), counts)
    local = np.arange(n, dtype=np.int64) - cols.offsets[column]
    new_z = local == 0
    new_z[1:] |= cols.z[1:] != cols.z[:-1]
    z_offsets, member_z = runs(new_z, column, n_columns)

    # A whole product: each z-run of a column repeats the zp values of its first run (the
    # runs are increasing in zp, so none can straddle two repeats).
    run_length = np.diff(np.concatenate((np.flatnonzero(new_z), [n])))
    width = run_length[z_offsets[:-1]]
    per_member = width[column]
    whole = np.array_equal(counts, np.diff(z_offsets) * width)
    within = local % per_member if whole else local
    if whole and np.array_equal(cols.zp, cols.zp[cols.offsets[column] + within]):
        member_zp = within
        zp_offsets = np.concatenate(([0], np.cumsum(width))).astype(np.int64)
        zp = cols.zp[local < per_member]
    else:
        order = np.lexsort((cols.zp, column))
        by_column, sorted_zp = column[order], cols.zp[order]
        new_zp = np.ones(n, dtype=bool)
        new_zp[1:] = (by_column[1:] != by_column[:-1]) | (sorted_zp[1:] != sorted_zp[:-1])
        zp_offsets, local_zp = runs(new_zp, by_column, n_columns)
        member_zp = np.empty(n, dtype=np.int64)
        member_zp[order] = local_zp
        zp = sorted_zp[new_zp]
    return Grids(z_offsets=z_offsets, z=np.ascontiguousarray(cols.z[new_z]), zp_offsets=zp_offsets,
                 zp=np.ascontiguousarray(zp), places=(member_z, member_zp))
