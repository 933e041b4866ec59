#!/usr/bin/env python3
"""Speed and accuracy of near_interface.six_integrals on two fills, against the same fill
through near_interface_six_columns at p = 3, detour = 1, an 8-point rule, columns grouped on
exact rho (one column per distinct float).

    PYTHONPATH=<build dir> python benchmarks/front_door.py [--tol 1e-6] [--repeats 3] [--threads 0]

Fills:
  demo    36 rho (0.02 .. 8 / k_p) x 256 (z, zp) pairs of two 16-segment wire halves, average
          ground (eps_r 15, 5 mS/m at 10 MHz), lengths in 1/k_p (examples/near_interface_demo.py);
  radial  a 0.25-wavelength monopole (20 segments, observation points at their centres) over 8
          buried radials (0.2 wavelength long, 0.05 deep, 10 segments of 4 Gauss points, source
          points), 7 MHz, eps_r 13, 5 mS/m, in metres: 6400 pairs, rho from hypot of rotated
          coordinates.
Times are the best of the repeats; the error is the worst row error (units where k_p = 1)
against the adaptive path at rtol 1e-12 on a sample (every 16th pair). A second table puts
the fills at tol 1e-4 against 1e-10: the cost of a loose tolerance, and the bound's estimate
against the error.
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import _near_interface_accel as nia
import near_interface as ni


def demo_fill() -> tuple[float, complex, np.ndarray, np.ndarray, np.ndarray]:
    k_p, k_m = ni.ground_wavenumbers(15, 5e-3, 10e6)
    k_m /= k_p
    rho = np.geomspace(0.02, 8.0, 36)
    c = (np.arange(16) + 0.5) * (2.0 / 16)
    zz, zzp = np.meshgrid(c, -c, indexing="ij")
    return 1.0, k_m, np.repeat(rho, 256), np.tile(zz.ravel(), 36), np.tile(zzp.ravel(), 36)


def radial_fill() -> tuple[float, complex, np.ndarray, np.ndarray, np.ndarray]:
    f = 7e6
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, f)
    lam = 2 * np.pi / k_p
    seg = 0.25 * lam / 20
    z_obs = (np.arange(20) + 0.5) * seg                       # monopole segment centres
    gx, _ = np.polynomial.legendre.leggauss(4)
    s = ((np.arange(10)[:, None] + 0.5 + 0.5 * gx[None, :]) * (0.2 * lam / 10)).ravel()  # 40 points per radial
    phi = 2 * np.pi * np.arange(8) / 8
    x = np.outer(np.cos(phi), s).ravel()
    y = np.outer(np.sin(phi), s).ravel()
    rho_src = np.hypot(x, y)                                  # monopole on the z axis
    depth = -0.05 * lam
    rho = np.tile(rho_src, 20)
    z = np.repeat(z_obs, rho_src.size)
    zp = np.full(rho.size, depth)
    return k_p, k_m, rho, z, zp


def baseline(k_p, k_m, rho, z, zp, threads):
    """The fill as a user groups it by hand: columns of exactly equal rho, p = 3, detour = 1."""
    order = np.argsort(rho, kind="stable")
    r = rho[order]
    starts = np.flatnonzero(np.concatenate(([True], r[1:] != r[:-1])))
    offsets = np.append(starts, r.size).astype(np.int64)
    gx, gw = np.polynomial.legendre.leggauss(8)
    rows = nia.near_interface_six_columns(k_p, k_m, r[starts], offsets, z[order], zp[order], 40.0, 3, 1.0, threads,
                                          gx, gw)
    out = np.empty_like(rows)
    out[order] = rows
    return out, starts.size


def timed_fill(k_p, k_m, rho, z, zp, tol, threads, repeats):
    """The best wall-clock time of the repeats, its check share, and the last fill."""
    best, share = np.inf, 0.0
    for _ in range(repeats):
        t0 = time.perf_counter()
        done = ni._fill.fill(k_p, k_m, rho, z, zp, tol=tol, n_threads=threads)
        t = time.perf_counter() - t0
        if t < best:
            best, share = t, done.check_seconds / t
    return best, share, done


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    fills = {name: make() for name, make in (("demo", demo_fill), ("radial", radial_fill))}
    refs = {}
    for name, (k_p, k_m, rho, z, zp) in fills.items():
        sample = np.arange(0, rho.size, 16)
        gx, gw = np.polynomial.legendre.leggauss(8)
        refs[name] = sample, nia.near_interface_six_batch(k_p, k_m, rho[sample], z[sample], zp[sample], 1e-12, 40.0,
                                                          40, 0.1, gx, gw)

    def err(name, rows):
        sample, ref = refs[name]
        return float(ni._errors.row_errors(rows[sample], ref, fills[name][0]).max())

    print(f"| fill | pairs | columns (exact rho) | baseline s | six_integrals s | speed-up | check share "
          f"| worst row error, baseline | worst row error, six_integrals | estimate |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, (k_p, k_m, rho, z, zp) in fills.items():
        t_base = []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            base, n_cols = baseline(k_p, k_m, rho, z, zp, args.threads)
            t_base.append(time.perf_counter() - t0)
        tf, share, done = timed_fill(k_p, k_m, rho, z, zp, args.tol, args.threads, args.repeats)
        tb = min(t_base)
        print(f"| {name} | {rho.size} | {n_cols} | {tb:.3f} | {tf:.3f} | {tb / tf:.1f}x | {share:.0%} "
              f"| {err(name, base):.1e} | {err(name, done.rows):.1e} | {done.estimate:.1e} |", flush=True)

    print("\nLoose against tight: the same fills at tol 1e-4 and 1e-10 (errors against the adaptive path "
          "at rtol 1e-12, itself within about 1e-11 here)\n")
    print("| fill | tol | s | check share | worst row error | estimate | estimate / error | cost 1e-10 / 1e-4 |")
    print("|---|---|---|---|---|---|---|---|")
    for name, (k_p, k_m, rho, z, zp) in fills.items():
        times = {}
        for tol in (1e-4, 1e-10):
            times[tol], share, done = timed_fill(k_p, k_m, rho, z, zp, tol, args.threads, args.repeats)
            e = err(name, done.rows)
            ratio = f"{times[1e-10] / times[1e-4]:.1f}x" if tol == 1e-10 else ""
            print(f"| {name} | {tol:g} | {times[tol]:.4f} | {share:.0%} | {e:.1e} | {done.estimate:.1e} "
                  f"| {done.estimate / e:.2g} | {ratio} |", flush=True)


if __name__ == "__main__":
    main()
