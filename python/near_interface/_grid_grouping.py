"""All pairs of two point sets grouped into columns from the points' horizontal positions and
heights, without sorting the N x M pairs.

Points that share a horizontal position (the segments of a vertical wire) form a group; a
group's distinct heights are its levels. Two groups, one in the air and one in the ground,
are one distance apart, so their pairs are the product of the air group's levels (z) and the
ground group's levels (zp), at one rho. A column whose distance holds one such group pair is
that product, in (z, zp) order; where several group pairs fall in one column (symmetric
layouts: radials at the same distance) its members are their union, made unique. The
columns and members are those group_columns makes of the same pairs.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._column_grids import Grids, runs
from ._grouping import Columns, columns_of, merge_distances
from ._types import Indices, Reals


@dataclass(frozen=True)
class Levels:
    """Points grouped by horizontal position, and each group's distinct heights."""

    xy: Reals         # (G, 2): the groups' positions
    offsets: Indices  # group g's levels are h[offsets[g]:offsets[g+1]], increasing
    h: Reals
    group: Indices    # each point's group
    level: Indices    # each point's level, counted within its group


def levels_of(xy: Reals, h: Reals) -> Levels:
    """The groups and levels of points at horizontal positions xy (n, 2) and heights h (n)."""
    n = h.size
    order = np.lexsort((h, xy[:, 1], xy[:, 0]))
    x, y, hh = xy[order, 0], xy[order, 1], h[order]
    new_group = np.ones(n, dtype=bool)
    new_group[1:] = (x[1:] != x[:-1]) | (y[1:] != y[:-1])
    new_level = new_group.copy()
    new_level[1:] |= hh[1:] != hh[:-1]
    group_sorted = np.cumsum(new_group) - 1
    offsets, level_sorted = runs(new_level, group_sorted, int(np.count_nonzero(new_group)))
    group = np.empty(n, dtype=np.int64)
    level = np.empty(n, dtype=np.int64)
    group[order], level[order] = group_sorted, level_sorted
    return Levels(xy=np.stack((x[new_group], y[new_group]), axis=1), offsets=offsets,
                  h=np.ascontiguousarray(hh[new_level]), group=group, level=level)


def _ragged(starts: Indices, lengths: Indices) -> Indices:
    """The concatenated ranges starts[i] .. starts[i] + lengths[i] - 1."""
    total = int(lengths.sum())
    before = np.concatenate(([0], np.cumsum(lengths)[:-1])).astype(np.int64)
    index: Indices = np.repeat(starts - before, lengths) + np.arange(total, dtype=np.int64)
    return index


# Columns of at least this many members on average are built one by one (two NumPy calls per
# column instead of a dozen passes over every member).
LOOP_MIN_MEMBERS = 64


def _big_products(air: Levels, ground: Levels, column_rho: Reals,
                  column_of_gp: Indices) -> tuple[Columns, Indices, Grids]:
    """group_grid where every column holds one group pair: each column is its group pair's
    product, built column by column."""
    n_a, n_b = np.diff(air.offsets), np.diff(ground.offsets)
    g_b = n_b.size
    gp_of_column = np.empty(column_rho.size, dtype=np.int64)
    gp_of_column[column_of_gp] = np.arange(column_of_gp.size, dtype=np.int64)
    ga, gb = np.divmod(gp_of_column, g_b)
    na, nb = n_a[ga], n_b[gb]
    offsets = np.concatenate(([0], np.cumsum(na * nb))).astype(np.int64)
    n_members = int(offsets[-1])
    z, zp = np.empty(n_members), np.empty(n_members)
    for c in range(column_rho.size):
        at = slice(int(offsets[c]), int(offsets[c + 1]))
        i, j = int(na[c]), int(nb[c])
        z[at] = np.repeat(air.h[air.offsets[ga[c]]:air.offsets[ga[c] + 1]], j)
        zp[at] = np.tile(ground.h[ground.offsets[gb[c]]:ground.offsets[gb[c] + 1]], i)
    # every column is its whole grid, row-major: the members' places follow from the sets
    grids = Grids(z_offsets=np.concatenate(([0], np.cumsum(na))).astype(np.int64),
                  z=air.h[_ragged(air.offsets[ga], na)],
                  zp_offsets=np.concatenate(([0], np.cumsum(nb))).astype(np.int64),
                  zp=ground.h[_ragged(ground.offsets[gb], nb)])
    member = offsets[column_of_gp][air.group[:, None] * g_b + ground.group[None, :]]
    member += air.level[:, None] * n_b[ground.group][None, :]
    member += ground.level[None, :]
    cols = Columns(rho=column_rho, offsets=offsets, z=z, zp=zp, row_to_member=member.reshape(-1))
    return cols, member, grids


