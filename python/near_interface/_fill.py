"""The fill: unique members grouped into columns, each column on the rule the error model
gives its cell, every column bounded (_bound) and refined until its bound is within tol, and
the module called in chunks of whole columns by one of the executors."""
from __future__ import annotations

import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, replace
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

import _near_interface_accel as nia

from . import _blocks, _bound, _checks, _errors, _executors, _interpolate, _model, _plan, _products, _progress
from . import _sweep
from ._column_grids import Grids, column_grids
from ._grouping import Columns, columns_of, group_columns
from ._memory import check_fill_fits, fill_done, team_size
from ._model import Cell, Settings
from ._plan import Part, column_calls, plan_parts
from ._types import Call, Indices, Reals, Rows, Sweep

# A chunk of a progress or cluster fill holds about this share of the members.
CHUNK_SHARE = 0.02
# With a progress bar, the cheaper rules are tried on this many columns at a time.
RULES_BLOCK = 16384


@dataclass(frozen=True)
class Fill:
    """One fill's rows (in input order) and what it cost to trust them."""

    rows: Rows
    # the bound on the worst row error (units where k_p = 1): the largest of row_bounds
    estimate: float
    # wall-clock seconds spent in the bound's own checks (not the refills they ask for)
    check_seconds: float
    # the directly filled columns grouped by their final rule, each with its bound
    parts: tuple[Part, ...]
    # per input row (flat, in input order), the bound on its row's error: its column's bound,
    # or the interpolation's estimate for a row interpolated in rho
    row_bounds: Reals
    # the members interpolated in rho, or None
    interpolated: _interpolate.Interpolated | None = None


def fill(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
         tol: float = 1e-8, n_threads: int = 0, progress: bool = False, client: Any | None = None,
         timeout: float | None = None, interpolate: bool = True,
         deadline: _executors.Deadline | None = None, norm: str = "row") -> Fill:
    """six_integrals with everything it learnt on the way (see six_integrals for the arguments;
    interpolate=False computes every pair directly; `deadline`, where the caller's clock has
    started already, replaces timeout's), at one frequency."""
    if np.ndim(k_p) or np.ndim(k_m):
        raise TypeError("fill takes one frequency (six_integrals takes sweeps)")
    _, _, each = fills(k_p, k_m, rho, z, zp, tol=tol, n_threads=n_threads, progress=progress, client=client,
                       timeout=timeout, interpolate=interpolate, deadline=deadline, norm=norm)
    return next(each)


def fills(k_p: Any, k_m: Any, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *, tol: float,
          n_threads: int, progress: bool, client: Any | None, timeout: float | None,
          interpolate: bool = True, deadline: _executors.Deadline | None = None, norm: str = "row",
          ) -> tuple[_sweep.Wavenumbers, tuple[int, ...], Iterator[Fill]]:
    """Every argument checked, for each frequency (k_p and k_m numbers, or 1-d arrays of a
    sweep), then the fills one frequency after another, the pairs grouped once. Each pair goes
    to the engine as its block's cross pair (`_blocks.engine_heights`)."""
    threads = _checks.check_threads(n_threads)
    seconds = _checks.check_cluster(client, timeout)
    if deadline is None:
        deadline = _executors.Deadline.start(seconds)
    waves = _sweep.wavenumbers(k_p, k_m)
    t = _checks.check_tol(tol)
    norm = _errors.check_norm(norm)
    pairs = _checks.check_pairs(rho, z, zp)
    waves.check_fit(pairs.rho.size, f"rho, z and zp of broadcast shape {pairs.shape}")
    engine = _blocks.engine_heights(pairs.z, pairs.zp)
    _, ze, zpe = engine
    _sweep.check_domains(waves, lambda kp, km: _blocks.check_pairs(kp, km, pairs.rho, pairs.z, pairs.zp, engine,
                                                                    pairs.index))
    merges = _sweep.Merges(pairs.rho, lambda column_rho, column: columns_of(column_rho, column, ze, zpe, threads),
                           threads)

    def pair(i: int) -> tuple[float, float, float]:
        return float(pairs.rho[i]), float(pairs.z[i]), float(pairs.zp[i])

    def one(kp: float, km: complex) -> Fill:
        with _progress.progress_bar(progress):  # from the grouping on
            _progress.stage("grouping")
            _progress.expect(pairs.rho.size)
            cols = merges.at(t, max(abs(km), kp))
            _progress.advance(pairs.rho.size)
            return fill_columns(kp, km, cols, t, threads, progress=progress, client=client, deadline=deadline,
                                interpolate=interpolate, index=pairs.index, norm=norm, pair=pair)

    def each() -> Iterator[Fill]:
        for f, kp, km in waves.each():
            done = waves.at(f, lambda: one(kp, km))  # noqa: B023
            yield replace(done, rows=done.rows.reshape(pairs.shape + (6,)))

    return waves, pairs.shape, each()


