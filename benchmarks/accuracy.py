#!/usr/bin/env python3
"""Accuracy of the batch and columns entries against references, printed as Markdown tables.

    PYTHONPATH=<folder with the module> python benchmarks/accuracy.py [--quick]

The error of a row is the largest error of its six components over the largest modulus of
the reference row (row-relative error), the measure used throughout the tests.

1. Homogeneous space (k_m = k_p = k) against the closed forms, R = sqrt(rho^2 + (z - zp)^2):
   I0 = e^(-jkR)/R, I1 = I0/k^2, I2 = I3 = I5 = 0, I4 = -(1/k^2) d^2/d(z - zp)^2 [e^(-jkR)/R].
2. Lossy ground (Im k_m < 0) against a high-precision reference: each component integrated
   with mpmath (30 significant digits, tanh-sinh quadrature) along the real lambda axis,
   where the integrand is regular when Im k_m < 0 (the only singular point on the axis is the
   integrable square-root branch point at lambda = k_p, which is an interval end). The axis
   is cut at k_p, around Re k_m, and every half period pi/rho of J0 up to the point where
   e^(-lambda (z - zp)) has fallen below 1e-32; mpmath's own error estimate is printed.
3. Large rho: the homogeneous error against rho for several `detour` values.

Settings as in the demo: k_p = 1, lam_mult = 40, Gauss-Legendre rule of 8 points, depth 30.
"""
from __future__ import annotations

import argparse
import cmath
import multiprocessing
import pathlib
import sys
import time

import mpmath
import numpy as np

import _near_interface_accel as nia

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from references import homogeneous_closed_form, mp_six_kernels, row_relative_error  # noqa: E402

GX, GW = np.polynomial.legendre.leggauss(8)
LAM_MULT, DEPTH, DETOUR = 40.0, 30, 0.1


def batch(k_p, k_m, rho, z, zp, rtol, detour=DETOUR):
    return nia.near_interface_six_batch(k_p, k_m, rho, z, zp, rtol, LAM_MULT, DEPTH, detour, GX, GW)


def columns(k_p, k_m, rho, z, zp, p, detour=DETOUR):
    """One column per distinct rho (members in the given order), results in the given order."""
    rho = np.asarray(rho, dtype=float)
    order = np.argsort(rho, kind="stable")
    values, counts = np.unique(rho[order], return_counts=True)
    offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    out = nia.near_interface_six_columns(k_p, k_m, values, offsets, np.asarray(z)[order], np.asarray(zp)[order],
                                         LAM_MULT, p, detour, 0, GX, GW)
    result = np.empty_like(out)
    result[order] = out
    return result


def methods(quick):
    rtols = [1e-6, 1e-10] if quick else [1e-4, 1e-6, 1e-8, 1e-10, 1e-12]
    ps = [2, 3, 4] if quick else [0, 1, 2, 3, 4, 5]
    return ([(f"batch, rtol {r:g}", lambda *a, r=r, **kw: batch(*a, r, **kw)) for r in rtols]
            + [(f"columns, p = {p}", lambda *a, p=p, **kw: columns(*a, p, **kw)) for p in ps])


