"""All pairs of two point sets: which set is in the air, the pairs' columns grouped from the
points (_grid_grouping), and the fill handed the columns as grids of heights."""
from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import replace
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import _checks, _domain, _errors, _executors, _progress, _sweep
from ._fill import fill_columns, fills
from ._column_grids import Grids
from ._grid_grouping import group_distances, group_grid_merged, levels_of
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


def _side(h: Reals) -> int | None:
    """+1 when the points of a set are on or above the interface with one above it, -1 when on
    or below it with one below, 0 when all are on it, None when the set has points on both sides."""
    above, below = bool((h > 0).any()), bool((h < 0).any())
    if above and below:
        return None
    return 1 if above else -1 if below else 0


def air_is_obs(obs_z: Reals, src_z: Reals) -> bool | None:
    """Whether obs is the set in the air and src the one in the ground (False: the reverse), from
    the points' heights; None when some pairs are on one side of the interface (either set on both
    sides, or both sets on the same side), whose pairs are then filled one by one."""
    so, ss = _side(obs_z), _side(src_z)
    if so is None or ss is None or (so != 0 and so == ss):
        return None
    # A set all on the interface takes the side the other set leaves; both on it: z = zp = 0
    # for every pair either way.
    return so > 0 or ss < 0 or (so == 0 and ss == 0)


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


def _check_domain(kp: float, km: complex, obs: Reals, src: Reals, obs_in_air: bool) -> None:
    """The domain checks of six_integrals on every pair, named [i, j] (z the pair's air height,
    zp its ground height). The pairs are spread out only when bounds from the point sets (the
    sets' bounding boxes for rho, their heights) leave a pair in doubt."""
    _domain.check_ground(kp, km)
    k_max = max(abs(km), kp)
    with np.errstate(over="ignore"):  # spans past the float range are inf: far
        span = np.maximum(obs[:, :2].max(axis=0) - src[:, :2].min(axis=0), src[:, :2].max(axis=0) - obs[:, :2].min(axis=0))
        far = k_max * float(np.hypot(span[0], span[1])) > _domain.KMAX_RHO_MAX
    high = kp * max(float(np.abs(obs[:, 2]).max()), float(np.abs(src[:, 2]).max())) > _domain.HEIGHT_MAX
    close = kp * max(float(np.abs(obs[:, 2]).min()), float(np.abs(src[:, 2]).min())) < _domain.SEPARATION_MIN
    if not (far or high or close):
        return
    m = src.shape[0]
    with np.errstate(over="ignore"):
        rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1]).reshape(-1)
    h_obs, h_src = np.repeat(obs[:, 2], m), np.tile(src[:, 2], obs.shape[0])
    z, zp = (h_obs, h_src) if obs_in_air else (h_src, h_obs)
    air, ground = ("obs", "src") if obs_in_air else ("src", "obs")

    def name(arg: str, i: int) -> str:
        if arg == "rho":
            return f"rho (from obs[{i // m}] to src[{i % m}])"
        whose = air if arg == "z" else ground
        return f"{arg} (the height of {whose}[{i // m if whose == 'obs' else i % m}])"

    _domain.check_pairs(kp, km, rho, z, zp, _pair_index(m), name)


def _pair_index(m: int) -> Callable[[int], str]:
    """The pair at flat index i of an (N, M) grid of pairs, as its caller passed it."""
    return lambda i: f"obs[{i // m}] and src[{i % m}]"


@overload
def six_integrals_grid(k_p: float, k_m: complex, obs: npt.ArrayLike, src: npt.ArrayLike, *, tol: float = ...,
                       n_threads: int = ..., return_error: Literal[False] = ..., progress: bool = ...,
                       client: Any | None = ..., timeout: float | None = ..., norm: str = ...) -> Rows: ...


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
    tells each pair's block). Where one set is all in the air and the other all in the
    ground, the pairs are grouped from the points themselves (see Notes); otherwise (points
    on both sides within a set, or both sets on one side) the pairs are filled as one
    `six_integrals` call, where same-side pairs collapse onto their (rho, z + zp).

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
    The rows are those of `six_integrals` on the same pairs, bit for bit. The pairs are
    grouped from the points themselves: points at one horizontal position (a vertical
    wire's segments) against another such group form one grid of heights at one distance,
    which goes whole to the product evaluation where the module has one.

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
    obs_in_air = air_is_obs(o[:, 2], s[:, 2])
    _refuse_coincident(o, s)
    if n == 0 or m == 0:
        _sweep.check_domains(waves, lambda kp, km: None)
        if client is not None:  # the workers are checked for every fill, whatever its size
            _executors.check_workers(client, deadline)
        empty = (np.zeros((n, m, 6), dtype=np.complex128), 0.0)
        return _sweep.result(waves, (n, m, 6), [empty] * len(waves.values), return_error)
    if obs_in_air is None:  # same-side pairs: each pair through its block's mapping
        rho = np.hypot(o[:, None, 0] - s[None, :, 0], o[:, None, 1] - s[None, :, 1])
        _, _, each_fill = fills(k_p, k_m, rho, o[:, None, 2], s[None, :, 2], tol=t, n_threads=threads,
                                progress=progress, client=client, timeout=None, deadline=deadline,
                                norm=norm)
        return _sweep.result(waves, (n, m, 6), ((d.rows, d.estimate) for d in each_fill), return_error)
    _sweep.check_domains(waves, lambda kp, km: _check_domain(kp, km, o, s, obs_in_air))
    air, ground = (o, s) if obs_in_air else (s, o)
    air_levels, ground_levels = levels_of(air[:, :2], air[:, 2]), levels_of(ground[:, :2], ground[:, 2])

    def grouped(column_rho: Reals, column_of_gp: Indices) -> tuple[Columns, Grids | None]:
        cols, member, grids = group_grid_merged(air_levels, ground_levels, column_rho, column_of_gp)
        if not obs_in_air:
            cols = replace(cols, row_to_member=np.ascontiguousarray(member.T).reshape(-1))
        return cols, grids

    merges = _sweep.Merges(group_distances(air_levels, ground_levels), grouped)

    def one(kp: float, km: complex) -> tuple[Rows, float]:
        with _progress.progress_bar(progress):  # from the grouping on
            _progress.stage("grouping")
            _progress.expect(n * m)
            cols, grids = merges.at(t, max(abs(km), kp))
            _progress.advance(n * m)
            done = fill_columns(kp, km, cols, t, threads, progress=progress, client=client, deadline=deadline,
                                grids=grids, index=_pair_index(m), norm=norm)
        return done.rows.reshape(n, m, 6), done.estimate

    def each() -> Iterator[tuple[Rows, float]]:
        for f, kp, km in waves.each():
            yield waves.at(f, lambda: one(kp, km))  # noqa: B023

    return _sweep.result(waves, (n, m, 6), each(), return_error)
