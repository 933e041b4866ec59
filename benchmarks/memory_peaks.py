"""Peak memory of a fill against the front door's estimate, per kind of fill.

    PYTHONPATH=build/dev python benchmarks/memory_peaks.py [--scale S]

Each fill runs in a fresh process, after a small warm-up fill of its kind (the thread team
and the allocator's pools exist). Measured above what the process held before the fill: the
peak resident set (VmHWM, reset through /proc/self/clear_refs) and the peak address space
(VmPeak; only where the fill's peak passes the warm-up's). The estimate is what the memory
check compares with the budget, from the fill's pairs, distinct pairs and columns.
"""
import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import near_interface as ni
from near_interface import _checks, _grouping, _memory

KM = 3.16 - 0.16j


def status():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, value = line.split(":", 1)
            if key in ("VmPeak", "VmSize", "VmHWM", "VmRSS"):
                out[key] = int(value.split()[0]) * 1024
    return out


def wires(n, rng):
    # wires of 20 segments in the air against rods of 20 in the ground, placed at random
    a = max(int(n ** 0.5) // 20, 1) * 20
    xy = lambda: rng.uniform(0, 30, (a // 20, 2)).repeat(20, axis=0)
    h = np.tile(np.linspace(0.1, 2.0, 20), a // 20)
    return np.column_stack([xy(), h]), np.column_stack([xy(), -h + 0.1])


def flat(obs, src):
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1]).reshape(-1)
    return rho, np.repeat(obs[:, 2], src.shape[0]), np.tile(src[:, 2], obs.shape[0])


def make(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "unique pairs" or kind.startswith("repeated x"):
        rep = int(kind[len("repeated x"):]) if kind != "unique pairs" else 1
        m = max(n // rep, 1)
        rho, z, zp = (np.tile(a, rep) for a in (rng.uniform(0, 6, m), rng.uniform(0, 1.5, m), -rng.uniform(0, 1.5, m)))
        return "flat", (rho, z, zp), dict(tol=1e-4)
    if kind == "interpolated":
        c = np.linspace(0.1, 1.0, 6)
        r, zz, zzp = np.meshgrid(np.linspace(0.05, 30.0, max(n // 36, 2)), c, -c, indexing="ij")
        return "flat", (r.ravel(), zz.ravel(), zzp.ravel()), dict(tol=1e-6)
    obs, src = wires(n, rng)
    if kind == "grid":
        return "grid", (obs, src), dict(tol=1e-6)
    return "flat", flat(obs, src), dict(tol=1e-6)


def run(how, args, kw):
    return (ni.six_integrals if how == "flat" else ni.six_integrals_grid)(1.0, KM, *args, **kw)


def shape(how, args, kw):
    if how == "flat":
        p = _checks.check_pairs(*args)
        cols = _grouping.group_columns(p.rho, p.z, p.zp, kw["tol"], abs(KM))
    else:
        from near_interface._grid_grouping import group_grid, levels_of
        obs, src = args
        cols = group_grid(levels_of(obs[:, :2], obs[:, 2]), levels_of(src[:, :2], src[:, 2]), kw["tol"], abs(KM))[0]
    return cols.row_to_member.size, cols.z.size, cols.n_columns


kind, n = sys.argv[1], int(sys.argv[2])
run(*make(kind, 4000, 2))
how, args, kw = make(kind, n, 1)
pairs, members, columns = shape(how, args, kw)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status()
start = time.perf_counter()
run(how, args, kw)
seconds = time.perf_counter() - start
after = status()
print(json.dumps(dict(kind=kind, pairs=pairs, members=members, columns=columns, seconds=seconds,
                      estimate=_memory.fill_bytes(pairs, members, columns, _memory.team_size(0), kind != "grid"),
                      rss=after["VmHWM"] - before["VmRSS"],
                      vm=after["VmPeak"] - before["VmSize"] if after["VmPeak"] > before["VmPeak"] else None)))
"""

# (kind, pairs at scale 1)
FILLS = [("unique pairs", 300_000), ("repeated x8", 1_600_000), ("interpolated", 2_000_000),
         ("flat", 2_000_000), ("grid", 2_000_000)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=float, default=1.0, help="pairs of each fill, times this")
    ap.add_argument("--json", action="store_true", help="print one JSON line per fill instead of the table")
    opts = ap.parse_args()
    if not opts.json:
        print(f"{'fill':<14} {'pairs':>9} {'members':>9} {'columns':>9} {'s':>6} {'estimate MB':>11} "
              f"{'RSS MB':>8} {'est/RSS':>7} {'VM MB':>8} {'est/VM':>6}")
    for kind, n in FILLS:
        run = subprocess.run([sys.executable, "-c", CHILD, kind, str(int(n * opts.scale))], capture_output=True,
                             text=True, check=True)
        r = json.loads(run.stdout)
        if opts.json:
            print(json.dumps(r))
            continue
        vm = f"{r['vm'] / 1e6:8.0f} {r['estimate'] / r['vm']:6.2f}" if r["vm"] else f"{'-':>8} {'-':>6}"
        print(f"{r['kind']:<14} {r['pairs']:>9} {r['members']:>9} {r['columns']:>9} {r['seconds']:6.2f} "
              f"{r['estimate'] / 1e6:11.0f} {r['rss'] / 1e6:8.0f} {r['estimate'] / r['rss']:7.2f} {vm}")


if __name__ == "__main__":
    main()