def fill_columns(kp: float, km: complex, cols: Columns, t: float, threads: int, *, progress: bool = False,
                 client: Any | None = None, deadline: _executors.Deadline = _executors.NO_DEADLINE,
                 grids: Grids | None = None, interpolate: bool = True, index: Callable[[int], str] = str,
                 norm: str = "row", pair: Callable[[int], tuple[float, float, float]] | None = None) -> Fill:
    """The fill of checked columns (on a checked client, within the call's `deadline`): rows
    (n, 6) in the order of cols.row_to_member, every row's bound within tol. `grids` are the
    columns as grids of heights where the caller has them from its own structure
    (six_integrals_grid), else found here when the module can evaluate grids as products.
    interpolate=False computes every member directly. `index` writes a flat input index as the
    caller's, and `pair` gives that pair's (rho, z, zp) as the caller gave them (else a refusal
    quotes the heights the engine computes it at). With a client, every module call of the fill runs on its cluster, once its
    workers have passed the check. Under norm "component" (see _errors) the bounds and checks
    measure each component against its own modulus, and nothing is interpolated (the
    interpolation's estimate is a row's)."""
    check_fill_fits(cols, 1 if client is not None else threads, pair_arrays=grids is None)
    if client is not None:
        _executors.check_workers(client, deadline)
    with _executors.running_on(_executors.Executor(client, deadline)), _progress.progress_bar(progress):
        done = _fill_here(kp, km, cols, t, 1 if client is not None else threads,
                          chunked=progress or client is not None, grids=grids, interpolate=interpolate, index=index,
                          norm=norm, pair=pair)
    fill_done(cols, 1 if client is not None else threads)
    return done


