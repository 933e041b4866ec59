"""The fill: unique members grouped into columns, each band of distances on the settings the
error model gives it, a self-check that raises the resolution where the model falls short,
and the module called in chunks of whole columns by one of the executors."""
from __future__ import annotations

import time
from dataclasses import dataclass, replace
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import _checks, _domain, _executors, _interpolate, _products
from ._column_grids import Grids, column_grids
from ._grouping import Columns, group_columns
from ._plan import Part, column_calls, plan_parts
from ._self_check import self_check
from ._types import Call, Reals, Rows

# A chunk of a progress or cluster fill holds about this share of the members.
CHUNK_SHARE = 0.02


@dataclass(frozen=True)
class Fill:
    """One fill's rows (in input order) and what it cost to trust them."""

    rows: Rows
    # the self-check's error estimate: the largest over the bands
    estimate: float
    # wall-clock seconds spent in the self-check (its own calls, not the refills it asks for)
    self_check_seconds: float
    # each band's columns, its final settings and estimate
    parts: tuple[Part, ...]
    # the members interpolated in rho, or None
    interpolated: _interpolate.Interpolated | None = None


def fill(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
         tol: float = 1e-8, n_threads: int = 0, progress: bool = False, client: Any | None = None,
         timeout: float | None = None, interpolate: bool = True) -> Fill:
    """six_integrals with everything it learnt on the way (see six_integrals for the arguments;
    interpolate=False computes every pair directly)."""
    threads = _checks.check_threads(n_threads)
    seconds = _checks.check_cluster(client, timeout)
    deadline = _executors.Deadline.start(seconds)
    kp, km = _checks.check_wavenumbers(k_p, k_m)
    t = _checks.check_tol(tol)
    pairs = _checks.check_pairs(rho, z, zp)
    _domain.check_ground(kp, km)
    _domain.check_pairs(kp, km, pairs.rho, pairs.z, pairs.zp, pairs.index)
    cols = group_columns(pairs.rho, pairs.z, pairs.zp, t, max(abs(km), kp))
    done = fill_columns(kp, km, cols, t, threads, progress=progress, client=client, deadline=deadline,
                        interpolate=interpolate)
    return replace(done, rows=done.rows.reshape(pairs.shape + (6,)))


def fill_columns(kp: float, km: complex, cols: Columns, t: float, threads: int, *, progress: bool = False,
                 client: Any | None = None, deadline: _executors.Deadline = _executors.NO_DEADLINE,
                 grids: Grids | None = None, interpolate: bool = True) -> Fill:
    """The fill of checked columns (on a checked client, within the call's `deadline`): rows
    (n, 6) in the order of cols.row_to_member. `grids` are the columns as grids of heights
    where the caller has them from its own structure (six_integrals_grid), else found here
    when the module can evaluate grids as products. interpolate=False computes every member
    directly."""
    k_max = max(abs(km), kp)
    n_members = cols.z.size
    out = np.empty((n_members, 6), dtype=np.complex128)

    def direct(rho: Reals, z: Reals, zp: Reals, tol: float) -> tuple[Rows, float]:
        done = fill_columns(kp, km, group_columns(rho, z, zp, tol, k_max), tol, threads, interpolate=False)
        return done.rows, done.estimate

    # Members whose (z, zp) recurs over many distances are interpolated in rho: the plan and its
    # nodes are made here, once for the whole fill, whatever its chunks; the rest is filled
    # directly, in work's columns.
    interp = _interpolate.interpolate(kp, km, cols, t, direct, out) if interpolate else None
    work, work_out = cols, out
    if interp is not None:
        work, work_out, grids = interp.rest, np.empty((interp.rest.z.size, 6), dtype=np.complex128), None
    if grids is None and _products.product_entry() is not None:
        grids = column_grids(work)
    parts = plan_parts(k_max, work, t)
    chunked = progress or client is not None
    n_chunks = max(1, int(round(1.0 / CHUNK_SHARE))) if chunked else 1
    task_threads = 1 if client is not None else threads

    def part_calls(part: Part) -> list[Call]:
        share = part.columns.size / max(work.n_columns, 1)
        return column_calls(kp, km, work, part.columns, part.settings, task_threads,
                            max(1, int(round(n_chunks * share))), grids=grids)

    def run(calls: list[Call], done: _executors.Done | None, what: str) -> None:
        if client is not None:
            _executors.gather_distributed(client, calls, work_out, done, deadline, what)
        else:
            _executors.gather_local(calls, work_out, done)

    if client is not None and parts:
        _executors.check_workers(client, deadline)
    checked: list[Part] = []
    check_seconds = 0.0
    with _executors.progress_bar(progress, cols.row_to_member.size) as bar:
        # The bar counts the pairs passed: a member stands for every input row that repeats it.
        repeats = np.bincount(cols.row_to_member, minlength=n_members)
        if interp is not None:
            if bar is not None:
                bar.update(int(repeats[interp.members].sum()))
            repeats = repeats[interp.rest_members]
        advance = None if bar is None else (lambda call: bar.update(int(repeats[call.members].sum())))
        run([c for part in parts for c in part_calls(part)], advance, "the fill")
        for i, part in enumerate(parts):
            if deadline.passed():
                raise deadline.expired(f"the self-check of distance band {i + 1} of {len(parts)} (the fill's "
                                       f"chunks were all done)")
            started = time.perf_counter()
            result = self_check(kp, km, work, part, t, threads, work_out)
            check_seconds += time.perf_counter() - started
            if result.settings != part.settings:
                run(part_calls(result), None, f"distance band {i + 1} of {len(parts)} at the finer rule its "
                                              f"self-check asked for")
            checked.append(result)
    estimates = [p.estimate for p in checked]
    if interp is not None:
        out[interp.rest_members] = work_out
        estimates.append(interp.estimate)
    return Fill(rows=out[cols.row_to_member], estimate=max(estimates, default=0.0),
                self_check_seconds=check_seconds, parts=tuple(checked), interpolated=interp)