def group_grid(air: Levels, ground: Levels, tol: float,
               k_max: float) -> tuple[Columns, Indices, Grids | None]:
    """Columns of the pairs of every air point with every ground point, the member of each
    pair as an (n_air, n_ground) array, and the columns' grids when every column holds one
    group pair (None otherwise: column_grids finds them). Distances are merged as
    group_columns merges them, here over the group pairs."""
    return group_grid_merged(air, ground, *merge_distances(group_distances(air, ground), tol, k_max))


def group_distances(air: Levels, ground: Levels) -> Reals:
    """The distance of every group pair, air group-major."""
    rho_gp = np.hypot(air.xy[:, None, 0] - ground.xy[None, :, 0], air.xy[:, None, 1] - ground.xy[None, :, 1])
    return rho_gp.reshape(-1)


def group_grid_merged(air: Levels, ground: Levels, column_rho: Reals,
                      column_of_gp: Indices) -> tuple[Columns, Indices, Grids | None]:
    """group_grid once the group pairs' distances are merged: the columns' distances and each
    group pair's column."""
    n_a, n_b = np.diff(air.offsets), np.diff(ground.offsets)
    g_b = n_b.size
    n_columns = column_rho.size
    gps_in_column = np.bincount(column_of_gp, minlength=n_columns)

    if n_columns * LOOP_MIN_MEMBERS <= int(np.sum(np.outer(n_a, n_b))) and not np.any(gps_in_column > 1):
        return _big_products(air, ground, column_rho, column_of_gp)

    # Entries: the level pairs of each group pair, row-major (air level a, ground level b).
    size_gp = np.outer(n_a, n_b).reshape(-1)
    entry_start = np.concatenate(([0], np.cumsum(size_gp))).astype(np.int64)
    gp = np.repeat(np.arange(size_gp.size, dtype=np.int64), size_gp)
    k = np.arange(gp.size, dtype=np.int64) - entry_start[gp]
    ga, gb = np.divmod(gp, g_b)
    a, b = np.divmod(k, n_b[gb])
    z = air.h[air.offsets[ga] + a]
    zp = ground.h[ground.offsets[gb] + b]
    del ga, gb
    column = column_of_gp[gp]
    del gp

    # A column of one group pair is its product, already unique and in (z, zp) order; the
    # group pairs sharing a column are merged into unique members.
    shared = gps_in_column[column] > 1
    any_shared = bool(shared.any())
    counts = np.bincount(column_of_gp, weights=np.where(gps_in_column[column_of_gp] == 1, size_gp, 0),
                         minlength=n_columns).astype(np.int64)
    if any_shared:
        shared_columns = np.flatnonzero(gps_in_column > 1)
        renumber = np.full(n_columns, -1, dtype=np.int64)
        renumber[shared_columns] = np.arange(shared_columns.size, dtype=np.int64)
        sub_column = renumber[column[shared]]
        sub = columns_of(column_rho[shared_columns], sub_column, z[shared], zp[shared])
        counts[shared_columns] = np.diff(sub.offsets)
    offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    if any_shared:
        alone = ~shared
        member_of_entry = np.empty(k.size, dtype=np.int64)
        member_of_entry[alone] = offsets[column[alone]] + k[alone]
        member_of_entry[shared] = offsets[shared_columns][sub_column] + sub.row_to_member - sub.offsets[sub_column]
        del alone
    else:
        member_of_entry = offsets[column] + k
    del k, column, shared
    n_members = int(offsets[-1])
    members_z = np.empty(n_members, dtype=np.float64)
    members_zp = np.empty_like(members_z)
    members_z[member_of_entry], members_zp[member_of_entry] = z, zp
    del z, zp

    grids = None
    if not any_shared:
        # Each column's grid is its group pair's levels, the members' places the entries'.
        gp_of_column = np.empty(n_columns, dtype=np.int64)
        gp_of_column[column_of_gp] = np.arange(column_of_gp.size, dtype=np.int64)
        ga_c, gb_c = np.divmod(gp_of_column, g_b)
        member_z = np.empty(n_members, dtype=np.int64)
        member_zp = np.empty(n_members, dtype=np.int64)
        member_z[member_of_entry], member_zp[member_of_entry] = a, b
        grids = Grids(z_offsets=np.concatenate(([0], np.cumsum(n_a[ga_c]))).astype(np.int64),
                      z=air.h[_ragged(air.offsets[ga_c], n_a[ga_c])],
                      zp_offsets=np.concatenate(([0], np.cumsum(n_b[gb_c]))).astype(np.int64),
                      zp=ground.h[_ragged(ground.offsets[gb_c], n_b[gb_c])],
                      places=(member_z, member_zp))
    del a, b

    pair_entry = entry_start[air.group[:, None] * g_b + ground.group[None, :]]
    pair_entry += air.level[:, None] * n_b[ground.group][None, :]
    pair_entry += ground.level[None, :]
    member = member_of_entry[pair_entry]
    cols = Columns(rho=column_rho, offsets=offsets, z=members_z, zp=members_zp, row_to_member=member.reshape(-1))
    return cols, member, grids
