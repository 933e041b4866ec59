#!/usr/bin/env python3
"""The cost of a loose tolerance: the front door at tol 1e-4 against 1e-10 on the same fills,
the two interleaved in one process, with each side's worst row error and the bound's estimate.

    PYTHONPATH=<build dir> python benchmarks/loose_tol.py [--repeats 5] [--threads 1 2] [--fills ...]

Fills:
  vertical-flat  the wire above an electrode of vertical_grid_fill.py (172,800 pairs) through
                 six_integrals;
  vertical-grid  the same pairs through six_integrals_grid (obs: the wire's 120 points, src: the
                 electrode's 120 points at each of the 12 separations);
  radial, demo   the fills of front_door.py (6400 and 9216 pairs).
Times are the best of the repeats after one call of each tolerance (wall clock, in this process:
not the first call of a fresh process, which also pays its first touches of memory). The error
is the worst row error (units where k_p = 1) on a sample: against a fine rule (16 Gauss points,
p 4) on every 37th pair of the vertical fill, against the adaptive path at rtol 1e-12 on every
16th pair of the others. The estimate is the bound the fill returns (return_error=True).
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import _near_interface_accel as nia
import near_interface as ni

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from front_door import demo_fill, radial_fill  # noqa: E402
from references import fine_columns_reference  # noqa: E402
from vertical_grid_fill import fill as vertical_fill  # noqa: E402

TOLS = (1e-4, 1e-10)


def fills() -> dict[str, tuple[Callable[..., Any], tuple[Any, ...], tuple[Any, ...], np.ndarray]]:
    """name: (function, its arguments, the pairs (k_p, k_m, rho, z, zp) flat in the rows' order,
    the sampled flat row indices)."""
    out = {}
    d = vertical_fill()
    k_p, k_m = float(d["k_p"]), complex(d["k_m"])
    flat = (k_p, k_m, d["rho"], d["z"], d["zp"])
    out["vertical-flat"] = (ni.six_integrals, flat, flat, np.arange(0, d["rho"].size, 37))
    z, zp, seps = np.unique(d["z"]), np.unique(d["zp"]), np.unique(d["rho"])
    obs = np.column_stack([np.zeros(z.size), np.zeros(z.size), z])
    src = np.column_stack([np.repeat(seps, zp.size), np.zeros(seps.size * zp.size), np.tile(zp, seps.size)])
    # rows[i, j]: obs i against src j
    grid_pairs = (k_p, k_m, np.tile(src[:, 0], z.size), np.repeat(z, src.shape[0]), np.tile(src[:, 2], z.size))
    out["vertical-grid"] = (ni.six_integrals_grid, (k_p, k_m, obs, src), grid_pairs,
                            np.arange(0, z.size * src.shape[0], 37))
    for name, make in (("radial", radial_fill), ("demo", demo_fill)):
        pairs = make()
        out[name] = (ni.six_integrals, pairs, pairs, np.arange(0, pairs[2].size, 16))
    return out


def reference(name: str, pairs: tuple[Any, ...], sample: np.ndarray) -> np.ndarray:
    k_p, k_m, rho, z, zp = pairs
    if name.startswith("vertical"):
        return np.asarray(fine_columns_reference(k_p, k_m, rho[sample], z[sample], zp[sample]))
    gx, gw = np.polynomial.legendre.leggauss(8)
    return np.asarray(nia.near_interface_six_batch(k_p, k_m, rho[sample], z[sample], zp[sample], 1e-12, 40.0, 40, 0.1,
                                                   gx, gw))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--fills", nargs="+", default=["vertical-flat", "vertical-grid", "radial", "demo"])
    args = ap.parse_args()
    all_fills = fills()
    print(f"Load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; best of {args.repeats}, "
          f"tol 1e-4 and 1e-10 interleaved\n")
    print("| fill | threads | s at 1e-4 | s at 1e-10 | 1e-10 / 1e-4 | worst row error 1e-4 | estimate 1e-4 "
          "| worst row error 1e-10 | estimate 1e-10 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in args.fills:
        fn, call_args, pairs, sample = all_fills[name]
        ref = reference(name, pairs, sample)
        for threads in args.threads:
            best = {tol: np.inf for tol in TOLS}
            got = {}
            for tol in TOLS:
                got[tol] = fn(*call_args, tol=tol, n_threads=threads, return_error=True)
            for _ in range(args.repeats):
                for tol in TOLS:
                    t0 = time.perf_counter()
                    fn(*call_args, tol=tol, n_threads=threads)
                    best[tol] = min(best[tol], time.perf_counter() - t0)
            err = {tol: float(ni._errors.row_errors(got[tol][0].reshape(-1, 6)[sample], ref, pairs[0]).max())
                   for tol in TOLS}
            print(f"| {name} | {threads} | {best[1e-4]:.4f} | {best[1e-10]:.4f} | {best[1e-10] / best[1e-4]:.2f}x "
                  f"| {err[1e-4]:.1e} | {got[1e-4][1]:.1e} | {err[1e-10]:.1e} | {got[1e-10][1]:.1e} |", flush=True)
    print(f"\nLoad average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
