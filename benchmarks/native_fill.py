#!/usr/bin/env python3
"""Large fills on 1 and 8 threads, this front door against the front door of a baseline
commit (default: where this branch left main), both on this build's module, interleaved.

    PYTHONPATH=<build dir> python benchmarks/native_fill.py [--baseline COMMIT] [--repeats 3]
                                                           [--tol 1e-6] [--threads 1,8]

Fills (7 MHz, eps_r 13, 5 mS/m, metres):
  horizontal  a horizontal wire (2000 points, 0.5 wavelength, 0.1 wavelength high) against a
              buried wire (1000 points, 0.15 wavelength, 0.05 wavelength deep) that crosses
              under it at an angle: one (z, zp) pair, nearly one rho per pair (interpolated);
  slanted     the same with the upper wire slanted from 0.1 to 0.3 wavelength high (1500
              points) against 800 buried points: 1500 (z, zp) pairs (interpolated);
  product     a vertical wire (200 points) above a vertical electrode (200 points) at 24
              separations (10 MHz, eps_r 15): every separation a 200 x 200 grid (products).

Times are the best of the repeats (wall clock of six_integrals, pairs made beforehand). For
the product fill, `grid s` is the time spent inside the module's grid entry during this
front door's call, and `/grid` the call's time over it. `rows` compares this front door's
rows with the baseline's: `bitwise` where every row is equal bit for bit, else the largest
row change over the row's largest modulus.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import _near_interface_accel as nia
import near_interface as ni

from interpolation import load_baseline  # this script runs from benchmarks/

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wires(n_a: int, n_b: int, slant: bool) -> tuple[Any, ...]:
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)
    lam = 2 * np.pi / k_p
    s = (np.arange(n_a) + 0.5) / n_a
    xa = (s - 0.5) * 0.5 * lam
    za = 0.1 * lam + (0.2 * lam * s if slant else 0.0 * s)
    t = (np.arange(n_b) + 0.5) / n_b - 0.5
    xb, yb = 0.1 * lam + 0.09 * lam * t, 0.05 * lam + 0.12 * lam * t
    rho = np.hypot(xa[:, None] - xb[None, :], yb[None, :]).ravel()
    return k_p, k_m, rho, np.repeat(za, n_b), np.full(rho.size, -0.05 * lam)


def product_fill() -> tuple[Any, ...]:
    f = 10e6
    wl = 299792458.0 / f
    k_p, k_m = ni.ground_wavenumbers(15, 5e-3, f)
    z = 0.1 + np.linspace(0.0, 0.25 * wl, 200)
    zp = -np.linspace(0.0, 0.1 * wl, 200)
    seps = np.geomspace(0.3, 30.0, 24)
    rho = np.repeat(seps, z.size * zp.size)
    return (k_p, k_m, rho, np.tile(np.repeat(z, zp.size), seps.size), np.tile(np.tile(zp, z.size), seps.size))


FILLS: dict[str, Callable[[], tuple[Any, ...]]] = {
    "horizontal": lambda: wires(2000, 1000, False),
    "slanted": lambda: wires(1500, 800, True),
    "product": product_fill,
}


class GridClock:
    """Seconds spent inside the module's grid entry while installed."""

    def __init__(self) -> None:
        self.seconds = 0.0
        self._entry = nia.near_interface_six_grid

    def __enter__(self) -> GridClock:
        def timed(*a: Any, **kw: Any) -> Any:
            t = time.perf_counter()
            try:
                return self._entry(*a, **kw)
            finally:
                self.seconds += time.perf_counter() - t
        nia.near_interface_six_grid = timed
        return self

    def __exit__(self, *exc: Any) -> None:
        nia.near_interface_six_grid = self._entry


def rows_change(now: np.ndarray, base: np.ndarray) -> str:
    if np.array_equal(now, base):
        return "bitwise"
    size = np.abs(base).max(axis=-1)
    return f"{float(np.max(np.abs(now - base).max(axis=-1) / np.where(size > 0, size, 1.0))):.1e}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", default=None, help="commit (default: git merge-base HEAD main)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--fills", default=",".join(FILLS))
    args = ap.parse_args()
    commit = args.baseline or subprocess.run(["git", "-C", ROOT, "merge-base", "HEAD", "main"], check=True,
                                             capture_output=True, text=True).stdout.strip()[:7]
    threads = [int(t) for t in args.threads.split(",")]
    lo, hi = threads[0], threads[-1]
    with tempfile.TemporaryDirectory() as folder:
        base = load_baseline(commit, folder)
        print(f"tol {args.tol:g}, best of {args.repeats}, baseline {commit}\n")
        print(f"| fill | pairs | threads | {commit} s | now s | speed-up | now {lo}/{hi} threads | grid s | /grid "
              f"| rows |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for name in args.fills.split(","):
            fill = FILLS[name]()
            best: dict[tuple[str, int], float] = {}
            grid: dict[int, float] = {}
            rows: dict[str, np.ndarray] = {}
            for _ in range(args.repeats):
                for n in threads:  # interleaved: baseline, now, per thread count
                    for side, module in (("base", base), ("now", ni)):
                        with GridClock() as clock:
                            t = time.perf_counter()
                            rows[side] = module.six_integrals(*fill, tol=args.tol, n_threads=n)
                            seconds = time.perf_counter() - t
                        key = (side, n)
                        if seconds < best.get(key, np.inf):
                            best[key] = seconds
                            if side == "now":
                                grid[n] = clock.seconds
            change = rows_change(rows["now"], rows["base"])
            for n in threads:
                b, w = best[("base", n)], best[("now", n)]
                scaling = f"{best[('now', lo)] / best[('now', hi)]:.2f}x" if n == hi else ""
                g = grid[n]
                print(f"| {name} | {fill[2].size} | {n} | {b:.3f} | {w:.3f} | {b / w:.2f}x | {scaling} "
                      f"| {g:.3f} | {w / g:.2f}x |" if g > 0 else
                      f"| {name} | {fill[2].size} | {n} | {b:.3f} | {w:.3f} | {b / w:.2f}x | {scaling} | | |",
                      f" {change} |", sep="", flush=True)


if __name__ == "__main__":
    sys.exit(main())
