"""The fill: unique members grouped into columns, each band of distances on the settings the
error model gives it, a self-check that raises the resolution where the model falls short,
and the module called in chunks of whole columns (locally or on a dask cluster)."""
from __future__ import annotations

import functools
import importlib
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

import _near_interface_accel as nia

from . import _checks, _model
from ._grouping import Columns, group_columns
from ._model import Settings

Rows = npt.NDArray[np.complex128]
Reals = npt.NDArray[np.float64]
Indices = npt.NDArray[np.int64]

# The self-check raises p while its estimate exceeds tol / SELF_CHECK_MARGIN: the estimate is
# the change from the fill's rows at p to p + 1, about the error at p when the rule converges.
SELF_CHECK_MARGIN = 3.0
# Members of a sampled column that the self-check recomputes: the closest pair (it sets the
# column's extents, so the sample's rule is the column's own), the farthest and the middle one.
SAMPLE_MEMBERS = 3
# Each band samples its farthest and its hardest column, and its nearest one once it has this
# many columns (each sampled column costs about two rule builds of the fill's).
SAMPLE_BOTH_ENDS = 64
# A chunk of a progress or cluster fill holds about this share of the members.
CHUNK_SHARE = 0.02
# Seconds the last call spent in its self-check (read by benchmarks/front_door.py).
LAST_SELF_CHECK_SECONDS = 0.0
# Work of one column's rule, in members: a column costs about (members + RULE_WEIGHT).
RULE_WEIGHT = 4


@dataclass
class Part:
    """The columns of one distance band and the settings they run on."""

    settings: Settings
    columns: Indices
    estimate: float = 0.0


@dataclass(frozen=True)
class Call:
    """One call of the module: its function and arguments, the members its rows belong to."""

    fn: Callable[..., Rows]
    args: tuple[Any, ...]
    members: Indices


@functools.lru_cache(maxsize=None)
def _gauss(ng: int) -> tuple[Reals, Reals]:
    """The ng-point Gauss-Legendre rule, built once per ng (read-only: it is shared)."""
    gx, gw = (np.array(a, dtype=np.float64) for a in np.polynomial.legendre.leggauss(ng))
    gx.flags.writeable = gw.flags.writeable = False
    return gx, gw


def plan_parts(k_max: float, cols: Columns, tol: float) -> list[Part]:
    """Columns grouped by the model's distance band (of k_max * rho), each band with its settings."""
    if cols.n_columns == 0:
        return []
    bands = np.array([_model.band_of(k_max * r) for r in cols.rho], dtype=np.int64)
    return [Part(settings=_model.settings_for(tol, int(b)), columns=np.flatnonzero(bands == b).astype(np.int64))
            for b in np.unique(bands)]


def column_calls(k_p: float, k_m: complex, cols: Columns, columns: Indices, settings: Settings,
                 n_threads: int, n_chunks: int = 1, members: list[Indices] | None = None) -> list[Call]:
    """Module calls computing the given columns (all their members, or the chosen `members` of
    each), cut into at most n_chunks calls of whole columns of about equal work."""
    if members is None:
        members = [np.arange(cols.offsets[c], cols.offsets[c + 1], dtype=np.int64) for c in columns]
    sizes = np.array([m.size for m in members], dtype=np.float64)
    work = np.cumsum(sizes + RULE_WEIGHT)
    if columns.size == 0:
        return []
    cuts = np.searchsorted(work, work[-1] * np.arange(1, max(n_chunks, 1)) / max(n_chunks, 1), side="left") + 1
    edges = np.unique(np.concatenate(([0], np.clip(cuts, 0, columns.size), [columns.size])))
    gx, gw = _gauss(settings.ng)
    calls = []
    for a, b in zip(edges[:-1], edges[1:]):
        chunk = np.concatenate(members[a:b]) if b > a else np.zeros(0, dtype=np.int64)
        z, zp = cols.z[chunk], cols.zp[chunk]
        if settings.path == "columns":
            offsets = np.concatenate(([0], np.cumsum(sizes[a:b]))).astype(np.int64)
            args: tuple[Any, ...] = (k_p, k_m, cols.rho[columns[a:b]], offsets, z, zp, settings.lam_mult,
                                     settings.p, settings.detour, n_threads, gx, gw)
            calls.append(Call(nia.near_interface_six_columns, args, chunk))
        else:
            rho = np.repeat(cols.rho[columns[a:b]], sizes[a:b].astype(np.int64))
            args = (k_p, k_m, rho, z, zp, settings.rtol, settings.lam_mult, _model.ADAPTIVE_DEPTH,
                    settings.detour, gx, gw)
            calls.append(Call(nia.near_interface_six_batch, args, chunk))
    return calls


