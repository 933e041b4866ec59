"""The progress bar of a fill (progress=True): one tqdm bar over all of the fill's work, which
every step moves. It counts pairs handled: each input pair once as it is grouped, then every
pair the fill evaluates (the interpolation's nodes, the distinct pairs filled directly or
interpolated in rho, the pairs the error bound's checks recompute). Its total grows as the
steps learn their work, so it reaches its end as the fill does.

The bar of the fill running in this context is found here, so every step moves it without
being handed it; each module call moves it once done, and the calls of a fill with a bar are
cut small enough to move it about every CHUNK_SECONDS."""
from __future__ import annotations

import contextvars
import importlib
import math
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np

import _near_interface_accel as nia

from ._types import Indices, Rows

# Seconds of work (on the fill's team) a module call of a fill with a bar takes at most, about:
# the bar moves at least as often.
CHUNK_SECONDS = 0.25
# Rows copied into input order per move of the bar.
TAKE_ROWS = 1 << 18
# The error bound's checks, with a bar, recompute the probes of this many columns per call at
# most (a reference rule is about a millisecond of one thread).
CHECK_COLUMNS = 256

_CURRENT: contextvars.ContextVar[Any | None] = contextvars.ContextVar("near_interface_bar", default=None)


@contextmanager
def progress_bar(enabled: bool) -> Iterator[Any | None]:
    """A tqdm bar while the block runs, current in this context (the bar already current, or
    None when not enabled)."""
    if not enabled or _CURRENT.get() is not None:
        yield _CURRENT.get()
        return
    try:
        tqdm: Any = importlib.import_module("tqdm.auto").tqdm  # optional: imported only here
    except ImportError:
        raise ImportError("progress=True needs the tqdm package (pip install tqdm)") from None
    bar = tqdm(total=0, unit="pair", desc="six_integrals")
    token = _CURRENT.set(bar)
    try:
        yield bar
    finally:
        _CURRENT.reset(token)
        bar.close()


def active() -> bool:
    return _CURRENT.get() is not None


def stage(what: str) -> None:
    """Name the step the fill is in on the bar."""
    bar = _CURRENT.get()
    if bar is not None:
        bar.set_description(f"six_integrals: {what}")


def expect(n: int) -> None:
    """Add n pairs of work to come to the bar's total."""
    bar = _CURRENT.get()
    if bar is not None and n:
        bar.total += int(n)
        bar.refresh()


def advance(n: int) -> None:
    """Move the bar by n pairs done."""
    bar = _CURRENT.get()
    if bar is not None and n:
        bar.update(int(n))


def check_chunks(n_columns: int) -> int:
    """Calls the checks of n_columns columns (of one rule) take: one without a bar."""
    return 1 if _CURRENT.get() is None else max(1, math.ceil(n_columns / CHECK_COLUMNS))


def fill_chunks(seconds: float, threads: int, least: int) -> int:
    """Calls a fill of about `seconds` of one thread's work, on `threads` threads, is cut into
    with a bar: at least `least`, each of about CHUNK_SECONDS at most."""
    return max(least, math.ceil(seconds / (max(threads, 1) * CHUNK_SECONDS)))


def take_rows(rows: Rows, index: Indices, threads: int = 1) -> Rows:
    """rows[index] on `threads` threads (the module's copy), in blocks that move the bar where
    there is one."""
    out: Rows = np.empty((index.size,) + rows.shape[1:], dtype=rows.dtype)
    if _CURRENT.get() is None:
        nia.near_interface_copy_rows(rows, index, out, None, threads)
        return out
    expect(index.size)
    for start in range(0, index.size, TAKE_ROWS):
        nia.near_interface_copy_rows(rows, index[start:start + TAKE_ROWS], out[start:start + TAKE_ROWS], None, threads)
        advance(min(TAKE_ROWS, index.size - start))
    return out
