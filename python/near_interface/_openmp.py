"""How the module's OpenMP threads wait, settled before the module loads the OpenMP runtime
(which reads its environment once, as it loads).

Threads that spin while they wait take cores from every other process on a shared machine,
and a fill makes many module calls: between two of them, and at the end of each parallel
loop, a spinning team of every CPU held the machine (three times the time of eight threads
at a load of 10 on 15 cores). So unless the user chose a policy, the threads sleep while
they wait. The setting lasts only for the import: processes started later see the
environment as the user left it."""
from __future__ import annotations

import importlib
import os
import sys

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
        importlib.import_module("_near_interface_accel")
    finally:
        os.environ.pop("OMP_WAIT_POLICY", None)
