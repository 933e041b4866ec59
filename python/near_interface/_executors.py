"""Executors of a fill's calls: one after another in this process (with or without a progress
bar), or as tasks on a dask.distributed cluster. Each writes the rows of every call into the
call's members of one output array, so every executor gives bitwise the same fill.

On a cluster each call is submitted as the module's own function, which pickles by reference:
workers need the native module and NumPy, nothing else."""
from __future__ import annotations

import contextvars
import functools
import math
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _progress
from ._types import Call, Indices, Rows

# Seconds the workers get to answer whether they can import the module, when the caller
# gives no timeout of their own.
PROBE_TIMEOUT = 30.0
# The probe imports the module on the worker (finding it is not enough: a library it links
# may be missing) and answers with its name. It is evaluated by the builtin eval, which every
# worker can unpickle.
PROBE = "__import__('_near_interface_accel').__name__"
# What the probe's failures ask the user to do.
INSTALL_HINT = ("install the same near_interface wheel, or build the same source tree, as this client uses, "
                "in every worker's environment")

# A call's rows are placed by block copies where its members form fewer runs than this.
PLACE_RUNS = 64
# Called with each call once its rows are in place (the progress bar's move).
Done = Callable[[Call], None]


class WorkerSetupError(RuntimeError):
    """Some worker of a dask cluster cannot run the fill's tasks.

    Raised by ``six_integrals(..., client=...)`` before any chunk is submitted; the message
    names each worker that cannot import the native module (with its import error) or did
    not answer in time.
    """


@dataclass(frozen=True)
class Deadline:
    """One deadline for a whole call: `seconds` from its start (None: no deadline)."""

    seconds: float | None
    end: float

    @classmethod
    def start(cls, seconds: float | None) -> Deadline:
        return cls(seconds, math.inf if seconds is None else time.monotonic() + seconds)

    def remaining(self) -> float | None:
        return None if self.seconds is None else max(self.end - time.monotonic(), 0.0)

    def passed(self) -> bool:
        return time.monotonic() >= self.end

    def expired(self, waiting: str) -> TimeoutError:
        return TimeoutError(f"timeout={self.seconds:g} s passed while waiting for {waiting}")


NO_DEADLINE = Deadline.start(None)


def place(out: Rows, members: Indices, rows: Rows) -> None:
    """out[members] = rows, as block copies where the members run consecutively (a call's
    members are whole columns, mostly one after another)."""
    breaks = np.flatnonzero(np.diff(members) != 1) + 1
    if breaks.size >= PLACE_RUNS:
        out[members] = rows
        return
    edges = [0, *breaks.tolist(), members.size]
    for a, b in zip(edges[:-1], edges[1:]):
        if b > a:
            out[int(members[a]):int(members[a]) + b - a] = rows[a:b]


@dataclass(frozen=True)
class Executor:
    """Where a fill's module calls run: in this process (client None) or as tasks on a checked
    dask client, all within one deadline."""

    client: Any | None = None
    deadline: Deadline = NO_DEADLINE

    def gather(self, calls: list[Call], out: Rows, what: str) -> None:
        """Every call's rows into out's member rows (see gather_local, gather_distributed), each
        call moving the progress bar once done."""
        done: Done | None = None
        if _progress.active():
            _progress.expect(sum(call.members.size for call in calls))
            done = lambda call: _progress.advance(call.members.size)  # noqa: E731
        if self.client is None:
            gather_local(calls, out, done)
        else:
            gather_distributed(self.client, calls, out, done, self.deadline, what)

    def evaluate(self, call: Call, what: str) -> Rows:
        """The rows of one call, here or as one task on the cluster, moving the progress bar."""
        _progress.expect(call.members.size)
        rows = self._evaluate(call, what)
        _progress.advance(call.members.size)
        return rows

    def _evaluate(self, call: Call, what: str) -> Rows:
        if self.client is None:
            return call.fn(*call.args)
        if self.deadline.passed():
            raise self.deadline.expired(f"{what}: not submitted")
        future = self.client.submit(call.fn, *call.args, pure=False)
        try:
            return np.asarray(future.result(timeout=self.deadline.remaining()))
        except TimeoutError:
            self.client.cancel([future])
            if not self.deadline.passed():
                raise
            raise self.deadline.expired(f"{what} on the cluster") from None
        except BaseException:
            self.client.cancel([future])
            raise


