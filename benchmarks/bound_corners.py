#!/usr/bin/env python3
"""The error bound in the corners of the domain: per family of fills (tests/references.py's
CORNER_FAMILIES), the worst row error of six_integrals against a fine column rule, checked
against a second fine rule and the adaptive path at rtol 1e-12 (their agreement printed),
the estimate, and estimate / error. The bound must never be below the error and at most
100x above it (or at the rounding level 1e-12).

    PYTHONPATH=<build dir> python benchmarks/bound_corners.py [--seeds 3] [--pairs 40] [--quick]

Families (units where k_p = 1, k_max = max(|k_m|, k_p)): near the axis (rho 1e-9 .. 1e-3,
z and |zp| 0 .. 1e-3), on and near the interface out to k_max rho = 1e4, and pairs spread
over k_max rho 1e-3 .. 1e4 and heights 0 .. 10 / k_max at |k_m|/k_p = 1e5 and over a nearly
lossless ground (eps_r 10, tan delta 1e-4); grounds matched, near-matched (1.0000001 - 1e-9j),
average (eps_r 15, tan delta 0.6) and sea water at 10 Hz (|k_m|/k_p 8.5e4).
"""
from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np

from near_interface import _errors, _fill

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from references import CORNER_FAMILIES, corner_references  # noqa: E402

TOLS = [1e-2, 1e-4, 1e-6, 1e-8, 1e-10]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--pairs", type=int, default=40)
    ap.add_argument("--quick", action="store_true", help="tols 1e-4 and 1e-8 only")
    args = ap.parse_args()
    tols = [1e-4, 1e-8] if args.quick else TOLS
    print("| family | ground | seed | references agree | tol | worst error | estimate | estimate / error | s |")
    print("|---|---|---|---|---|---|---|---|---|")
    worst_low, worst_high = np.inf, 0.0
    for name, ground, k_m, make in CORNER_FAMILIES:
        for seed in range(args.seeds):
            rho, z, zp = make(np.random.default_rng(seed), k_m, args.pairs, 1e4)
            want, agree = corner_references(k_m, rho, z, zp)
            for tol in tols:
                t0 = time.perf_counter()
                try:
                    done = _fill.fill(1.0, k_m, rho, z, zp, tol=tol)
                except ValueError as e:
                    print(f"| {name} | {ground} | {seed} | {agree.max():.1e} | {tol:g} | refused: {str(e)[-90:]} |")
                    continue
                t = time.perf_counter() - t0
                err = float(_errors.row_errors(done.rows, want, 1.0).max())
                ratio = done.estimate / max(err, 1e-300)
                if err > agree.max():
                    worst_low = min(worst_low, ratio)
                if err > 1e-12:
                    worst_high = max(worst_high, ratio)
                flag = " **below**" if err > done.estimate + agree.max() else ""
                print(f"| {name} | {ground} | {seed} | {agree.max():.1e} | {tol:g} | {err:.2e} | {done.estimate:.2e} "
                      f"| {ratio:.3g}{flag} | {t:.3f} |", flush=True)
    print(f"\nLeast estimate / error (errors above the references' agreement): {worst_low:.3g}; "
          f"largest (errors above 1e-12): {worst_high:.3g}")


if __name__ == "__main__":
    main()
