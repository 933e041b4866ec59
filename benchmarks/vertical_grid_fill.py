#!/usr/bin/env python3
"""A vertical wire above a vertical electrode, through the front door (near_interface.six_integrals)
of this build against a baseline build, in metres, on 2 threads.

    PYTHONPATH=<build dir> python benchmarks/vertical_grid_fill.py --baseline DIR [--repeats 3] [--threads 2]

DIR holds the baseline's `near_interface` package and its `_near_interface_accel` module, e.g.

    mkdir -p DIR && git archive 9330f99 python/near_interface | tar -x -C DIR --strip-components=1
    ln -s <baseline build>/_near_interface_accel*.so DIR/

The fill: 10 MHz (lambda = 30 m), average ground (eps_r 15, 5 mS/m); a vertical wire of 0.25
lambda from 0.1 m up, 120 points, above a vertical electrode of 0.1 lambda from the surface
down, 120 points, at 12 horizontal separations from 0.3 m to 30 m: 172,800 pairs, every
separation a 120 x 120 grid of heights. Each side runs in a child process of its own (the two
builds cannot share one), the two interleaved, and times its six_integrals call (wall clock,
best of the repeats, and the CPU seconds of all its threads; the import and the pairs are not
timed). Accuracy: the worst row error of
each side against a fine rule (member loop, 16 Gauss points, p 4, detour 3, lam_mult 3) on every
37th pair.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, sys, time
import numpy as np
import near_interface as ni
tol, threads, out = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
d = np.load(sys.argv[4])
t, c = time.perf_counter(), time.process_time()
rows = ni.six_integrals(float(d["k_p"]), complex(d["k_m"]), d["rho"], d["z"], d["zp"], tol=tol, n_threads=threads)
dt, dc = time.perf_counter() - t, time.process_time() - c
np.save(out, rows)
print(json.dumps({"seconds": dt, "cpu": dc}))
"""


def fill() -> dict[str, np.ndarray]:
    import near_interface as ni

    f = 10e6
    wl = 299792458.0 / f
    k_p, k_m = ni.ground_wavenumbers(15, 5e-3, f)
    z = 0.1 + np.linspace(0.0, 0.25 * wl, 120)
    zp = -np.linspace(0.0, 0.1 * wl, 120)
    seps = np.geomspace(0.3, 30.0, 12)
    rho = np.repeat(seps, z.size * zp.size)
    zz = np.tile(np.repeat(z, zp.size), seps.size)
    zzp = np.tile(np.tile(zp, z.size), seps.size)
    return dict(k_p=np.float64(k_p), k_m=np.complex128(k_m), rho=rho, z=zz, zp=zzp)


def run_child(path: str, tol: float, threads: int, data: str, out: str) -> tuple[float, float]:
    """(wall seconds, CPU seconds of all threads) of one fill in a child on path."""
    env = dict(os.environ, PYTHONPATH=path)
    res = subprocess.run([sys.executable, "-c", CHILD, str(tol), str(threads), out, data], env=env,
                         capture_output=True, text=True, check=True)
    got = json.loads(res.stdout.strip().splitlines()[-1])
    return float(got["seconds"]), float(got["cpu"])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", required=True, help="folder with the baseline package and module")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--tols", type=float, nargs="+", default=[1e-6, 1e-10])
    args = ap.parse_args()
    here = os.environ.get("PYTHONPATH", "")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from references import fine_columns_reference, row_relative_error

    d = fill()
    sample = np.arange(0, d["rho"].size, 37)
    ref = fine_columns_reference(float(d["k_p"]), complex(d["k_m"]), d["rho"][sample], d["z"][sample],
                                 d["zp"][sample])
    print(f"vertical wire 0.25 lambda (120 points) x vertical electrode 0.1 lambda (120 points), 12 separations, "
          f"{d['rho'].size} pairs, {args.threads} threads, best of {args.repeats} interleaved runs")
    print()
    print("| tol | baseline s (CPU s) | this build s (CPU s) | speed-up, wall (CPU) | worst row error, baseline | "
          "worst row error, this build |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "fill.npz")
        np.savez(data, **d)
        for tol in args.tols:
            best = {"base": (np.inf, np.inf), "new": (np.inf, np.inf)}
            for _ in range(args.repeats):
                for side, path in (("base", args.baseline), ("new", here)):
                    wall, cpu = run_child(path, tol, args.threads, data, os.path.join(tmp, f"{side}.npy"))
                    best[side] = (min(best[side][0], wall), min(best[side][1], cpu))
            err = {side: row_relative_error(np.load(os.path.join(tmp, f"{side}.npy"))[sample], ref).max()
                   for side in best}
            (bw, bc), (nw, nc) = best["base"], best["new"]
            print(f"| {tol:g} | {bw:.2f} ({bc:.2f}) | {nw:.2f} ({nc:.2f}) | {bw / nw:.2f}x ({bc / nc:.2f}x) | "
                  f"{err['base']:.1e} | {err['new']:.1e} |")


if __name__ == "__main__":
    main()