LOCAL = Executor()
# The executor of the fill running in this context: the module calls made on the fill's way
# (the error bound's checks, the interpolation's nodes) run where its chunks do.
_CURRENT: contextvars.ContextVar[Executor] = contextvars.ContextVar("near_interface_executor", default=LOCAL)


@contextmanager
def running_on(executor: Executor) -> Iterator[Executor]:
    """Make `executor` the current one while the block runs."""
    token = _CURRENT.set(executor)
    try:
        yield executor
    finally:
        _CURRENT.reset(token)


def current() -> Executor:
    return _CURRENT.get()


def evaluate(call: Call, what: str) -> Rows:
    """The rows of one call, on the current executor."""
    return _CURRENT.get().evaluate(call, what)


def gather_local(calls: list[Call], out: Rows, done: Done | None) -> None:
    """Run the calls one after another into out's member rows; a KeyboardInterrupt between
    two calls ends the fill there."""
    for call in calls:
        place(out, call.members, call.members_rows(call.fn(*call.args)))
        if done is not None:
            done(call)


def _workers(client: Any, deadline: Deadline) -> list[str]:
    wait = deadline.remaining()
    try:
        info = client.sync(client.scheduler.identity, n_workers=-1,
                           callback_timeout=PROBE_TIMEOUT if wait is None else wait)
    except (OSError, TimeoutError) as e:
        raise WorkerSetupError(f"the dask scheduler did not answer ({type(e).__name__}: {e or 'timed out'})") \
            from None
    return sorted(info.get("workers", {}))


def check_workers(client: Any, deadline: Deadline) -> None:
    """Have every worker import _near_interface_accel; name those that cannot, with their
    import error, and those that do not answer before the deadline (PROBE_TIMEOUT without one).

    A task whose function a worker cannot unpickle never finishes, so without this a fill on
    such a cluster waits forever.
    """
    from dask.distributed import wait

    workers = _workers(client, deadline)
    if not workers:
        raise WorkerSetupError("the dask cluster has no workers")
    probe = functools.partial(eval, PROBE)
    futures = {w: client.submit(probe, workers=[w], allow_other_workers=False, pure=False) for w in workers}
    remaining = deadline.remaining()
    try:
        wait(list(futures.values()), timeout=PROBE_TIMEOUT if remaining is None else remaining)  # type: ignore[no-untyped-call]
    except TimeoutError:
        pass  # the silent workers are named below
    silent = [w for w, f in futures.items() if not f.done()]
    failing = {w: f for w, f in futures.items() if f.done() and f.status != "finished"}
    client.cancel([f for f in futures.values() if not f.done()])
    if failing:
        reasons = "; ".join(f"{w}: {_failure(f)}" for w, f in failing.items())
        raise WorkerSetupError(f"worker(s) cannot import _near_interface_accel ({reasons}): {INSTALL_HINT}")
    if silent:
        given = f"timeout={deadline.seconds:g} s" if deadline.seconds is not None else f"{PROBE_TIMEOUT:g} s"
        raise WorkerSetupError(f"worker(s) {', '.join(silent)} did not answer within the timeout ({given})")


def _failure(future: Any) -> str:
    if future.status != "error":
        return f"task {future.status}"
    error = future.exception()
    return f"{type(error).__name__}: {error}"


def gather_distributed(client: Any, calls: list[Call], out: Rows, done: Done | None, deadline: Deadline,
                       what: str) -> None:
    """Run the calls as tasks on the cluster (whose workers check_workers has passed) into out's
    member rows. Errors of a chunk are raised here as a local call would raise them; past the
    deadline, TimeoutError naming `what` and the chunks done; KeyboardInterrupt (or any error)
    cancels the chunks still pending."""
    from dask.distributed import as_completed

    if not calls:
        return
    if deadline.passed():
        raise deadline.expired(f"{what}: none of its {len(calls)} chunks submitted")
    futures = [client.submit(call.fn, *call.args, pure=False) for call in calls]
    where = {f.key: call for f, call in zip(futures, calls)}
    finished = 0
    try:
        for future in as_completed(futures, timeout=deadline.remaining()):  # type: ignore[no-untyped-call]
            call = where[future.key]
            place(out, call.members, call.members_rows(np.asarray(future.result())))
            finished += 1
            if done is not None:
                done(call)
    except TimeoutError:
        client.cancel(futures)
        if not deadline.passed():
            raise
        raise deadline.expired(f"{what} on the cluster: {finished} of {len(calls)} chunks done") from None
    except BaseException:
        client.cancel(futures)
        raise
