#!/usr/bin/env python3
"""The error bound in the corners of the domain: per family of fills, the worst row error of
six_integrals against a fine column rule, checked against a second fine rule and the adaptive
path at rtol 1e-12 (their agreement printed), the estimate, and estimate / error. The bound must never be below the
error and at most 100x above it (or at the rounding level 1e-12).

    PYTHONPATH=<build dir> python benchmarks/bound_corners.py [--seeds 3] [--quick]

Families (units where k_p = 1; k_max = max(|k_m|, k_p)):
  near axis       rho 1e-9 .. 1e-3, z and |zp| 0 .. 1e-3 (log-uniform, a third exactly 0)
  interface       z = zp = 0 or 1e-6 .. 1e-3 off it, k_max rho 1e-3 .. 1e4
  lossless        eps_r 10, tan delta 1e-4: k_max rho 1 .. 1e4, k_p |zp| and k_p z 0 .. 1000
  ratio ends      |k_m|/k_p = 1e5 (sea water below 10 Hz) and 1: rho, z, |zp| 1e-6 .. 0.1/k_max..
Grounds of the near-axis and interface families: matched, near-matched 1.0000001 - 1e-9j,
average (eps_r 15, tan delta 0.6), sea water at 10 Hz (|k_m|/k_p 8.5e4).
"""
from __future__ import annotations

import argparse
import cmath
import pathlib
import sys
import time

import numpy as np

import _near_interface_accel as nia
from near_interface import _errors, _fill

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from references import fine_columns_reference  # noqa: E402

GX, GW = np.polynomial.legendre.leggauss(8)
GROUNDS = {"matched": 1.0 + 0j, "near-matched": 1.0000001 - 1e-9j, "average": cmath.sqrt(15 * (1 - 0.6j)),
           "sea water 10 Hz": 8.5e4 * cmath.exp(-0.25j * cmath.pi)}
LOSSLESS = cmath.sqrt(10 * (1 - 1e-4j))
TOLS = [1e-2, 1e-4, 1e-6, 1e-8, 1e-10]


def log_or_zero(r, n, lo, hi, zero=0.3):
    return np.where(r.random(n) < zero, 0.0, 10 ** r.uniform(np.log10(lo), np.log10(hi), n))


def near_axis(r, k_m, n):
    return 10 ** r.uniform(-9, -3, n), log_or_zero(r, n, 1e-9, 1e-3), -log_or_zero(r, n, 1e-9, 1e-3)


def interface(r, k_m, n):
    k_max = max(abs(k_m), 1.0)
    return (10 ** r.uniform(-3, 4, n) / k_max, log_or_zero(r, n, 1e-6, 1e-3, 0.5) / k_max,
            -log_or_zero(r, n, 1e-6, 1e-3, 0.5) / k_max)


def lossless(r, k_m, n):
    return 10 ** r.uniform(0, 4, n) / abs(k_m), log_or_zero(r, n, 1e-3, 1e3), -log_or_zero(r, n, 1e-3, 1e3)


def ratio_end(r, k_m, n):
    k_max = max(abs(k_m), 1.0)
    return (10 ** r.uniform(-6, 3, n) / k_max, log_or_zero(r, n, 1e-6, 10) / k_max,
            -log_or_zero(r, n, 1e-6, 10) / k_max)


FAMILIES = [("near axis", g, near_axis) for g in GROUNDS] + [("interface", g, interface) for g in GROUNDS] + [
    ("lossless", "tan delta 1e-4", lossless), ("ratio end", "1e5", ratio_end), ("ratio end", "matched", ratio_end)]
KM = {**GROUNDS, "tan delta 1e-4": LOSSLESS, "1e5": 1e5 * cmath.exp(-0.25j * cmath.pi)}


def references(k_m, rho, z, zp):
    """The truth rows (a fine rule: 16 points on 2^4 sub-panels, 2^5 beyond k_max rho = 300)
    and, per row, their agreement with a second fine rule (20 points, detour 1, lam_mult 1.5)
    and the adaptive path (where its work cap allows it)."""
    far = max(abs(k_m), 1.0) * rho > 300
    want = np.empty((rho.size, 6), dtype=complex)
    agree = np.zeros(rho.size)
    for sel, p in ((~far, 4), (far, 5)):
        if not sel.any():
            continue
        a = fine_columns_reference(1.0, k_m, rho[sel], z[sel], zp[sel], p=p)
        b = fine_columns_reference(1.0, k_m, rho[sel], z[sel], zp[sel], ng=20, p=p, detour=1.0, lam_mult=1.5)
        want[sel], agree[sel] = a, _errors.row_errors(b, a, 1.0)
    try:
        adaptive = nia.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-12, 40.0, 40, 0.1, GX, GW)
        agree = np.maximum(agree, _errors.row_errors(adaptive, want, 1.0))
    except ValueError:  # its work cap, far out
        pass
    return want, agree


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
    for name, ground, make in FAMILIES:
        k_m = KM[ground]
        for seed in range(args.seeds):
            rho, z, zp = make(np.random.default_rng(seed), k_m, args.pairs)
            want, agree = references(k_m, rho, z, zp)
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
