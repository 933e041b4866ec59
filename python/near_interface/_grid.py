"""All pairs of two point sets: the grid split into its blocks by the points' sides, each
block's columns grouped from the points (_grid_grouping), the blocks' columns joined, and
the fill handed them (as grids of heights where the grid is one block across the
interface)."""
from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass, replace
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import _blocks, _checks, _domain, _errors, _executors, _progress, _sweep
from ._fill import fill_columns
from ._column_grids import Grids
from ._grid_grouping import (AIR, CROSS, CROSS_SWAPPED, GROUND, SearchedDistances, group_distances,
                             group_grid_merged, joined_columns, keyed, keyed_columns, levels_of)
from ._grouping import Columns
from ._memory import check_pairs_fit
from ._types import Indices, Reals, Rows, Sweep


def _as_points3(name: str, values: Any) -> Reals:
    arr = _checks._as_reals(name, values)
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise ValueError(f"{name} must have shape (N, 3), one (x, y, z) point per row, got shape {arr.shape}")
    bad = ~np.isfinite(arr)
    if bad.any():
        i, j = np.unravel_index(int(np.argmax(bad)), arr.shape)
        raise ValueError(f"{name}[{i}, {j}] = {float(arr[i, j])!r} is not finite")
    return arr


def _refuse_coincident(obs: Reals, src: Reals) -> None:
    """ValueError naming the first pair of the same point on the interface (rho = z = zp = 0)."""
    i_on, j_on = np.flatnonzero(obs[:, 2] == 0), np.flatnonzero(src[:, 2] == 0)
    if i_on.size == 0 or j_on.size == 0:
        return
    same = (obs[i_on, None, 0] == src[None, j_on, 0]) & (obs[i_on, None, 1] == src[None, j_on, 1])
    if same.any():
        a, b = np.unravel_index(int(np.argmax(same)), same.shape)
        i, j = int(i_on[a]), int(j_on[b])
        raise ValueError(f"obs[{i}] and src[{j}] are the same point on the interface (rho = z = zp = 0), where "
                         f"the integrals are singular")


def _check_domain(kp: float, km: complex, obs: Reals, src: Reals) -> None:
    """The domain checks of six_integrals on every pair, named [i, j]. The pairs are spread out
    only when bounds from the point sets (their bounding boxes for rho, their heights) leave a
    pair in doubt: every height the engine sees (z, zp, or a same-side pair's |z + zp|) is at
    most |z| + |zp|, and the points' distance across the interface, like a same-side pair's
    image distance, at least that."""
    _domain.check_ground(kp, km)
    k_max = max(abs(km), kp)
    with np.errstate(over="ignore"):  # spans past the float range are inf: far
        span = np.maximum(obs[:, :2].max(axis=0) - src[:, :2].min(axis=0), src[:, :2].max(axis=0) - obs[:, :2].min(axis=0))
        far = k_max * float(np.hypot(span[0], span[1])) > _domain.KMAX_RHO_MAX
    h_obs, h_src = np.abs(obs[:, 2]), np.abs(src[:, 2])
    high = kp * (float(h_obs.max()) + float(h_src.max())) > _domain.HEIGHT_MAX
    close = kp * (float(h_obs.min()) + float(h_src.min())) < _domain.SEPARATION_MIN
    if not (far or high or close):
        return
    m = src.shape[0]
    with np.errstate(over="ignore"):
        rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1]).reshape(-1)
    z, zp = np.repeat(obs[:, 2], m), np.tile(src[:, 2], obs.shape[0])

    def name(arg: str, i: int) -> str:
        """rho, z or zp of pair i as the engine sees it, named by the caller's points: across the
        interface z is the air point's height and zp the ground point's."""
        oi, sj = i // m, i % m
        if arg == "rho":
            return f"rho (from obs[{oi}] to src[{sj}])"
        if z[i] * zp[i] < 0:
            obs_is = (arg == "z") == (z[i] > 0)
            return f"{arg} (the height of {'obs' if obs_is else 'src'}[{oi if obs_is else sj}])"
        return f"{arg} (of obs[{oi}] and src[{sj}], both on one side)"

    _blocks.check_pairs(kp, km, rho, z, zp, index=_pair_index(m), name=name)


