"""Executors of a fill's calls: one after another in this process (with or without a progress
bar), or as tasks on a dask.distributed cluster. Each writes the rows of every call into the
call's members of one output array, so every executor gives bitwise the same fill.

On a cluster each call is submitted as the module's own function, which pickles by reference:
workers need this package and NumPy, nothing else."""
from __future__ import annotations

import functools
import importlib
import importlib.util
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np

from ._types import Call, Rows

# Seconds the workers get to answer whether they can import the module, when the caller
# gives no timeout of their own.
PROBE_TIMEOUT = 30.0


class WorkerSetupError(RuntimeError):
    """Some worker of a dask cluster cannot run the fill's tasks.

    Raised by ``six_integrals(..., client=...)`` before any chunk is submitted; the message
    names each worker that cannot import the native module or did not answer in time.
    """


def gather_local(calls: list[Call], out: Rows, progress: Any | None) -> None:
    """Run the calls one after another into out's member rows; a KeyboardInterrupt between
    two calls ends the fill there."""
    for call in calls:
        out[call.members] = call.members_rows(call.fn(*call.args))
        if progress is not None:
            progress.update(int(call.members.size))


@contextmanager
def progress_bar(enabled: bool, total: int) -> Iterator[Any | None]:
    """A tqdm bar over `total` pairs while the block runs (None when not enabled)."""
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


def check_workers(client: Any, timeout: float | None) -> None:
    """Ask every worker whether it finds _near_interface_accel; name those that do not, or
    that do not answer within the timeout.

    A task whose function a worker cannot unpickle never finishes, so without this a fill on
    such a cluster waits forever. The probe is a standard-library function, which every
    worker can unpickle.
    """
    from dask.distributed import wait

    workers = sorted(client.scheduler_info()["workers"])
    if not workers:
        raise WorkerSetupError("the dask cluster has no workers")
    probe = functools.partial(importlib.util.find_spec, "_near_interface_accel")
    futures = {w: client.submit(probe, workers=[w], allow_other_workers=False, pure=False) for w in workers}
    try:
        wait(list(futures.values()), timeout=PROBE_TIMEOUT if timeout is None else timeout)  # type: ignore[no-untyped-call]
    except TimeoutError:
        pass  # the silent workers are named below
    silent = [w for w, f in futures.items() if not f.done()]
    lacking = [w for w, f in futures.items() if f.done() and (f.status != "finished" or f.result() is None)]
    client.cancel([f for f in futures.values() if not f.done()])
    if lacking:
        raise WorkerSetupError(
            f"worker(s) {', '.join(lacking)} cannot import _near_interface_accel: install this package "
            f"(pip install near-interface-accel) in their environment")
    if silent:
        raise WorkerSetupError(f"worker(s) {', '.join(silent)} did not answer within the timeout")


def gather_distributed(client: Any, calls: list[Call], out: Rows, progress: Any | None,
                       timeout: float | None) -> None:
    """Run the calls as tasks on the cluster into out's member rows. Errors of a chunk are raised
    here as a local call would raise them; after `timeout` seconds without all chunks,
    TimeoutError; KeyboardInterrupt (or any error) cancels the chunks still pending."""
    from dask.distributed import as_completed

    if not calls:
        return
    check_workers(client, timeout)
    futures = [client.submit(call.fn, *call.args, pure=False) for call in calls]
    where = {f.key: call for f, call in zip(futures, calls)}
    try:
        for future in as_completed(futures, timeout=timeout):  # type: ignore[no-untyped-call]
            call = where[future.key]
            out[call.members] = call.members_rows(np.asarray(future.result()))
            if progress is not None:
                progress.update(int(call.members.size))
    except BaseException:
        client.cancel(futures)
        raise
