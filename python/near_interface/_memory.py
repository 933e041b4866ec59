"""Memory a fill may take, checked before its arrays are allocated: a fill too large for the
memory left to the process is refused with MemoryError up front instead of failing (or being
killed) halfway.

The limits are the ones the native module's scratch budget reads (the module reads them): the
address-space limit (ulimit -v), against the address space the process has mapped, and the
least of the physical memory and the memory limit of the process's control group (and of
every group above it), against its resident set. What the process already holds counts.

A fill is checked twice: on its pairs alone, before they are spread out (PAIR_BYTES each:
no fill of them takes less), and once they are grouped, on its pairs, distinct pairs and
columns (fill_bytes, measured per kind of fill by benchmarks/memory_peaks.py)."""
from __future__ import annotations

import contextvars
import os

import numpy as np

import _near_interface_accel as nia

from ._grouping import Columns
from ._products import product_entry

# Bytes a fill holds at its peak, measured (peak resident set above what the process held
# before) on fills of unique pairs, of pairs repeated 2 to 64 times, of pairs interpolated in
# rho, and of wire grids (flat and as a grid). The peak is at one of two moments:
# - the end, with the rows in input order (96 bytes per pair), the distinct pairs' rows and
#   heights and the module's rows being copied (with the copy's own checked index), and the
#   grouping's map from pairs to them;
# - the rules' choice and the bound's checks, whose per-column state (cells, rules, probes,
#   node counts of three rules) is the most a column holds.
END_BYTES = (153.0, 147.0, 72.0)  # per pair, per distinct pair, per column
# A fill given as pairs also holds their checked copies (rho, z, zp) and the index of each.
PAIR_ARRAY_BYTES = 32.0
RULES_BYTES = (8.0, 147.0, 990.0)
# The least any fill of n pairs takes (its rows and the map from pairs to distinct pairs).
PAIR_BYTES = END_BYTES[0]
# Columns of at least this many members on average run as products of grids of heights, whose
# scratch is per thread: PRODUCT_THREAD_BYTES on each thread of the team that takes a column
# (a thread's first product takes it; it stays, so later fills find it held).
PRODUCT_MEMBERS = 64
PRODUCT_THREAD_BYTES = 4.0 * 2**20
# Address space a fill maps beyond its bytes, barely touched, where its threads do something
# for the first time in the process: a thread of the team starts (its stack, 8 MiB, and its
# malloc arena's reserve, 64 MiB), or takes its first product (NumPy's OpenBLAS maps its
# buffer, kept for later products; OpenBLAS ends the process when it cannot map it). Under an
# address-space limit these count for the threads no earlier fill of the process started (or
# gave a product: a fill whose columns may run as products has PRODUCT_LEAST members or more
# in one of them).
THREAD_MAPPED_BYTES = 72.0 * 2**20
BLAS_BUFFER_BYTES = 32.0 * 2**20
PRODUCT_LEAST = 4
# The threads earlier fills of this process started, and those that took products (at most).
_STARTED = {"threads": 1, "products": 0}
# A fill may take this share of the memory left, leaving the rest to the native scratches,
# the interpreter and the caller's own arrays, and covering the estimate's error (within 25 %
# of the measured peak).
BUDGET_SHARE = 0.75
# A fill needing at most this many bytes is never refused (NumPy alone maps more), so it does
# not read the limits (five files of the control group, half a millisecond a fill).
SMALL_FILL = 16.0 * 2**20

STATM = "/proc/self/statm"
# The memory left when the pairs of the fill running in this context were checked (None: not
# read, the pairs being few): what the fill finds held by then is its own (input copies, the
# grouping's arrays, freed memory the allocator keeps for the fill to reuse).
_LEFT_AT_PAIRS: contextvars.ContextVar[tuple[float, float] | None] = contextvars.ContextVar("near_interface_left",
                                                                                           default=None)


def limits() -> tuple[float, float]:
    """(address-space limit, least of physical memory and control-group limit), in bytes; inf
    where none."""
    address_space, machine = nia.near_interface_memory_limits()
    return float(address_space), float(machine)


def held() -> tuple[float, float]:
    """(address space mapped, resident set) of this process in bytes; 0 where unreadable."""
    try:
        with open(STATM) as f:
            size, resident = f.read().split()[:2]
        page = os.sysconf("SC_PAGE_SIZE")
        return float(int(size) * page), float(int(resident) * page)
    except (OSError, ValueError):
        return 0.0, 0.0


def memory_limit() -> float:
    """Bytes this process may use at most (inf when nothing limits it or nothing can be read)."""
    return min(limits())


def left_by_limit() -> tuple[float, float]:
    """(address space, resident bytes) this process may still take: each limit less what counts
    against it."""
    (address_space, machine), (mapped, resident) = limits(), held()
    return max(address_space - mapped, 0.0), max(machine - resident, 0.0)


def memory_left() -> float:
    """Bytes this process may still take: the least of each limit less what counts against it."""
    return min(left_by_limit())


def team_size(n_threads: int) -> int:
    """About the threads a module call of n_threads takes (0 or less: OpenMP's own count)."""
    if n_threads > 0:
        return n_threads
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    first = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    return min(cpus, int(first)) if first.isdigit() and int(first) > 0 else cpus