def _pair_index(m: int) -> Callable[[int], str]:
    """The pair at flat index i of an (N, M) grid of pairs, as its caller passed it."""
    return lambda i: f"obs[{i // m}] and src[{i % m}]"


# A cross block is looked up pair by pair (not grouped by levels) where its level groups pair up
# into more than this share of its pairs: most points have a position of their own.
KEYED_SHARE = 4


@dataclass(frozen=True)
class _Block:
    """One block of the grid: the obs and src points it pairs, the distances its pairs are
    grouped by (of the sets' positions or groups), and its columns once those are merged
    (from the columns' distances and each distance's column), its pairs obs-major."""

    obs: Indices
    src: Indices
    distances: Reals
    build: Callable[[Reals, Indices], tuple[Columns, Grids | None]]
    searched: bool  # whose distances are merged as SearchedDistances (else as Distances)


def _upper(h: Reals) -> npt.NDArray[np.bool_]:
    """Which points of a set count as in the air: those above the interface, and those on it
    unless every point of the set is on or below it (a set on one side stays whole: the rods
    of a buried grid that reach up to the interface are ground points)."""
    if bool((h < 0).any()) and not bool((h > 0).any()):
        return np.zeros(h.shape, dtype=bool)
    return np.asarray(h >= 0)


def _split(o: Reals, s: Reals) -> list[_Block]:
    """The grid split by the points' sides (_upper): air obs x air src and ground x ground,
    grouped as same-side pairs (their image heights and distances), and the two cross blocks,
    grouped from the points' levels."""
    up_o, up_s = _upper(o[:, 2]), _upper(s[:, 2])
    out = []
    for obs_up, src_up in ((True, True), (False, False), (True, False), (False, True)):
        oi = np.flatnonzero(up_o == obs_up).astype(np.int64)
        sj = np.flatnonzero(up_s == src_up).astype(np.int64)
        if oi.size and sj.size:
            out.append(_block(o[oi], s[sj], oi, sj, obs_up, src_up))
    return out


def _block(o: Reals, s: Reals, oi: Indices, sj: Indices, obs_up: bool, src_up: bool) -> _Block:
    """A block's grouping: a same-side block's pairs looked up from the sets' positions and
    heights; a cross block's from the points' levels (groups of points at one position, whose
    columns are products of heights), or looked up as well where few points share a position
    (horizontal wires), the level pairs then being nearly the pairs themselves."""
    air, ground = (o, s) if obs_up else (s, o)
    air_levels, ground_levels = levels_of(air[:, :2], air[:, 2]), levels_of(ground[:, :2], ground[:, 2])
    group_pairs = air_levels.xy.shape[0] * ground_levels.xy.shape[0]
    if obs_up == src_up or KEYED_SHARE * group_pairs > o.shape[0] * s.shape[0]:
        pairs = keyed(o, s, (AIR if obs_up else GROUND) if obs_up == src_up else CROSS if obs_up else CROSS_SWAPPED)
        return _Block(oi, sj, pairs.distances,
                      lambda column_rho, column: (keyed_columns(pairs, column_rho, column), None), True)

    def grouped(column_rho: Reals, column_of_gp: Indices) -> tuple[Columns, Grids | None]:
        cols, member, grids = group_grid_merged(air_levels, ground_levels, column_rho, column_of_gp)
        if not obs_up:
            cols = replace(cols, row_to_member=np.ascontiguousarray(member.T).reshape(-1))
        return cols, grids

    return _Block(oi, sj, group_distances(air_levels, ground_levels), grouped, False)


