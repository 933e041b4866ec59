"""The default team (n_threads=0) against fixed teams on the four fills of loose_tol.py, with
the machine as it is and with every CPU busy with another process.

    PYTHONPATH=<build dir> python benchmarks/threads.py [--repeats 7] [--threads 1 2 4 8 ...]
                                                        [--loads idle busy] [--tol 1e-8]

Per fill and load, each team's best of --repeats runs, interleaved (one run of every team per
round, so that a change of the machine's load meets them all), and the default's time over
the best fixed team's (target: at most 1.2). `busy` starts one spinning Python process per
CPU this process may use and ends them afterwards. The OpenMP wait policy is the one the
front door sets at import (passive, unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set).
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]

from loose_tol import fills  # noqa: E402
from near_interface._team import usable_cpus  # noqa: E402

FILLS = ("vertical-flat", "vertical-grid", "radial", "demo")


def busy_processes(n: int) -> list[subprocess.Popen]:
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def measure(all_fills, teams: list[int], repeats: int, tol: float) -> dict[tuple[str, int], float]:
    best: dict[tuple[str, int], float] = {}
    for name in FILLS:
        fn, call_args, _, _ = all_fills[name]
        for team in teams:  # warm-up: first calls load the rules' tables
            fn(*call_args, tol=tol, n_threads=team)
        for _ in range(repeats):
            for team in teams:
                t0 = time.perf_counter()
                fn(*call_args, tol=tol, n_threads=team)
                t = time.perf_counter() - t0
                best[name, team] = min(best.get((name, team), t), t)
    return best


def main() -> None:
    cpus = usable_cpus()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--threads", type=int, nargs="+", default=sorted({1, 2, 4, 8, cpus} & set(range(1, cpus + 1))))
    ap.add_argument("--loads", nargs="+", default=["idle", "busy"], choices=["idle", "busy"])
    ap.add_argument("--tol", type=float, default=1e-8)
    args = ap.parse_args()
    all_fills = fills()
    teams = [0, *args.threads]

    print(f"{cpus} CPUs usable; tol {args.tol:g}; best of {args.repeats} interleaved runs, ms; "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(front door: passive)')}\n")
    print("| fill | load | default | " + " | ".join(f"{t} thr" for t in args.threads)
          + " | best fixed | default / best |")
    print("|---|---|---|" + "---|" * len(args.threads) + "---|---|")
    for load in args.loads:
        before = os.getloadavg()[0]
        procs = busy_processes(cpus) if load == "busy" else []
        try:
            if procs:
                time.sleep(1.0)
            best = measure(all_fills, teams, args.repeats, args.tol)
        finally:
            for p in procs:
                p.kill()
            for p in procs:
                p.wait()
        label = f"{load} (load {before:.1f})"
        for name in FILLS:
            fixed = {t: best[name, t] for t in args.threads}
            top = min(fixed, key=fixed.__getitem__)
            print(f"| {name} | {label} | {best[name, 0] * 1e3:.1f} | "
                  + " | ".join(f"{fixed[t] * 1e3:.1f}" for t in args.threads)
                  + f" | {fixed[top] * 1e3:.1f} ({top}) | {best[name, 0] / fixed[top]:.2f} |")


if __name__ == "__main__":
    main()