def fill_bytes(n_pairs: int, n_members: int, n_columns: int, threads: int = 1, pair_arrays: bool = True) -> float:
    """The peak bytes of a fill of n_pairs pairs, n_members of them distinct, in n_columns
    columns, with module calls of `threads` threads; `pair_arrays`: given as pairs (not built
    from two point sets)."""
    counts = (float(n_pairs), float(n_members), float(n_columns))
    end = sum(c * b for c, b in zip(counts, END_BYTES)) + (PAIR_ARRAY_BYTES * n_pairs if pair_arrays else 0.0)
    rules = sum(c * b for c, b in zip(counts, RULES_BYTES))
    products = n_columns and n_members >= PRODUCT_MEMBERS * n_columns
    return max(end, rules) + (PRODUCT_THREAD_BYTES * min(threads, n_columns) if products else 0.0)


def _size(n: float) -> str:
    for unit in ("bytes", "KB", "MB", "GB", "TB", "PB"):
        if n < 1000 or unit == "PB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.3g} {unit}"
        n /= 1000
    raise AssertionError("unreachable")


def fill_need(cols: Columns, threads: int, pair_arrays: bool = True) -> tuple[float, float]:
    """(bytes, address space beyond them) the fill of the grouped pairs `cols` takes, with module
    calls of `threads` threads (0 or less: OpenMP's own count)."""
    team, products = _threads_of(cols, threads)
    need = fill_bytes(cols.row_to_member.size, cols.z.size, cols.n_columns, team, pair_arrays)
    return need, (THREAD_MAPPED_BYTES * max(team - _STARTED["threads"], 0)
                  + BLAS_BUFFER_BYTES * max(products - _STARTED["products"], 0))


def _threads_of(cols: Columns, threads: int) -> tuple[int, int]:
    """The team of the fill of `cols` on `threads` threads, and how many of them may take a product."""
    team = team_size(threads)
    if product_entry() is None:
        return team, 0
    return team, min(team, int(np.count_nonzero(np.diff(cols.offsets) >= PRODUCT_LEAST)))


def fill_done(cols: Columns, threads: int) -> None:
    """Note that the fill of `cols` on `threads` threads has run: its threads, their arenas and
    BLAS buffers are the process's now (held, and counted as such by the next check)."""
    team, products = _threads_of(cols, threads)
    _STARTED["threads"] = max(_STARTED["threads"], team)
    _STARTED["products"] = max(_STARTED["products"], products)


def check_fits(need: float, what: str, why: str, left: tuple[float, float] | None = None, own: float = 0.0,
               mapped: float = 0.0) -> tuple[float, float] | None:
    """Raise MemoryError when `need` bytes (and `mapped` bytes of address space beyond them) are
    more than the budget: BUDGET_SHARE of the memory `left` (address space, resident; None: of
    what is left now and the `own` bytes the fill already holds). `what` names the fill, `why`
    what its bytes are. Returns the memory left, None where the need is too small for the
    limits to be read."""
    if need + mapped <= SMALL_FILL:  # within what any process running NumPy has: the limits are not read
        return None
    if left is None:
        address_space, resident = left_by_limit()
        left = (address_space + own, resident + own)
    budget = BUDGET_SHARE * min(left[0] - mapped / BUDGET_SHARE, left[1])
    if need > budget:
        extra = f", besides {_size(mapped)} of address space for threads starting or taking products" if mapped else ""
        raise MemoryError(
            f"{what} need about {_size(need)} ({why}), more than the budget of {_size(max(budget, 0.0))} (three "
            f"quarters of the memory left to this process: the least of physical memory, the control group's limit "
            f"and ulimit -v, less what the process holds{extra}); split the fill into smaller blocks")
    return left


def check_pairs_fit(n_pairs: int, what: str) -> None:
    """Raise MemoryError when a fill of n_pairs pairs would need more than its budget, however
    many of them are distinct. `what` says where the pairs come from (for the message), e.g.
    "obs (1000 points) x src (2000 points)"."""
    _LEFT_AT_PAIRS.set(None)
    left = check_fits(float(n_pairs) * PAIR_BYTES, f"{what}: {n_pairs} pairs",
                      f"at least {PAIR_BYTES:.0f} bytes per pair: their rows and the map to the distinct pairs")
    _LEFT_AT_PAIRS.set(left)


def check_fill_fits(cols: Columns, threads: int, pair_arrays: bool = True) -> None:
    """Raise MemoryError when the fill of the grouped pairs `cols`, with module calls of
    `threads` threads, would need more than its budget: of the memory left when its pairs were
    checked, or else of what is left now and the columns' own arrays (part of the fill's peak,
    and already held)."""
    n_pairs, n_members, n_columns = cols.row_to_member.size, cols.z.size, cols.n_columns
    left = _LEFT_AT_PAIRS.get()
    _LEFT_AT_PAIRS.set(None)
    own = sum(a.nbytes for a in (cols.rho, cols.offsets, cols.z, cols.zp, cols.row_to_member))
    need, mapped = fill_need(cols, threads, pair_arrays)
    check_fits(need, f"the fill of {n_pairs} pairs ({n_members} distinct, in {n_columns} columns)",
               "its rows, the distinct pairs' rows and the columns' rules and checks", left, float(own), mapped)