def _merges(blocks: list[_Block], n: int, m: int) -> _sweep.Merges[tuple[Columns, Grids | None]]:
    """The grid's columns at any merge: a grid of one block is that block's; a grid of several
    is made of its blocks' (on the distances of all of them, merged as one), members two blocks
    share made one (those of a point on the interface), so they are the columns of one call on
    all the grid's pairs."""
    if len(blocks) == 1:
        b = blocks[0]
        return _sweep.Merges(SearchedDistances.of(b.distances) if b.searched else b.distances, b.build)
    parts = [(b.obs, b.src, b.distances.size, b.build) for b in blocks]
    return _sweep.Merges(SearchedDistances.of(np.concatenate([b.distances for b in blocks])),
                         lambda column_rho, column: (joined_columns(parts, column_rho, column, (n, m)), None))


@overload
def six_integrals_grid(k_p: float, k_m: complex, obs: npt.ArrayLike, src: npt.ArrayLike, *, tol: float = ...,
                       n_threads: int = ..., return_error: Literal[False] = ..., progress: bool = ...,
                       client: Any | None = ..., timeout: float | None = ...,
                       norm: str = ...) -> Rows: ...


@overload
def six_integrals_grid(k_p: float, k_m: complex, obs: npt.ArrayLike, src: npt.ArrayLike, *, tol: float = ...,
                       n_threads: int = ..., return_error: Literal[True], progress: bool = ...,
                       client: Any | None = ..., timeout: float | None = ...,
                       norm: str = ...) -> tuple[Rows, float]: ...


@overload
def six_integrals_grid(k_p: Sweep, k_m: Sweep, obs: npt.ArrayLike, src: npt.ArrayLike, *, tol: float = ...,
                       n_threads: int = ..., return_error: Literal[False] = ..., progress: bool = ...,
                       client: Any | None = ..., timeout: float | None = ...,
                       norm: str = ...) -> Rows: ...


@overload
def six_integrals_grid(k_p: Sweep, k_m: Sweep, obs: npt.ArrayLike, src: npt.ArrayLike, *, tol: float = ...,
                       n_threads: int = ..., return_error: Literal[True], progress: bool = ...,
                       client: Any | None = ..., timeout: float | None = ...,
                       norm: str = ...) -> tuple[Rows, Reals]: ...