def _sample_columns(k_p: float, cols: Columns, part: Part) -> list[int]:
    """Columns of the part that the self-check recomputes: the farthest one, the one whose
    closest pair is hardest (far out and near the interface: largest k rho / (1 + k dz)), and
    in a band of many columns also the nearest one."""
    columns = part.columns
    # every column holds at least one member, so each reduceat segment is non-empty
    dz_min = np.minimum.reduceat(cols.z - cols.zp, cols.offsets[:-1])[columns]
    picks = {int(columns[-1]), int(columns[int(np.argmax(k_p * cols.rho[columns] / (1.0 + k_p * dz_min)))])}
    if columns.size >= SAMPLE_BOTH_ENDS:
        picks.add(int(columns[0]))
    return sorted(picks)


def _sample_members(cols: Columns, c: int) -> Indices:
    lo, hi = int(cols.offsets[c]), int(cols.offsets[c + 1])
    order = np.argsort(cols.z[lo:hi] - cols.zp[lo:hi], kind="stable")
    pick = order[np.unique(np.linspace(0, order.size - 1, min(SAMPLE_MEMBERS, order.size)).round().astype(int))]
    members: Indices = (lo + pick).astype(np.int64)
    return members


def row_error(got: Rows, want: Rows) -> float:
    """Worst row error: per row the largest component difference over the row's largest modulus."""
    if got.size == 0:
        return 0.0
    scale = np.max(np.abs(want), axis=1)
    diff = np.max(np.abs(got - want), axis=1)
    return float(np.max(diff / np.where(scale > 0, scale, 1.0)))


def self_check(k_p: float, k_m: complex, cols: Columns, part: Part, tol: float, n_threads: int,
               rows: Rows) -> bool:
    """Estimate the part's error on its sample as the change from the fill's rows (at p) to
    p + 1, and raise p (on the whole part) while the estimate exceeds tol / SELF_CHECK_MARGIN.
    True when the part's settings changed, so that its rows must be computed again."""
    if part.settings.path != "columns":
        return False
    picks = _sample_columns(k_p, cols, part)
    members = [_sample_members(cols, c) for c in picks]
    columns = np.array(picks, dtype=np.int64)
    order = np.concatenate(members)

    def run(settings: Settings) -> Rows:
        (call,) = column_calls(k_p, k_m, cols, columns, settings, n_threads, 1, members)
        return call.fn(*call.args)

    first = part.settings
    coarse = rows[order]
    while True:
        fine = run(part.settings.finer())
        part.estimate = row_error(coarse, fine)
        if part.estimate <= tol / SELF_CHECK_MARGIN or part.settings.p >= _model.P_MAX:
            break
        part.settings, coarse = part.settings.finer(), fine
    if part.estimate > tol / SELF_CHECK_MARGIN:
        # The columns path cannot meet tol here: the adaptive path, at an rtol below tol,
        # unless the module refuses its work as too large (then the finest rule stays).
        try:
            adaptive = run(_model.adaptive_settings(tol))
        except ValueError:
            pass
        else:
            part.settings = _model.adaptive_settings(tol)
            part.estimate = row_error(fine, adaptive)
    return part.settings != first


