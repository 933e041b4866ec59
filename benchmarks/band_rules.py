#!/usr/bin/env python3
"""Rules shared by bands of rho: the front door with its rule-dominated columns on the band entry
(near_interface_six_columns_band) against the same front door with every column on its own rule
(the fast columns entry), interleaved, on fills where rules are most of the work.

    PYTHONPATH=<build dir> python benchmarks/band_rules.py [--repeats 3] [--threads 1,2]
                                                          [--tols 1e-6,1e-10] [--sample 300]

Times are the best of the repeats (wall clock). The error is the worst row error (the package's
norm: units where k_p = 1) of the rows with bands against the adaptive path at rtol 1e-12 on a
sample of rows, over tol; the estimate is what six_integrals(..., return_error=True) returns,
with and without bands. A last table times the native entries alone on one-member columns.

Fills (7 MHz, eps_r 13, 5 mS/m, metres unless said; benchmarks/interpolation.py's):
  horizontal  a horizontal wire above 8 buried radials: nearly one rho per pair (most of it
              interpolated in rho: the bands serve the interpolation's nodes and the rest);
  vertical    5 scattered vertical wires above the radials' points;
  random      3000 random (rho, z, zp), rho in (0.05, 30)/k_p, z and -zp in (0, 2)/k_p, average
              ground at 10 MHz: one member per rho, nothing to interpolate.
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _errors, _fill, _grouping, _model, _plan

from interpolation import adaptive_rows, horizontal_fill, vertical_fill  # this script runs from benchmarks/


def random_fill(n: int = 3000, seed: int = 2):
    k_p, k_m = ni.ground_wavenumbers(15, 5e-3, 10e6)
    rng = np.random.default_rng(seed)
    rho, z, zp = rng.uniform(0.05, 30, n), rng.uniform(0, 2, n), -rng.uniform(0, 2, n)
    return k_p, k_m, rho / k_p, z / k_p, zp / k_p


FILLS = {"horizontal": horizontal_fill, "vertical": vertical_fill, "random": random_fill}


def fill_with(bands: bool, *args, **kw) -> tuple[float, _fill.Fill]:
    """One fill with the band entry on or off, and its wall-clock seconds."""
    saved = _plan.BAND_ENTRY
    _plan.BAND_ENTRY = saved if bands else "(no band entry)"
    try:
        t0 = time.perf_counter()
        done = _fill.fill(*args, **kw)
        return time.perf_counter() - t0, done
    finally:
        _plan.BAND_ENTRY = saved


def native_table(repeats: int) -> None:
    """The two entries alone: 2000 one-member columns at distinct rho, in the front door's bands."""
    gx, gw = np.polynomial.legendre.leggauss(8)
    k_p, k_m, rho, z, zp = random_fill(2000, seed=3)
    cols = _grouping.group_columns(rho, z, zp, 1e-8, max(abs(k_m), k_p))
    columns = np.arange(cols.n_columns)
    sizes = np.diff(cols.offsets).astype(float)
    print("\n| native, 2000 one-member columns, 1 thread | p | bands | fast entry s | band entry s | speed-up "
          "| worst row error fast / band |")
    print("|---|---|---|---|---|---|---|")
    for p in (1, 3):
        order, starts = _plan.band_order(max(abs(k_m), k_p), cols, columns, _model.Settings("columns", 8, p), sizes,
                                         np.ones(columns.size, dtype=bool))
        members = np.concatenate([np.arange(cols.offsets[c], cols.offsets[c + 1]) for c in order])
        offsets = np.concatenate(([0], np.cumsum(sizes[order]))).astype(np.int64)
        args = (k_p, k_m, cols.rho[order], offsets, cols.z[members], cols.zp[members], 1.5, p, 3.0, 1, gx, gw)
        bands = np.append(np.flatnonzero(starts), columns.size)
        want = adaptive_rows(k_p, k_m, np.repeat(cols.rho[order], sizes[order].astype(int)), cols.z[members],
                             cols.zp[members])
        t_fast, t_band = [], []
        for _ in range(repeats):
            t0 = time.perf_counter()
            fast = nia.near_interface_six_columns_fast(*args)
            t_fast.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            band = nia.near_interface_six_columns_band(*args, bands)
            t_band.append(time.perf_counter() - t0)
        e_fast, e_band = (_errors.worst_row_error(r, want, k_p) for r in (fast, band))
        print(f"| | {p} | {bands.size - 1} | {min(t_fast):.3f} | {min(t_band):.3f} | "
              f"{min(t_fast) / min(t_band):.2f}x | {e_fast:.1e} / {e_band:.1e} |", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--sample", type=int, default=300, help="rows checked against the adaptive path")
    ap.add_argument("--fills", default=",".join(FILLS))
    ap.add_argument("--tols", default="1e-6,1e-10")
    args = ap.parse_args()
    if not hasattr(nia, _plan.BAND_ENTRY):
        raise SystemExit(f"this build has no {_plan.BAND_ENTRY}")
    print(f"band ratio {_plan.BAND_RATIO}, at most {_plan.BAND_MEMBERS} members a column\n")
    print("| fill | pairs | tol | threads | own rules s | bands s | speed-up | worst row error / tol "
          "| estimate own / bands |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in args.fills.split(","):
        k_p, k_m, rho, z, zp = FILLS[name]()
        sample = np.unique(np.linspace(0, rho.size - 1, min(args.sample, rho.size)).round().astype(int))
        want = adaptive_rows(k_p, k_m, rho[sample], z[sample], zp[sample])
        for tol in (float(t) for t in args.tols.split(",")):
            for threads in (int(t) for t in args.threads.split(",")):
                t_own, t_band = [], []
                for _ in range(args.repeats):
                    t, own = fill_with(False, k_p, k_m, rho, z, zp, tol=tol, n_threads=threads)
                    t_own.append(t)
                    t, done = fill_with(True, k_p, k_m, rho, z, zp, tol=tol, n_threads=threads)
                    t_band.append(t)
                err = _errors.worst_row_error(done.rows[sample], want, k_p)
                to, tb = min(t_own), min(t_band)
                print(f"| {name} | {rho.size} | {tol:.0e} | {threads} | {to:.3f} | {tb:.3f} | {to / tb:.2f}x "
                      f"| {err / tol:.2f} | {own.estimate:.1e} / {done.estimate:.1e} |", flush=True)
    native_table(args.repeats)


if __name__ == "__main__":
    main()