def six_integrals_grid(k_p: float | Sweep, k_m: complex | Sweep, obs: npt.ArrayLike, src: npt.ArrayLike, *,
                       tol: float = 1e-8, n_threads: int = 0, return_error: bool = False, progress: bool = False,
                       client: Any | None = None,
                       timeout: float | None = None, norm: str = "row") -> Rows | tuple[Rows, float] | tuple[Rows, Reals]:
    """The six interface integrals of every observation point with every source point.

    Each pair gets the six of its block, as `six_integrals` with the observation point's
    height as z and the source's as zp (`pair_blocks(obs[:, None, 2], src[None, :, 2])`
    tells each pair's block). The pairs are grouped from the points themselves (see Notes),
    never one by one.

    Parameters
    ----------
    k_p : float, or 1-d array of F floats
        Real wavenumber (rad per unit length) of the upper medium, > 0.
    k_m : complex, or 1-d array of F complex
        Wavenumber of the lower medium in the e^(+jwt) convention: Re k_m > 0, Im k_m <= 0.
        k_p and k_m as 1-d arrays of F values ask for a sweep, as for `six_integrals`.
    obs : array_like of float, shape (N, 3)
        Observation points (x, y, z), in the unit of 1/k, on either side of the interface.
    src : array_like of float, shape (M, 3)
        Source points (x, y, z), on either side. A point at z = 0 takes the side of the
        other point of its pair.
    tol, n_threads, return_error, progress, client, timeout, norm
        As for `six_integrals`.

    Returns
    -------
    rows : ndarray of complex128, shape (N, M, 6)
        rows[i, j] holds I_0 .. I_5 of the pair (obs[i], src[j]); a sweep gives (F, N, M, 6),
        rows[f] at k_p[f], k_m[f].
    estimate : float, or ndarray of shape (F,) for a sweep
        Only with return_error=True: the bound on the worst row error (<= tol).

    Raises
    ------
    TypeError
        An argument of the wrong type (the message names it).
    ValueError
        A value outside its domain; a pair of the same point on the interface; a pair
        outside the domain the accuracy was measured on (as for `six_integrals`), named by
        its points obs[i] and src[j] (for a cross pair z being its air point's height and zp
        its ground point's).
    MemoryError
        N x M pairs too many for the memory the process may use, before anything of that
        size is allocated.
    ImportError, WorkerSetupError, TimeoutError
        As for `six_integrals`.

    Notes
    -----
    The rows are those of `six_integrals` on the same pairs, bit for bit: the same columns
    and members, built from the point sets instead of from the N x M pairs. The grid is split
    by the points' sides into up to four blocks (air obs x air src, ground x ground and the
    two across; a point on the interface goes with the rest of its set where that is all on
    one side, else with the air points), each grouped on its own path; the distances of all
    blocks are merged as one, so a grid of several blocks shares its columns as one call does.

    Pairs across the interface are grouped from the points' horizontal positions and heights:
    points at one horizontal position (a vertical wire's segments) against another such group
    form one grid of heights at one distance, which goes whole to the product evaluation where
    the module has one. Pairs on one side depend on (rho, z + zp) alone: their members are
    looked up from the distinct distances of the sets' positions and the distinct sums of the
    sets' heights (a horizontal wire against itself: one image height), without sorting the
    pairs; so are cross pairs of points that nearly all have positions of their own
    (horizontal wires), by their two heights.

    Examples
    --------
    >>> import numpy as np
    >>> import near_interface as ni
    >>> k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)
    >>> wire = np.column_stack([np.zeros(4), np.zeros(4), [1.0, 2.0, 3.0, 4.0]])  # in the air
    >>> rod = np.column_stack([np.full(3, 2.0), np.zeros(3), [-0.5, -1.0, -1.5]])  # in the ground
    >>> ni.six_integrals_grid(k_p, k_m, wire, rod, tol=1e-6).shape
    (4, 3, 6)
    """
    threads = _checks.check_threads(n_threads)
    deadline = _executors.Deadline.start(_checks.check_cluster(client, timeout))
    waves = _sweep.wavenumbers(k_p, k_m)
    t = _checks.check_tol(tol)
    norm = _errors.check_norm(norm)
    o, s = _as_points3("obs", obs), _as_points3("src", src)
    n, m = o.shape[0], s.shape[0]
    what = f"six_integrals_grid of obs ({n} points) x src ({m} points)"
    check_pairs_fit(n * m, what)
    waves.check_fit(n * m, what)
    _refuse_coincident(o, s)
    if n == 0 or m == 0:
        _sweep.check_domains(waves, lambda kp, km: None)
        if client is not None:  # the workers are checked for every fill, whatever its size
            _executors.check_workers(client, deadline)
        empty = (np.zeros((n, m, 6), dtype=np.complex128), 0.0)
        return _sweep.result(waves, (n, m, 6), [empty] * len(waves.values), return_error)
    _sweep.check_domains(waves, lambda kp, km: _check_domain(kp, km, o, s))
    merges = _merges(_split(o, s), n, m)

    index = _pair_index(m)

    def pair(k: int) -> tuple[float, float, float]:
        a, b = o[k // m], s[k % m]
        return float(np.hypot(a[0] - b[0], a[1] - b[1])), float(a[2]), float(b[2])

    def one(kp: float, km: complex) -> tuple[Rows, float]:
        with _progress.progress_bar(progress):  # from the grouping on
            _progress.stage("grouping")
            _progress.expect(n * m)
            cols, grids = merges.at(t, max(abs(km), kp))
            _progress.advance(n * m)
            done = fill_columns(kp, km, cols, t, threads, progress=progress, client=client, deadline=deadline,
                                grids=grids, index=index, norm=norm, pair=pair)
        return done.rows.reshape(n, m, 6), done.estimate

    def each() -> Iterator[tuple[Rows, float]]:
        for f, kp, km in waves.each():
            yield waves.at(f, lambda: one(kp, km))  # noqa: B023

    return _sweep.result(waves, (n, m, 6), each(), return_error)
