"""Ctrl-C latency of every native entry and of the front door: the time from SIGINT to
KeyboardInterrupt, on long calls at p = 7 (rules of up to millions of nodes) with the default
team, with the machine as found and with more busy processes than CPUs.

    PYTHONPATH=<build dir> python benchmarks/ctrl_c.py [--repeats 5] [--loads idle busy]

Each call is sized to last about 30 s at a rate measured first on a small call of its kind,
and gets SIGINT 1.5 s in (each run in a child process of its own). Target: 0.2 s typically,
1 s at worst.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

CHILD = r"""
import json, os, signal, sys, threading, time
import numpy as np
import _near_interface_accel as nia
import near_interface as ni
signal.signal(signal.SIGINT, signal.default_int_handler)
GX, GW = np.polynomial.legendre.leggauss(8)
rng = np.random.default_rng(1)
make = MAKE


def timed(n):
    t = time.perf_counter()
    make(n)
    return time.perf_counter() - t


probe = PROBE
n = int(max(probe, probe * 30.0 / min(timed(probe), timed(probe))))
sent = []


def fire():
    time.sleep(1.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=fire).start()
try:
    make(n)
    print(json.dumps(None))
except KeyboardInterrupt:
    print(json.dumps(time.monotonic() - sent[0]))
"""

CALLS = {
    "six_batch": ("lambda n: nia.near_interface_six_batch(1.0, 2 - 0.5j, rng.uniform(0.1, 150, n), "
                  "rng.uniform(0, 1, n), -rng.uniform(0, 1, n), 1e-10, 40.0, 30, 0.1, GX, GW)", 100),
    "six_columns": ("lambda n: nia.near_interface_six_columns(1.0, 2 - 0.5j, rng.uniform(1, 150, n), "
                    "np.arange(0, 100 * n + 1, 100), rng.uniform(0, 1, 100 * n), -rng.uniform(0, 1, 100 * n), "
                    "40.0, 7, 0.1, 0, GX, GW)", 8),
    "six_columns_fast": ("lambda n: nia.near_interface_six_columns_fast(1.0, 2 - 0.5j, rng.uniform(1, 150, n), "
                         "np.arange(0, 100 * n + 1, 100), rng.uniform(0, 1, 100 * n), -rng.uniform(0, 1, 100 * n), "
                         "40.0, 7, 0.1, 0, GX, GW)", 8),
    "six_columns_band": ("lambda n: nia.near_interface_six_columns_band(1.0, 2 - 0.5j, "
                         "np.sort(rng.uniform(1, 30, n)), np.arange(0, 100 * n + 1, 100), rng.uniform(0, 1, 100 * n), "
                         "-rng.uniform(0, 1, 100 * n), 40.0, 7, 0.1, 0, GX, GW, np.append(np.arange(0, n, 8), n))", 16),
    "six_grid": ("lambda n: nia.near_interface_six_grid(1.0, 2 - 0.5j, rng.uniform(1, 30, n), "
                 "np.arange(0, 10 * n + 1, 10), np.sort(rng.uniform(0, 1, 10 * n)), np.arange(0, 10 * n + 1, 10), "
                 "np.sort(-rng.uniform(0, 1, 10 * n)), 40.0, 7, 0.1, 0, GX, GW)", 8),
    "front door": ("lambda n: ni.six_integrals(1.0, 2 - 0.5j, rng.uniform(0.1, 100, n).repeat(4), "
                   "rng.uniform(0, 1, 4 * n), -rng.uniform(0, 1, 4 * n), tol=1e-10)", 250),
}


def latency(make: str, probe: int) -> float | None:
    script = CHILD.replace("MAKE", make).replace("PROBE", str(probe))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise RuntimeError(run.stderr[-2000:])
    return json.loads(run.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--loads", nargs="+", default=["idle", "busy"], choices=["idle", "busy"])
    args = ap.parse_args()
    cpus = len(os.sched_getaffinity(0))
    print(f"{cpus} CPUs; ms from SIGINT to KeyboardInterrupt over {args.repeats} runs\n")
    print("| entry | load | median | worst |")
    print("|---|---|---|---|")
    for load in args.loads:
        # busy: half again as many spinning processes as CPUs
        procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cpus * 3 // 2)] \
            if load == "busy" else []
        try:
            time.sleep(1.0 if procs else 0.0)
            label = f"{load} (load {os.getloadavg()[0]:.0f})"
            for name, (make, probe) in CALLS.items():
                got = [latency(make, probe) for _ in range(args.repeats)]
                if any(g is None for g in got):
                    print(f"| {name} | {label} | returned before the signal | |")
                    continue
                print(f"| {name} | {label} | {np.median(got) * 1e3:.0f} | {max(got) * 1e3:.0f} |", flush=True)
        finally:
            for p in procs:
                p.kill()
            for p in procs:
                p.wait()


if __name__ == "__main__":
    main()