@overload
def six_integrals(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                  tol: float = ..., n_threads: int = ..., return_error: Literal[False] = ...,
                  progress: bool = ..., client: Any | None = ..., timeout: float | None = ...) -> Rows: ...


@overload
def six_integrals(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                  tol: float = ..., n_threads: int = ..., return_error: Literal[True],
                  progress: bool = ..., client: Any | None = ..., timeout: float | None = ...) -> tuple[Rows, float]: ...


def six_integrals(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                  tol: float = 1e-8, n_threads: int = 0, return_error: bool = False, progress: bool = False,
                  client: Any | None = None, timeout: float | None = None) -> Rows | tuple[Rows, float]:
    """The six interface integrals of n point pairs, to a requested accuracy.

    Parameters
    ----------
    k_p : float
        Real wavenumber (rad per unit length) of the upper medium, > 0.
    k_m : complex
        Wavenumber of the lower medium in the e^(+jwt) convention: Re k_m > 0, Im k_m <= 0
        (`ground_wavenumbers` gives both from eps_r, sigma and the frequency).
    rho, z, zp : array_like of float
        Horizontal distance >= 0, observation height z >= 0 and source depth zp <= 0 of each
        pair, in the unit of 1/k. They broadcast against each other under NumPy's rules (a
        scalar with arrays, rho of shape (n, 1) against z of shape (m,)), and bad values are
        named by their index in the broadcast shape. Any order; repeated pairs are computed
        once.
    tol : float, default 1e-8
        The worst row error allowed, in [1e-13, 1e-2]: per row, in units where k_p = 1 (the
        components scaled by 1/k_p, k_p, 1, 1/k_p, 1/k_p, 1/k_p), the largest component
        error over the row's largest modulus.
    n_threads : int, default 0
        OpenMP threads of each native call here (0 or less: OpenMP's own count).
    return_error : bool, default False
        Also return the self-check's error estimate (the change from the chosen rule to one
        twice as fine, on a sample of the columns; for rows interpolated in rho, the
        interpolation's estimate, which covers each of them).
    progress : bool, default False
        Show a tqdm progress bar over the pairs passed; the fill then runs in chunks of whole columns, with bitwise
        the same result. Ctrl-C between two chunks stops it.
    client : dask.distributed.Client, optional
        The chunks run as tasks on its cluster (one thread each), bitwise the same result;
        the workers need this package installed.
    timeout : float, optional
        Seconds the whole cluster fill may take, its workers' set-up check and the
        self-check included; only with `client`.

    Returns
    -------
    rows : ndarray of complex128, shape (*shape, 6)
        The broadcast shape of rho, z and zp plus an axis of 6: row [i, ...] holds
        I_0 .. I_5 of pair [i, ...]; 1-D input gives (n, 6), scalars one row of shape (6,).
    estimate : float
        Only with return_error=True: the self-check's estimate of the worst row error.

    Raises
    ------
    TypeError
        An argument of the wrong type, or complex values for k_p, rho, z or zp (the message
        names the argument).
    ValueError
        A value outside its domain, named with its index (in the broadcast shape) and value
        for the arrays; arrays that do not broadcast; a pair outside the measured domain (see
        `_domain`), named by its index; a closed client; a timeout without a client.
    MemoryError
        More pairs than the memory the process may use holds, before they are spread out.
    ImportError
        progress=True without tqdm installed.
    WorkerSetupError
        A worker of the cluster cannot import the module (named with its import error), or
        does not answer in time.
    TimeoutError
        A cluster fill took longer than `timeout`; the message says what was waiting and how
        many chunks were done.

    Examples
    --------
    >>> import near_interface as ni
    >>> k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)
    >>> rows = ni.six_integrals(k_p, k_m, [2.0, 5.0], [1.0, 1.0], [-0.5, -0.5], tol=1e-6)
    >>> rows.shape, rows.dtype
    ((2, 6), dtype('complex128'))
    """
    done = fill(k_p, k_m, rho, z, zp, tol=tol, n_threads=n_threads, progress=progress, client=client,
                timeout=timeout)
    if return_error:
        return done.rows, done.estimate
    return done.rows
