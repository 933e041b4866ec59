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

from collections.abc import Callable
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

from ._column_grids import Grids, runs
from ._grouping import Columns, Distances, columns_of, distinct, merge_distances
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


def distances(a: Reals, b: Reals) -> Reals:
    """hypot(dx, dy) of every pair of horizontal positions a (n, 2) and b (m, 2), a-major, flat.
    Positions on one line along an axis (a wire along x) differ in one coordinate only, and
    hypot(d, 0) is |d| exactly: no hypot there."""
    dx = a[:, None, 0] - b[None, :, 0]
    if a[:, 1].min() == a[:, 1].max() == b[:, 1].min() == b[:, 1].max():
        return np.abs(dx).reshape(-1)
    dy = a[:, None, 1] - b[None, :, 1]
    if a[:, 0].min() == a[:, 0].max() == b[:, 0].min() == b[:, 0].max():
        return np.abs(dy).reshape(-1)
    return np.hypot(dx, dy).reshape(-1)


def group_distances(air: Levels, ground: Levels) -> Reals:
    """The distance of every group pair, air group-major."""
    return distances(air.xy, ground.xy)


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


# ---- pairs looked up, not sorted ---------------------------------------------------------
#
# An air-air pair is the cross pair (rho, z + zp, 0) and a ground-ground pair (rho, 0, z + zp),
# so a same-side block's members are the distinct (column, z + zp); a cross block's are the
# distinct (column, z, zp). Either way a pair's heights are one of few: the sums of the sets'
# distinct heights, or their products. The distances come from the sets' distinct horizontal
# positions, and a pair's member is a table look-up of (its column, its heights' key), so no
# pair is sorted. The columns and members are those group_columns makes of the same pairs.

# The look-up table of (column, heights) may hold this many entries per pair before the
# pairs are grouped by sorting them instead (scattered heights, where few of them repeat).
DENSE_KEYS = 4


@dataclass(frozen=True)
class SearchedDistances(Distances):
    """Distances whose columns are found by searching each distance among the columns' first
    ones: one sort of the values, none of their order (the same columns as Distances.of)."""

    rho: Reals = field(default_factory=lambda: np.zeros(0))

    @classmethod
    def of(cls, rho: Reals, threads: int = 0) -> SearchedDistances:
        # only the distinct values are kept (merged searches for the rest, so `first` is unused)
        return cls(rho.size, None, np.empty(0, dtype=np.int64), distinct(rho), rho)

    def merged(self, starts: Indices) -> tuple[Reals, Indices]:
        column_rho = np.ascontiguousarray(self.levels[starts])
        column: Indices = np.searchsorted(column_rho, self.rho, side="right") - 1
        return column_rho, column.astype(np.int64, copy=False)


def _ranked(values: Reals) -> tuple[Reals, Indices]:
    """The distinct values, increasing, and each value's rank among them."""
    levels = distinct(values)
    return levels, np.searchsorted(levels, values)


AIR, GROUND, CROSS, CROSS_SWAPPED = "air", "ground", "cross", "cross swapped"


@dataclass(frozen=True)
class Keyed:
    """The pairs of every obs point with every src point in one block: AIR or GROUND (both
    sets on that side), CROSS (obs in the air, src in the ground) or CROSS_SWAPPED."""

    block: str
    shape: tuple[int, int]
    # the distinct horizontal positions' pairs: their distances (flat, obs-major), and each
    # point's position (None: every point has a position of its own, in order)
    distances: Reals
    obs_at: Indices | None
    src_at: Indices | None
    n_src_positions: int
    # the engine's heights of each key, in increasing (z, zp) order, and each pair's key
    # (None: one key)
    z_of_key: Reals
    zp_of_key: Reals
    key: Indices | None
    # the points' heights (for the sorting fallback)
    obs_h: Reals
    src_h: Reals

    def engine_heights(self) -> tuple[Reals, Reals]:
        """Each pair's engine heights, flat (obs-major)."""
        o, s = self.obs_h[:, None], self.src_h[None, :]
        zeros = np.zeros(self.shape)
        z, zp = {AIR: (o + s, zeros), GROUND: (zeros, o + s), CROSS: (o + zeros, s + zeros),
                 CROSS_SWAPPED: (s + zeros, o + zeros)}[self.block]
        return z.reshape(-1), zp.reshape(-1)


def _positions(xy: Reals) -> tuple[Reals, Indices | None]:
    """The distinct horizontal positions of points, and each point's (None where they are all
    distinct: the points themselves, in order)."""
    order = np.lexsort((xy[:, 1], xy[:, 0]))
    x, y = xy[order, 0], xy[order, 1]
    new = np.ones(order.size, dtype=bool)
    new[1:] = (x[1:] != x[:-1]) | (y[1:] != y[:-1])
    if new.all():
        return xy, None
    at = np.empty(order.size, dtype=np.int64)
    at[order] = np.cumsum(new) - 1
    return np.stack((x[new], y[new]), axis=1), at


