"""Memory a fill may take, checked before its arrays are allocated: a fill too large for the
machine is refused with MemoryError up front instead of failing (or being killed) halfway.

The limit is the one the native module's scratch budget reads: the least of the physical
memory, the memory limit of the process's control group (and of every group above it, v1 or
v2) and the address-space limit (ulimit -v)."""
from __future__ import annotations

import math
import os
import resource

# Bytes a fill holds per pair at its peak, measured (peak resident set) on fills of unique
# pairs, flat and as a grid: 300 to 317. The rows in input order (96), the members' rows
# (96, as many members as pairs when nothing repeats) and the module's rows for a call while
# they are copied into them (96), and the pairs' heights, distances and the grouping's
# indices.
BYTES_PER_PAIR = 320
# A fill may take this share of the memory limit, leaving the rest to the caller's own arrays,
# the interpreter and the native scratches: a fill past it would be at risk of running out
# halfway (or of the kernel's OOM killer) for little gain.
BUDGET_SHARE = 0.75

CGROUP_ROOT = "/sys/fs/cgroup"
PROC_CGROUP = "/proc/self/cgroup"


def _read_limit(path: str) -> float:
    """A byte count in a control file; none (inf) for "max", a missing file or anything else."""
    try:
        with open(path) as f:
            word = f.read().split()
    except OSError:
        return math.inf
    return float(word[0]) if word and word[0].isdigit() else math.inf


def _limit_up_the_tree(root: str, path: str, name: str) -> float:
    """Least limit in `name` of the group root/path and of every group above it up to root."""
    least = math.inf
    path = path.rstrip("/")
    while True:
        least = min(least, _read_limit(f"{root}{path}/{name}"))
        if not path:
            return least
        path = path[:path.rfind("/")] if "/" in path else ""


def cgroup_limit(root: str = CGROUP_ROOT, proc_cgroup: str = PROC_CGROUP) -> float:
    try:
        with open(proc_cgroup) as f:
            lines = f.read().splitlines()
    except OSError:
        return math.inf
    least = math.inf
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        ident, controllers, path = parts
        if ident == "0" and not controllers:
            places = [(root, "memory.max"), (root + "/unified", "memory.max")]
        elif "memory" in controllers.split(","):
            places = [(root + "/memory", "memory.limit_in_bytes")]
        else:
            continue
        for where, name in places:
            least = min(least, _limit_up_the_tree(where, path, name))
    return least


# A fill needing at most this many bytes is never refused (NumPy alone maps more), so it does
# not read the limits (five files of the control group, half a millisecond a fill).
SMALL_FILL = 16.0 * 2**20


def memory_limit() -> float:
    """Bytes this process may use at most (inf when nothing limits it or nothing can be read)."""
    try:
        physical = float(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
    except (OSError, ValueError):
        physical = math.inf
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    address_space = math.inf if soft == resource.RLIM_INFINITY else float(soft)
    return min(physical if physical > 0 else math.inf, cgroup_limit(), address_space)


def _size(n: float) -> str:
    for unit in ("bytes", "KB", "MB", "GB", "TB", "PB"):
        if n < 1000 or unit == "PB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.3g} {unit}"
        n /= 1000
    raise AssertionError("unreachable")


def check_pairs_fit(n_pairs: int, what: str) -> None:
    """Raise MemoryError when a fill of n_pairs pairs would need more than its budget.

    `what` says where the pairs come from (for the message), e.g. "obs (1000 points) x src
    (2000 points)".
    """
    need = float(n_pairs) * BYTES_PER_PAIR
    if need <= SMALL_FILL:  # within what any process running NumPy has: the limits are not read
        return
    limit = memory_limit()
    budget = BUDGET_SHARE * limit
    if need > budget:
        raise MemoryError(
            f"{what}: {n_pairs} pairs need about {_size(need)} ({BYTES_PER_PAIR} bytes per pair: "
            f"the rows and the fill's working arrays), more than the budget of {_size(budget)} "
            f"(three quarters of the least of physical memory, the control group's limit and ulimit -v); "
            f"split the fill into smaller blocks")