def table(title, header, rows):
    print(f"\n{title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


# ---------------------------------------------------------------------------------------------
# 1. Homogeneous space

HOMOGENEOUS_K = [1.0, 2.5]
HOMOGENEOUS_HEIGHTS = [(0.0, 0.0), (0.0, -0.01), (0.02, -0.1), (0.5, -0.5), (2.0, -0.5), (0.0, -3.0), (0.0, -20.0)]
NEAR_RHO = [0.0, 0.05, 0.3, 1.0]
FAR_RHO = [3.0, 10.0]


def homogeneous_grid(rhos):
    grid = [(k, r, z, zp) for k in HOMOGENEOUS_K for r in rhos for z, zp in HOMOGENEOUS_HEIGHTS if r > 0 or z > zp]
    return [np.array(c) for c in zip(*grid)]


def homogeneous_errors(method, rhos, detour=DETOUR):
    ks, rho, z, zp = homogeneous_grid(rhos)
    errs = []
    for k in HOMOGENEOUS_K:
        sel = ks == k
        got = method(k, complex(k), rho[sel], z[sel], zp[sel], detour=detour)
        errs.append(row_relative_error(got, homogeneous_closed_form(k, rho[sel], z[sel] - zp[sel])))
    return np.concatenate(errs)


def part_homogeneous(quick):
    rows = []
    for name, method in methods(quick):
        near = homogeneous_errors(method, NEAR_RHO)
        far = homogeneous_errors(method, FAR_RHO)
        far_wide = homogeneous_errors(method, FAR_RHO, detour=1.0)
        rows.append([name, f"{near.max():.1e}", f"{np.median(near):.1e}", f"{far.max():.1e}", f"{far_wide.max():.1e}"])
    n_near = homogeneous_grid(NEAR_RHO)[0].size
    n_far = homogeneous_grid(FAR_RHO)[0].size
    table(f"Homogeneous space, k = {' and '.join(map(str, HOMOGENEOUS_K))}: row-relative error against the closed "
          f"forms, detour {DETOUR} ({n_near} pairs with rho in {NEAR_RHO}, {n_far} with rho in {FAR_RHO}; "
          f"z - zp from 0 to 20)",
          ["path and setting", "worst, rho <= 1", "median, rho <= 1", "worst, rho 3 and 10",
           "same, detour 1"], rows)


# ---------------------------------------------------------------------------------------------
# 2. Lossy ground against mpmath along the real axis

def ground(eps_r, tan_delta):
    return cmath.sqrt(eps_r * (1 - 1j * tan_delta))


GROUNDS = [
    ("dry soil (eps_r 10, tan δ 0.1)", ground(10.0, 0.1)),
    ("average ground (eps_r 15, tan δ 0.6)", ground(15.0, 0.6)),
    ("wet ground (eps_r 30, tan δ 1.8)", ground(30.0, 1.8)),
]
LOSSY_RHO = [0.0, 0.3, 1.0, 3.0]
LOSSY_HEIGHTS = [(0.5, -0.5), (0.1, -0.3), (1.0, -0.1)]
REF_DPS = 30
REF_FLOOR = 1e-32


def reference_row(args):
    """Six integrals along the real axis in mpmath, and the largest quadrature error estimate."""
    k_p, k_m, rho, z, zp = args
    with mpmath.workdps(REF_DPS):
        kernels = mp_six_kernels(k_p, k_m, rho, z, zp)

        dz = z - zp
        top = -np.log(REF_FLOOR) / dz + abs(k_m)
        step = min(np.pi / rho if rho > 0 else top, 1.0)
        breaks = {0.0, k_p, top}
        breaks.update(np.arange(step, top, step))
        breaks.update(k_m.real + d for d in (-0.5, -0.1, 0.0, 0.1, 0.5))
        pts = [mpmath.mpf(b) for b in sorted(b for b in breaks if 0.0 <= b <= top)]
        row, est = [], 0.0
        for c in range(6):
            value, err = mpmath.quad(lambda x: kernels(x)[c], pts, error=True)
            row.append(complex(value))
            est = max(est, float(err))
    return np.array(row), est


def part_lossy(quick, pool):
    grid = [(r, z, zp) for r in LOSSY_RHO for z, zp in LOSSY_HEIGHTS]
    rho, z, zp = (np.array(c) for c in zip(*grid))
    cells, quality = {}, []
    for gname, k_m in GROUNDS:
        t0 = time.perf_counter()
        refs = pool.map(reference_row, [(1.0, k_m, r, a, b) for r, a, b in grid])
        ref = np.array([r for r, _ in refs])
        est = max(e for _, e in refs) / np.abs(ref).max(axis=1).min()
        quality.append(f"{gname}: k_m = {k_m:.4f}; mpmath's error estimate below {est:.0e} of a row "
                       f"({time.perf_counter() - t0:.0f} s)")
        for name, method in methods(quick):
            err = row_relative_error(method(1.0, k_m, rho, z, zp), ref)
            cells.setdefault(name, []).append(f"{err.max():.1e} ({np.median(err):.0e})")
    table(f"Lossy ground, k_p = 1, detour {DETOUR}: worst (median) row-relative error against the mpmath reference "
          f"({len(grid)} pairs per ground: rho in {LOSSY_RHO}, (z, zp) in {LOSSY_HEIGHTS})",
          ["path and setting"] + [g for g, _ in GROUNDS], [[name] + row for name, row in cells.items()])
    print()
    for line in quality:
        print(f"- {line}")


# ---------------------------------------------------------------------------------------------
# 3. Large rho and detour

LARGE_RHO = [1.0, 10.0, 30.0, 100.0]
DETOURS = [0.01, 0.1, 1.0, 3.0]
LARGE_HEIGHTS = [(0.0, -0.01), (0.5, -0.5), (0.0, -3.0)]


def part_large_rho(quick):
    header = ["path and setting", "detour"] + [f"rho = {r:g}" for r in LARGE_RHO]
    rows = []
    for name, method in [m for m in methods(quick) if m[0] in ("batch, rtol 1e-10", "columns, p = 3")]:
        for detour in DETOURS:
            cells = []
            for r in LARGE_RHO:
                worst = 0.0
                for k in HOMOGENEOUS_K:
                    z, zp = (np.array(c) for c in zip(*LARGE_HEIGHTS))
                    rho = np.full(z.size, r)
                    got = method(k, complex(k), rho, z, zp, detour=detour)
                    worst = max(worst, row_relative_error(got, homogeneous_closed_form(k, rho, z - zp)).max())
                cells.append(f"{worst:.1e}")
            rows.append([name, f"{detour:g}"] + cells)
    table(f"Large rho: worst homogeneous row-relative error (k = {HOMOGENEOUS_K}, (z, zp) in {LARGE_HEIGHTS})",
          header, rows)
    # On lossy ground the adaptive path, which tables 1 and 2 show does not depend on detour,
    # serves as the reference.
    rows = []
    z, zp = (np.array(c) for c in zip(*LARGE_HEIGHTS))
    for gname, k_m in GROUNDS:
        refs = {r: batch(1.0, k_m, np.full(z.size, r), z, zp, 1e-12) for r in LARGE_RHO}
        for detour in DETOURS:
            cells = [f"{row_relative_error(columns(1.0, k_m, np.full(z.size, r), z, zp, 3, detour=detour), refs[r]).max():.1e}"
                     for r in LARGE_RHO]
            rows.append([gname, f"{detour:g}"] + cells)
    table(f"Large rho on lossy ground: columns path, p = 3, against the adaptive path at rtol 1e-12 ((z, zp) in "
          f"{LARGE_HEIGHTS})", ["ground", "detour"] + [f"rho = {r:g}" for r in LARGE_RHO], rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer settings (two tolerances, three p)")
    args = ap.parse_args()
    t0 = time.perf_counter()
    part_homogeneous(args.quick)
    with multiprocessing.get_context("spawn").Pool() as pool:
        part_lossy(args.quick, pool)
    part_large_rho(args.quick)
    print(f"\n({time.perf_counter() - t0:.0f} s)")


if __name__ == "__main__":
    main()