def _fill_here(kp: float, km: complex, cols: Columns, t: float, threads: int, *, chunked: bool,
               grids: Grids | None, interpolate: bool, index: Callable[[int], str], named: bool = True,
               norm: str = "row", pair: Callable[[int], tuple[float, float, float]] | None = None) -> Fill:
    """fill_columns on the current executor (and progress bar), each module call on `threads`
    threads; `chunked` cuts the fill into chunks of at most CHUNK_SHARE of it (and, with a
    bar, of at most _progress.CHUNK_SECONDS). `named`: the steps are named on the bar."""
    executor = _executors.current()
    stage = _progress.stage if named else (lambda what: None)
    k_max = max(abs(km), kp)
    n_members = cols.z.size
    out = np.empty((n_members, 6), dtype=np.complex128)

    def direct(rho: Reals, z: Reals, zp: Reals, tol: float) -> tuple[Rows, float]:
        done = _fill_here(kp, km, group_columns(rho, z, zp, tol, k_max, threads), tol, threads, chunked=chunked, grids=None,
                          interpolate=False, index=str, named=False)
        return done.rows, done.estimate

    # Members whose (z, zp) recurs over many distances are interpolated in rho: the plan and its
    # nodes are made here, once for the whole fill, whatever its chunks; the rest is filled
    # directly, in work's columns.
    interpolate = interpolate and norm == "row"
    if interpolate:
        stage("interpolation in rho")
    interp = _interpolate.interpolate(kp, km, cols, t, direct, out, threads) if interpolate else None
    work, work_out = cols, out
    work_members = np.arange(n_members, dtype=np.int64)
    if interp is not None:
        work, work_out, grids = interp.rest, np.empty((interp.rest.z.size, 6), dtype=np.complex128), None
        work_members = interp.rest_members
    if grids is None and _products.product_entry() is not None:
        grids = column_grids(work)
    if grids is not None and "extents" not in work.__dict__:
        whole = grids.whole_extents(work)
        if whole is not None:  # the columns' extents from their grids' sets, not member by member
            work.__dict__["extents"] = whole
    cells = _model.cells_of(kp, km, work.rho, *work.extents)
    rules = _bound.initial_rules(kp, km, work, cells, t)
    stage("rules")
    started = time.perf_counter()
    rules, _ = _cheaper_rules(kp, km, work, cells, rules, t, threads, norm)
    check_seconds = time.perf_counter() - started
    n_chunks = max(1, int(round(1.0 / CHUNK_SHARE))) if chunked else 1
    if _progress.active() and work.n_columns:
        n_chunks = min(_progress.fill_chunks(_plan.work_seconds(work, rules), team_size(threads), n_chunks),
                       work.n_columns)

    def calls_of(columns: Indices, chunks: int) -> list[Call]:
        return [c for part in plan_parts(columns, [rules[i] for i in columns])
                for c in column_calls(kp, km, work, part.columns, part.settings, threads,
                                      max(1, int(round(chunks * part.columns.size / max(work.n_columns, 1)))),
                                      grids=grids)]

    def run(calls: list[Call], what: str) -> None:
        executor.gather(calls, work_out, what)

    probed = np.full(work.n_columns, np.nan)

    def check(columns: Indices) -> None:
        nonlocal check_seconds
        if executor.deadline.passed():
            raise executor.deadline.expired("the error bound's checks (the fill's chunks were all done)")
        started = time.perf_counter()
        probed[columns] = _bound.check_columns(kp, km, work, columns, [rules[c] for c in columns], work_out, threads,
                                               norm)
        check_seconds += time.perf_counter() - started

    all_columns = np.arange(work.n_columns, dtype=np.int64)
    stage("fill")
    _progress.expect(work.n_columns)  # the calls' plan
    calls = calls_of(all_columns, n_chunks)
    _progress.advance(work.n_columns)
    run(calls, "the fill")
    stage("error bound's checks")
    check(all_columns)
    best = np.full(work.n_columns, np.inf)
    while True:
        bound = _bound.bounds(work, work_out, probed, t)
        best = np.fmin(best, bound)
        over = ~(bound <= t)
        if not over.any():
            break
        finer = {int(c): _bound.refined(kp, km, work, int(c), rules[c]) for c in np.flatnonzero(over)}
        stuck = [c for c, s in finer.items() if s is None]
        if stuck:
            raise _unreachable(cols, work, work_members, stuck, best, work_out, t, index, pair)
        for c, s in finer.items():
            assert s is not None
            rules[c] = s
        again = np.array(sorted(finer), dtype=np.int64)
        stage("refill at finer rules")
        try:
            run(calls_of(again, n_chunks if _progress.active() else 1),
                f"{again.size} column(s) at the finer rules their bounds asked for")
            check(again)
        except MemoryError:  # a finer rule, or its check's, does not fit in the module's scratch budget
            raise _unreachable(cols, work, work_members, again.tolist(), best, work_out, t, index, pair) from None
    parts = tuple(replace(part, estimate=float(bound[part.columns].max()))
                  for part in plan_parts(all_columns, rules))
    work_bound = np.repeat(bound, np.diff(work.offsets))
    if interp is None:  # work's members are the fill's
        member_bound = work_bound
    else:
        member_bound = np.zeros(n_members)
        member_bound[work_members] = work_bound
    if interp is not None:
        nia.near_interface_copy_rows(work_out, None, out, interp.rest_members, threads)
        member_bound[interp.members] = interp.member_estimates
    stage("rows in input order")
    row_bounds = np.empty(cols.row_to_member.size)
    nia.near_interface_copy_rows(member_bound, cols.row_to_member, row_bounds, None, threads)
    return Fill(rows=_progress.take_rows(out, cols.row_to_member, threads),
                estimate=float(np.max(member_bound, initial=0.0)), check_seconds=check_seconds, parts=parts,
                row_bounds=row_bounds, interpolated=interp)


def _cheaper_rules(kp: float, km: complex, work: Columns, cells: list[Cell], rules: list[Settings], t: float,
                   threads: int, norm: str) -> tuple[list[Settings], np.ndarray]:
    """_bound.cheaper_rules, with a progress bar in blocks of RULES_BLOCK columns that move it
    (a column's choice is its own: the same rules either way)."""
    if not _progress.active():
        return _bound.cheaper_rules(kp, km, work, cells, rules, t, threads, norm)
    _progress.expect(work.n_columns)
    out: list[Settings] = []
    moved = np.zeros(work.n_columns, dtype=bool)
    for a in range(0, work.n_columns, RULES_BLOCK):
        b = min(a + RULES_BLOCK, work.n_columns)
        got, moved[a:b] = _bound.cheaper_rules(kp, km, work.column_range(a, b), cells[a:b], rules[a:b], t, threads,
                                               norm)
        out += got
        _progress.advance(b - a)
    return out, moved