def gather_local(calls: list[Call], out: Rows, progress: Any | None) -> None:
    """Run the calls one after another into out's member rows; a KeyboardInterrupt between
    two calls ends the fill there."""
    for call in calls:
        out[call.members] = call.fn(*call.args)
        if progress is not None:
            progress.update(int(call.members.size))


@contextmanager
def progress_bar(enabled: bool, total: int) -> Iterator[Any | None]:
    if not enabled:
        yield None
        return
    try:
        tqdm: Any = importlib.import_module("tqdm.auto").tqdm  # optional: imported only here
    except ImportError:
        raise ImportError("progress=True needs the tqdm package (pip install tqdm)") from None
    bar = tqdm(total=total, unit="pair", desc="six_integrals")
    try:
        yield bar
    finally:
        bar.close()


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

    k_p: real wavenumber (rad per unit length) of the upper medium, > 0.
    k_m: complex wavenumber of the lower medium in the e^(+jwt) convention, Im k_m <= 0
        (ground_wavenumbers gives both from eps_r, sigma and the frequency).
    rho, z, zp: array-likes of one length n: horizontal distance >= 0, observation height
        z >= 0, source depth zp <= 0 of each pair, in the unit of 1/k. Any order; repeats
        are computed once.
    tol: the worst row error allowed, in [1e-13, 1e-2]: per row, the largest component error
        over the row's largest modulus.
    n_threads: OpenMP threads of each native call (0: OpenMP's own count).
    return_error: also return the self-check's error estimate (the change from the chosen
        rule to one twice as fine, on a sample of the columns).
    progress: show a tqdm progress bar; the fill then runs in chunks of whole columns, with
        bitwise the same result. Ctrl-C between two chunks stops it.
    client: a dask.distributed.Client: the chunks run as tasks on its cluster (one thread
        each), bitwise the same result; the workers need this package installed.
    timeout: seconds a cluster fill may take (and its workers to report in) before
        TimeoutError (or WorkerSetupError naming the workers that did not answer).

    Returns an (n, 6) complex128 array, row i holding I_0 .. I_5 of pair i, in input order;
    with return_error=True, (rows, estimate).
    """
    kp, km = _checks.check_wavenumbers(k_p, k_m)
    t = _checks.check_tol(tol)
    r, zz, zzp = _checks.check_points(rho, z, zp)
    if not isinstance(n_threads, (int, np.integer)) or isinstance(n_threads, bool):
        raise TypeError(f"n_threads must be an int, got {n_threads!r}")
    k_max = max(abs(km), kp)
    cols = group_columns(r, zz, zzp, t, k_max)
    parts = plan_parts(k_max, cols, t)
    n_members = cols.z.size
    out = np.empty((n_members, 6), dtype=np.complex128)
    chunked = progress or client is not None
    n_chunks = max(1, int(round(1.0 / CHUNK_SHARE))) if chunked else 1
    task_threads = 1 if client is not None else n_threads

    def part_calls(part: Part) -> list[Call]:
        share = part.columns.size / max(cols.n_columns, 1)
        return column_calls(kp, km, cols, part.columns, part.settings, task_threads,
                            max(1, int(round(n_chunks * share))))

    def fill(calls: list[Call], bar: Any | None) -> None:
        if client is not None:
            from ._distributed import gather_distributed
            gather_distributed(client, calls, out, bar, timeout)
        else:
            gather_local(calls, out, bar)

    global LAST_SELF_CHECK_SECONDS
    LAST_SELF_CHECK_SECONDS = 0.0
    with progress_bar(progress, n_members) as bar:
        fill([c for part in parts for c in part_calls(part)], bar)
        for part in parts:
            started = time.perf_counter()
            changed = self_check(kp, km, cols, part, t, n_threads, out)
            LAST_SELF_CHECK_SECONDS += time.perf_counter() - started
            if changed:
                fill(part_calls(part), None)
    rows = np.ascontiguousarray(out[cols.row_to_member])
    if return_error:
        return rows, max((p.estimate for p in parts), default=0.0)
    return rows
