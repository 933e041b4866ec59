#!/usr/bin/env python3
"""Fills from power frequency up: one grounding layout in metres (a 10 m x 10 m grid of buried
conductors 0.5 m deep, 11 x 11 points, against observation points on the surface and on a
rod), filled at 50 Hz over sea water and over soil and at 1 MHz over average ground, runs
interleaved; times are the best of the repeats, with their ratio to the 1 MHz fill, the
worst row error against the adaptive path at rtol 1e-12 (every 9th pair), each fill's
estimate, and, under norm="component", the worst error of I1 over |I1|.

    PYTHONPATH=<build dir> python benchmarks/low_frequency.py [--tol 1e-6] [--repeats 3]
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _errors

GROUNDS = {"50 Hz, sea water": (80, 4.0, 50.0), "50 Hz, soil 0.01 S/m": (10, 0.01, 50.0),
           "1 MHz, average ground": (15, 5e-3, 1e6)}


def layout():
    """rho, z, zp of the grid's points (depth 0.5 m) against 25 surface points and a 2 m rod."""
    x, y = np.meshgrid(np.linspace(0, 10, 11), np.linspace(0, 10, 11))
    src = np.stack([x.ravel(), y.ravel()], axis=1)
    obs = np.array([(1.3 * i, 0.7 * j, 0.0) for i in range(5) for j in range(5)] + [(5.0, 5.0, h) for h in
                                                                                    np.linspace(0.1, 2.0, 8)])
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1]).ravel()
    z = np.repeat(obs[:, 2], src.shape[0])
    return rho, z, np.full(rho.size, -0.5)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    rho, z, zp = layout()
    sample = np.arange(0, rho.size, 9)
    gx, gw = np.polynomial.legendre.leggauss(8)
    cases = {}
    for name, (eps, sigma, f) in GROUNDS.items():
        k_p, k_m = ni.ground_wavenumbers(eps, sigma, f)
        ref = nia.near_interface_six_batch(k_p, k_m, rho[sample], z[sample], zp[sample], 1e-12, 40.0, 40, 0.1, gx, gw)
        cases[name] = (k_p, k_m, ref)
    for norm in ("row", "component"):
        best = {name: np.inf for name in cases}
        out = {}
        for _ in range(args.repeats):  # interleaved
            for name, (k_p, k_m, _ref) in cases.items():
                t0 = time.perf_counter()
                out[name] = ni.six_integrals(k_p, k_m, rho, z, zp, tol=args.tol, return_error=True, norm=norm)
                best[name] = min(best[name], time.perf_counter() - t0)
        print(f"\nnorm={norm!r}, tol {args.tol:g}, {rho.size} pairs\n")
        print("| ground | abs(k_m)/k_p | s | / 1 MHz | worst error | estimate | worst I1 error / abs(I1) |")
        print("|---|---|---|---|---|---|---|")
        base = best["1 MHz, average ground"]
        for name, (k_p, k_m, ref) in cases.items():
            rows, est = out[name]
            err = _errors.row_errors(rows[sample], ref, k_p, norm).max()
            i1 = np.max(np.abs(rows[sample, 1] - ref[:, 1]) / np.abs(ref[:, 1]))
            print(f"| {name} | {abs(k_m) / k_p:.3g} | {best[name]:.4f} | {best[name] / base:.2f} | {err:.1e} "
                  f"| {est:.1e} | {i1:.1e} |", flush=True)


if __name__ == "__main__":
    main()
