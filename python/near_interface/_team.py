"""The default team of a module call: as many threads as the call's work pays for, at most the
CPUs that other processes leave free.

On a shared machine a team of every CPU is slower than a small one: the call ends when its
last thread does, and a thread that must wait for a core held by another process holds up the
whole call (with every CPU busy elsewhere, one thread beat fifteen by 3-5x). So the front door
looks, at most every WINDOW seconds, at how much CPU time the other processes took on the CPUs
this process may use (Linux /proc/stat, less this process's own CPU time), and leaves them that
share. Where that cannot be read, every usable CPU counts as free. Rows never depend on the
team."""
from __future__ import annotations

import os
import threading
import time

# One thread per THREAD_SECONDS of a call's work: a thread that has less to do costs more to
# wake and join than it saves.
THREAD_SECONDS = 2e-3
# Seconds between two looks at the machine (the kernel counts CPU time in ticks of 10 ms).
WINDOW = 0.1


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity mask: taskset, a container's cpuset)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # no affinity call on this platform
        return os.cpu_count() or 1


def _busy_seconds() -> float | None:
    """CPU seconds spent on the usable CPUs since boot, by everyone; None where unknown."""
    try:
        mine = {f"cpu{c}" for c in os.sched_getaffinity(0)}
        ticks = 0
        with open("/proc/stat", encoding="ascii") as f:
            for line in f:
                name, *fields = line.split()
                if name in mine:
                    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(v) for v in fields[:8])
                    ticks += user + nice + system + irq + softirq + steal
        return ticks / os.sysconf("SC_CLK_TCK")
    except (AttributeError, OSError, ValueError):
        return None


class _Machine:
    """The last look at the machine, and the free CPUs it showed."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.seen = (time.monotonic(), _busy_seconds(), time.process_time())
        self.free = usable_cpus()

    def free_cpus(self) -> int:
        with self.lock:
            now = time.monotonic()
            wall0, busy0, own0 = self.seen
            if now - wall0 >= WINDOW:
                busy, own = _busy_seconds(), time.process_time()
                cpus = usable_cpus()
                if busy is None or busy0 is None:
                    self.free = cpus
                else:
                    others = max(0.0, (busy - busy0) - (own - own0)) / (now - wall0)
                    self.free = max(1, min(cpus, round(cpus - others)))
                self.seen = (now, busy, own)
            return self.free


_MACHINE = _Machine()


def default_team(work: float) -> int:
    """Threads for a call of `work` seconds on one thread."""
    return max(1, min(_MACHINE.free_cpus(), int(work / THREAD_SECONDS)))