def _unreachable(cols: Columns, work: Columns, work_members: Indices, stuck: list[int], best: Reals, rows: Rows,
                 tol: float, index: Callable[[int], str],
                 pair: Callable[[int], tuple[float, float, float]] | None) -> ValueError:
    """The error for the first input pair whose column (of work, whose member i is member
    work_members[i] of cols) cannot be brought within tol: the first whose own row is not
    finite, where there is one."""
    work_column = np.repeat(np.arange(work.n_columns), np.diff(work.offsets))
    column_of = np.full(cols.z.size, -1)
    column_of[work_members] = work_column
    finite = np.ones(cols.z.size, dtype=bool)
    finite[work_members] = np.isfinite(rows).all(axis=1)
    row_column = column_of[cols.row_to_member]
    in_stuck = np.isin(row_column, stuck)
    not_finite = in_stuck & ~finite[cols.row_to_member]
    i = int(np.argmax(not_finite if not_finite.any() else in_stuck))
    c, m = int(row_column[i]), int(cols.row_to_member[i])
    reach = f"about {best[c]:.1e}" if np.isfinite(best[c]) else "none (its rows are not finite on any rule)"
    rho, z, zp = (float(work.rho[c]), float(cols.z[m]), float(cols.zp[m])) if pair is None else pair(i)
    return ValueError(
        f"pair {index(i)} (rho = {rho!r}, z = {z!r}, zp = {zp!r}) cannot "
        f"meet tol = {tol:g}: the error reachable there is {reach}, with rules of up to "
        f"{_bound.NODE_CAP:.0e} nodes per column; ask for a tol above it")


@overload
def six_integrals(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                  tol: float = ..., n_threads: int = ..., return_error: Literal[False] = ...,
                  progress: bool = ..., client: Any | None = ..., timeout: float | None = ...,
                  norm: str = ...) -> Rows: ...


@overload
def six_integrals(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                  tol: float = ..., n_threads: int = ..., return_error: Literal[True],
                  progress: bool = ..., client: Any | None = ..., timeout: float | None = ...,
                  norm: str = ...) -> tuple[Rows, float]: ...


@overload
def six_integrals(k_p: Sweep, k_m: Sweep, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                  tol: float = ..., n_threads: int = ..., return_error: Literal[False] = ...,
                  progress: bool = ..., client: Any | None = ..., timeout: float | None = ...,
                  norm: str = ...) -> Rows: ...


@overload
def six_integrals(k_p: Sweep, k_m: Sweep, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                  tol: float = ..., n_threads: int = ..., return_error: Literal[True],
                  progress: bool = ..., client: Any | None = ..., timeout: float | None = ...,
                  norm: str = ...) -> tuple[Rows, Reals]: ...