def keyed(obs: Reals, src: Reals, block: str) -> Keyed:
    """The structure of the pairs of obs (n, 3) with src (m, 3) of one block."""
    pa, obs_at = _positions(obs[:, :2])
    pb, src_at = _positions(src[:, :2])
    rho = distances(pa, pb)
    ho, ro = _ranked(obs[:, 2])
    hs, rs = _ranked(src[:, 2])
    key = None
    if block in (AIR, GROUND):
        sums = ho[:, None] + hs[None, :]
        s = distinct(sums.reshape(-1))
        if s.size > 1:
            key = np.searchsorted(s, sums)[ro[:, None], rs[None, :]].reshape(-1)
        zeros = np.zeros(s.size)
        z_of_key, zp_of_key = (s, zeros) if block == AIR else (zeros, s)
    else:  # keys in (air height, ground height) order
        (ha, ra), (hg, rg) = ((ho, ro), (hs, rs)) if block == CROSS else ((hs, rs), (ho, ro))
        z_of_key, zp_of_key = np.repeat(ha, hg.size), np.tile(hg, ha.size)
        if z_of_key.size > 1:
            key = (ro[:, None] * hs.size + rs[None, :] if block == CROSS else
                   rs[None, :] * ho.size + ro[:, None]).reshape(-1)
    return Keyed(block=block, shape=(obs.shape[0], src.shape[0]), distances=rho, obs_at=obs_at, src_at=src_at,
                 n_src_positions=pb.shape[0], z_of_key=z_of_key, zp_of_key=zp_of_key, key=key,
                 obs_h=obs[:, 2], src_h=src[:, 2])


def keyed_columns(pairs: Keyed, column_rho: Reals, column_of: Indices) -> Columns:
    """The columns of the pairs once the positions' distances are merged (column_of: each
    position pair's column), in pair order (obs-major)."""
    n, m = pairs.shape
    if pairs.obs_at is None and pairs.src_at is None:
        column = column_of
    else:
        rows = pairs.obs_at if pairs.obs_at is not None else np.arange(n)
        cols = pairs.src_at if pairs.src_at is not None else np.arange(m)
        column = column_of.reshape(-1, pairs.n_src_positions)[rows[:, None], cols[None, :]].reshape(-1)
    n_h = pairs.z_of_key.size
    n_keys = column_rho.size * n_h
    if n_keys > DENSE_KEYS * column.size + 1024:
        return columns_of(column_rho, column, *pairs.engine_heights())
    key = column if pairs.key is None else column * n_h + pairs.key
    present = np.zeros(n_keys, dtype=bool)
    present[key] = True
    member_keys = np.flatnonzero(present)
    member_of_key = np.cumsum(present) - 1
    counts = np.bincount(member_keys // n_h, minlength=column_rho.size)
    heights = member_keys % n_h
    return Columns(rho=np.ascontiguousarray(column_rho, dtype=np.float64),
                   offsets=np.concatenate(([0], np.cumsum(counts))).astype(np.int64), z=pairs.z_of_key[heights],
                   zp=pairs.zp_of_key[heights], row_to_member=member_of_key[key].astype(np.int64, copy=False))


def joined_columns(blocks: list[tuple[Indices, Indices, int, Callable[[Reals, Indices], tuple[Columns, Any]]]],
                   column_rho: Reals, column: Indices, shape: tuple[int, int]) -> Columns:
    """The columns of a grid of several blocks (each: its obs and src points, its number of
    distances, and how its columns are built from its distances' columns), given the merged
    distances of all the blocks (`column`: each distance's column, the blocks' distances one
    after another): each block's columns on the columns it uses, their members joined and
    made unique by (column, z, zp) (a member two blocks share: one on the interface), the
    grid's pairs in (obs, src) order. The columns and members of group_columns on all the
    pairs."""
    n, m = shape
    at = 0
    member_column, member_z, member_zp, block_members = [], [], [], []
    for _, _, n_distances, build in blocks:
        mine = column[at:at + n_distances]
        at += n_distances
        used = distinct(mine)
        cols, _ = build(np.ascontiguousarray(column_rho[used]), np.searchsorted(used, mine))
        member_column.append(used[np.repeat(np.arange(cols.n_columns), np.diff(cols.offsets))])
        member_z.append(cols.z)
        member_zp.append(cols.zp)
        block_members.append(cols.row_to_member)
    joined = columns_of(column_rho, np.concatenate(member_column), np.concatenate(member_z),
                        np.concatenate(member_zp))
    row_to_member = np.empty((n, m), dtype=np.int64)
    first = 0
    for (oi, sj, _, _), members, z in zip(blocks, block_members, member_z):
        row_to_member[np.ix_(oi, sj)] = joined.row_to_member[first + members].reshape(oi.size, sj.size)
        first += z.size
    return replace(joined, row_to_member=row_to_member.reshape(-1))
