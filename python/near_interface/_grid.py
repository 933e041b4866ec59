"""All pairs of two point sets: which set is in the air, the pairs' columns grouped from the
points (_grid_grouping), and the fill handed the columns as grids of heights."""
from __future__ import annotations

from collections.abc import Callable
from dataclasses import replace
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import _checks, _domain, _executors
from ._fill import fill_columns
from ._grid_grouping import group_grid, levels_of
from ._memory import check_pairs_fit
from ._types import Reals, Rows


def _as_points3(name: str, values: Any) -> Reals:
    arr = _checks._as_reals(name, values)
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise ValueError(f"{name} must have shape (N, 3), one (x, y, z) point per row, got shape {arr.shape}")
    bad = ~np.isfinite(arr)
    if bad.any():
        i, j = np.unravel_index(int(np.argmax(bad)), arr.shape)
        raise ValueError(f"{name}[{i}, {j}] = {float(arr[i, j])!r} is not finite")
    return arr


def _side(name: str, h: Reals) -> int:
    """+1 when the points of a set are above the interface, -1 when below, 0 when all are on
    it; ValueError naming the first point on the other side from the set's first point off it."""
    off = np.flatnonzero(h != 0)
    if off.size == 0:
        return 0
    first = int(off[0])
    sign = 1 if h[first] > 0 else -1
    wrong = np.flatnonzero(h * sign < 0)
    if wrong.size:
        i = int(wrong[0])
        where = ("above", "below") if sign > 0 else ("below", "above")
        raise ValueError(
            f"{name}[{i}] has z = {float(h[i])!r}, {where[1]} the interface, while {name}[{first}] "
            f"(z = {float(h[first])!r}) is {where[0]} it: the points of {name} must all be on one side "
            f"(z = 0 counts for either)")
    return sign


def air_is_obs(obs_z: Reals, src_z: Reals) -> bool:
    """Whether obs is the set in the air (src then in the ground), from the points' heights."""
    so, ss = _side("obs", obs_z), _side("src", src_z)
    if so != 0 and so == ss:
        where = "above" if so > 0 else "below"
        i, j = int(np.argmax(obs_z != 0)), int(np.argmax(src_z != 0))
        raise ValueError(
            f"obs and src are both {where} the interface (obs[{i}] at z = {float(obs_z[i])!r}, src[{j}] at "
            f"z = {float(src_z[j])!r}): one set must be in the air (z >= 0) and the other in the ground (z <= 0)")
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
                       client: Any | None = ..., timeout: float | None = ...) -> Rows: ...


@overload
def six_integrals_grid(k_p: float, k_m: complex, obs: npt.ArrayLike, src: npt.ArrayLike, *, tol: float = ...,
                       n_threads: int = ..., return_error: Literal[True], progress: bool = ...,
                       client: Any | None = ..., timeout: float | None = ...) -> tuple[Rows, float]: ...


def six_integrals_grid(k_p: float, k_m: complex, obs: npt.ArrayLike, src: npt.ArrayLike, *, tol: float = 1e-8,
                       n_threads: int = 0, return_error: bool = False, progress: bool = False,
                       client: Any | None = None, timeout: float | None = None) -> Rows | tuple[Rows, float]:
    """The six interface integrals of every observation point with every source point.

    The integrals of a pair depend only on its horizontal distance rho and on the two heights,
    so each pair is evaluated with its air point's height as z and its ground point's height
    as zp: the observation points may be above the interface and the sources below it, or
    the reverse.

    Parameters
    ----------
    k_p : float
        Real wavenumber (rad per unit length) of the upper medium, > 0.
    k_m : complex
        Wavenumber of the lower medium in the e^(+jwt) convention: Re k_m > 0, Im k_m <= 0.
    obs : array_like of float, shape (N, 3)
        Observation points (x, y, z), in the unit of 1/k, all on one side of the interface.
    src : array_like of float, shape (M, 3)
        Source points (x, y, z), all on the other side. A point at z = 0 counts for either
        side: a set whose points all lie on the interface takes the side the other set
        leaves, and when both do, every pair has z = zp = 0 either way.
    tol, n_threads, return_error, progress, client, timeout
        As for `six_integrals`.

    Returns
    -------
    rows : ndarray of complex128, shape (N, M, 6)
        rows[i, j] holds I_0 .. I_5 of the pair (obs[i], src[j]).
    estimate : float
        Only with return_error=True: the bound on the worst row error (<= tol).

    Raises
    ------
    TypeError
        An argument of the wrong type (the message names it).
    ValueError
        A value outside its domain; points on both sides within obs (or within src), named by
        the first one on the other side from the set's first point off the interface; obs
        and src on the same side; a pair of the same
        point on the interface; a pair outside the domain the accuracy was measured on (as
        for `six_integrals`), named by its points obs[i] and src[j], z being its air point's
        height and zp its ground point's.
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
    kp, km = _checks.check_wavenumbers(k_p, k_m)
    t = _checks.check_tol(tol)
    o, s = _as_points3("obs", obs), _as_points3("src", src)
    n, m = o.shape[0], s.shape[0]
    check_pairs_fit(n * m, f"six_integrals_grid of obs ({n} points) x src ({m} points)")
    obs_in_air = air_is_obs(o[:, 2], s[:, 2])
    _refuse_coincident(o, s)
    if n == 0 or m == 0:
        _domain.check_ground(kp, km)
        empty = np.zeros((n, m, 6), dtype=np.complex128)
        return (empty, 0.0) if return_error else empty
    _check_domain(kp, km, o, s, obs_in_air)
    air, ground = (o, s) if obs_in_air else (s, o)
    cols, member, grids = group_grid(levels_of(air[:, :2], air[:, 2]), levels_of(ground[:, :2], ground[:, 2]), t,
                                     max(abs(km), kp))
    if not obs_in_air:
        cols = replace(cols, row_to_member=np.ascontiguousarray(member.T).reshape(-1))
    del member
    done = fill_columns(kp, km, cols, t, threads, progress=progress, client=client, deadline=deadline,
                        grids=grids, index=_pair_index(m))
    rows = done.rows.reshape(n, m, 6)
    return (rows, done.estimate) if return_error else rows
