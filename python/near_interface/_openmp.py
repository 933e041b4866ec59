"""How the module's OpenMP threads wait, settled before the OpenMP runtime reads its
environment: once, as it loads (GCC's) or at the first OpenMP call (LLVM's).

Threads that spin while they wait take cores from every other process on a shared machine,
and a fill makes many module calls: between two of them, and at the end of each parallel
loop, a spinning team of every CPU held the machine (three times the time of eight threads
at a load of 10 on 15 cores). So unless the user chose a policy, the threads sleep while
they wait. The setting lasts only for the import: processes started later see the
environment as the user left it."""
from __future__ import annotations

import importlib
import math
import os
import sys
from typing import Any

import numpy as np

# Settings by which a user chooses how OpenMP threads wait (GCC's runtime, LLVM's and Intel's).
USER_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "KMP_LIBRARY")


def load_module() -> None:
    """Imports _near_interface_accel with passive OpenMP waits, unless the user set how threads
    wait or the module (and so its runtime) is loaded already."""
    if "_near_interface_accel" in sys.modules or any(k in os.environ for k in USER_SETTINGS):
        importlib.import_module("_near_interface_accel")
        return
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    try:
        module = importlib.import_module("_near_interface_accel")
        _first_openmp_call(module)
    finally:
        os.environ.pop("OMP_WAIT_POLICY", None)


def _first_openmp_call(module: Any) -> None:
    """A columns call of no columns: it asks OpenMP for its team size, which starts a runtime
    that starts on first use."""
    empty, node = np.zeros(0), 1 / math.sqrt(3)
    try:
        module.near_interface_six_columns(1.0, 1.0 - 0.5j, empty, np.zeros(1, dtype=np.int64), empty, empty, 40.0,
                                          1, 0.1, 0, np.array([-node, node]), np.ones(2))
    except (TypeError, ValueError, AttributeError):  # another build of the module: its runtime starts later
        pass
