#!/usr/bin/env python3
"""The rays' order-0 Hankel value: AMOS (the columns entry's rule) against the fast value
(src/contour/special/hankel0_fast.hpp), on the arguments the rays of column rules actually meet.

    PYTHONPATH=<build dir> python benchmarks/hankel_rays.py [--points 300] [--repeats 5]

The arguments are every ray node zeta = lambda*rho of the rules of a sweep of columns
(average ground, lam_mult 1.5 and 40, rho 1e-3 .. 300 / k_p, dz_min 0.01 .. 3 / k_p, 8-point
Gauss rule, p = 1). Times are thread CPU nanoseconds per value, best of the repeats, from
the test kit; the errors are relative to |H0|, against mpmath (a random sample of the
nodes, J +- iY at enough digits to survive their cancellation) and against xsf's AMOS
through SciPy.
"""
from __future__ import annotations

import argparse

import mpmath as mp
import numpy as np
import scipy.special as sp

import _nia_testkit as tk


def ray_arguments() -> np.ndarray:
    k_p, k_m = 1.0, complex(np.sqrt(15 * (1 - 0.6j)))
    gx, gw = np.polynomial.legendre.leggauss(8)
    out = []
    for lam_mult in (1.5, 40.0):
        for rho in np.geomspace(1e-3, 300.0, 15):
            for dz in (0.01, 0.3, 3.0):
                s = tk.column_scratch(float(rho), k_p, k_m, dz, lam_mult, 1, 3.0, gx, gw)
                lam = np.asarray(s["lam"])
                L = tk.contour_extents(float(rho), k_p, k_m, dz, lam_mult, 3.0)[2]
                ray = lam[(lam.imag != 0) & (lam.real >= L)]
                out.append(np.where(ray.imag > 0, ray, np.conj(ray)) * rho)  # the upper ray's sector
    return np.concatenate(out)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--points", type=int, default=300, help="mpmath sample size")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    zeta = ray_arguments()
    r = np.abs(zeta)
    print(f"{zeta.size} ray arguments: |zeta| {r.min():.2g} .. {r.max():.3g}, Im zeta up to {zeta.imag.max():.3g}")
    print()
    print("| arguments | count | AMOS ns | fast ns | speed-up | fast vs mpmath | AMOS vs mpmath | fast vs AMOS |")
    print("|---|---|---|---|---|---|---|---|")
    rng = np.random.default_rng(1)
    for name, lo, hi in (("all", 0.0, np.inf), ("abs(zeta) < 1 (series)", 0.0, 1.0),
                         ("1 <= abs(zeta) < 64 (patches)", 1.0, 64.0), ("abs(zeta) >= 64 (expansion)", 64.0, np.inf)):
        z = zeta[(r >= lo) & (r < hi)]
        if z.size == 0:
            continue
        t_amos = min(tk.hankel0_seconds(z, 1, False, 1) for _ in range(args.repeats))
        t_fast = min(tk.hankel0_seconds(z, 1, True, 1) for _ in range(args.repeats))
        sample = rng.choice(z, size=min(args.points, z.size), replace=False)
        ref = []
        for v in sample:
            with mp.workdps(30 + int(0.9 * abs(v.imag))):
                ref.append(complex(mp.hankel1(0, mp.mpc(v.real, v.imag))))
        ref = np.array(ref)
        fast, amos = tk.hankel0_fast(sample, 1), sp.hankel1(0, sample)
        live = ref != 0
        e_fast = np.max(np.abs(fast - ref)[live] / np.abs(ref[live]))
        e_amos = np.max(np.abs(amos - ref)[live] / np.abs(ref[live]))
        all_fast, all_amos = tk.hankel0_fast(z, 1), sp.hankel1(0, z)
        ok = all_amos != 0
        e_pair = np.max(np.abs(all_fast - all_amos)[ok] / np.abs(all_amos[ok]))
        print(f"| {name} | {z.size} | {t_amos * 1e9:.0f} | {t_fast * 1e9:.0f} | {t_amos / t_fast:.2f}x | "
              f"{e_fast:.1e} | {e_amos:.1e} | {e_pair:.1e} |")


if __name__ == "__main__":
    main()