def six_integrals(k_p: float | Sweep, k_m: complex | Sweep, rho: npt.ArrayLike, z: npt.ArrayLike,
                  zp: npt.ArrayLike, *, tol: float = 1e-8, n_threads: int = 0, return_error: bool = False,
                  progress: bool = False, client: Any | None = None,
                  timeout: float | None = None, norm: str = "row") -> Rows | tuple[Rows, float] | tuple[Rows, Reals]:
    """The six interface integrals of n point pairs of any block, to a requested accuracy.

    Parameters
    ----------
    k_p : float, or 1-d array of F floats
        Real wavenumber (rad per unit length) of the upper medium, > 0.
    k_m : complex, or 1-d array of F complex
        Wavenumber of the lower medium in the e^(+jwt) convention: Re k_m > 0, Im k_m <= 0
        (`ground_wavenumbers` gives both from eps_r, sigma and the frequency, or frequencies).
        Arrays ask for a sweep: the same pairs at F frequencies (a number stands for every
        frequency), grouped once; the rows of each are those of a call at that frequency.
    rho, z, zp : array_like of float
        Horizontal distance >= 0, observation height z and source height zp of each pair, in
        the unit of 1/k, each of either sign. Each pair gets the six of its block
        (`pair_blocks`): across the interface the kernels' exponent is g_m*zp_g - g_p*z_a with
        the air point's height z_a and the ground point's zp_g, whichever is the source
        (reciprocity); with both points in the air it is -g_p*(z + zp), with both in the
        ground g_m*(z + zp); a point on the interface takes the other's side, where the
        blocks agree. Same-side pairs depend on (rho, z + zp) alone and are computed once per
        such pair; their domain is that of the cross pair (rho, z + zp, 0) or
        (rho, 0, z + zp), the image's distance. They broadcast against each other under NumPy's rules (a
        scalar with arrays, rho of shape (n, 1) against z of shape (m,)), and bad values are
        named by their index in the broadcast shape. Any order; repeated pairs are computed
        once.
    tol : float, default 1e-8
        The worst row error allowed, in [1e-13, 1e-2]: per row, in units where k_p = 1 (the
        components scaled by 1/k_p, k_p, 1, 1/k_p, 1/k_p, 1/k_p), the largest component
        error over the row's largest modulus (with norm="component": each component's error
        over its own modulus).
    n_threads : int, default 0
        OpenMP threads of each native call here. 0 or less: per call, one thread per few
        milliseconds of its work, at most the CPUs that other processes leave free (and
        OpenMP's own count); the threads sleep while they wait unless OMP_WAIT_POLICY or
        GOMP_SPINCOUNT says otherwise. Rows never depend on it.
    return_error : bool, default False
        Also return the bound on the worst row error (units where k_p = 1), within tol and
        never below it (for rows interpolated in rho, the interpolation's estimate, which
        covers each of them).
    progress : bool, default False
        Show a tqdm progress bar over the whole fill, from the grouping to the rows in input
        order: it counts the pairs each step handles (so its total grows past the pairs
        given as the steps learn their work) and moves about every quarter second of work.
        The fill then runs in chunks of whole columns, with bitwise the same result. Ctrl-C
        between two chunks stops it.
    client : dask.distributed.Client, optional
        Every module call of the fill (its chunks, the interpolation's nodes and the error
        bound's checks) runs as a task on its cluster (one thread each), bitwise the same
        result; the workers need this package installed, which is checked on every call.
    timeout : float, optional
        Seconds the whole cluster fill may take, its workers' set-up check and the error
        bound's checks included; only with `client`.
    norm : {"row", "component"}, default "row"
        What tol holds: "row", each row's largest component error over the row's largest
        modulus; "component", each component's error over that component's own modulus,
        for code that uses I1 or I2 alone (the scalar potential of grounding studies at low
        frequency, where k_p*I1 is 1e-9 of the row and less). A component below 1e-20 of its
        row's largest modulus (one that vanishes, as I2 does for k_m = k_p) is judged against
        1e-20 of that modulus. The bound, the refinement and return_error follow the norm;
        nothing is interpolated in rho under "component".

    Returns
    -------
    rows : ndarray of complex128, shape (*shape, 6), or (F, *shape, 6) for a sweep
        The broadcast shape of rho, z and zp plus an axis of 6: row [i, ...] holds
        I_0 .. I_5 of pair [i, ...]; 1-D input gives (n, 6), scalars one row of shape (6,).
        A sweep puts the frequency first: rows[f] is the fill at k_p[f], k_m[f].
    estimate : float, or ndarray of shape (F,) for a sweep
        Only with return_error=True: the bound on the worst row error (<= tol), per frequency
        for a sweep.

    Raises
    ------
    TypeError
        An argument of the wrong type: complex values for k_p, rho, z or zp; bools, strings,
        datetimes or records for a number; a masked array (fill or compress it first). The
        message names the argument.
    ValueError
        A value outside its domain, named with its index (in the broadcast shape) and value
        for the arrays; arrays that do not broadcast; a pair outside the measured domain (see
        `_domain`), named by its index; the first pair that cannot meet tol, with the error
        reachable there; wavenumbers past what doubles hold unit-free (k_max above 5e12 or
        k_p below 1e-100 per unit length: change the length unit); a closed client; a
        timeout without a client.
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
    waves, shape, each = fills(k_p, k_m, rho, z, zp, tol=tol, n_threads=n_threads, progress=progress, client=client,
                               timeout=timeout, norm=norm)
    return _sweep.result(waves, shape + (6,), ((done.rows, done.estimate) for done in each), return_error)
