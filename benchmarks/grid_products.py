#!/usr/bin/env python3
"""Break-even of the product evaluation: one column of a vertical wire (n_z points above)
against a vertical electrode (n_zp points below), through the member loop
(near_interface_six_columns) and as a product of the column's two factors, on one thread.

    PYTHONPATH=<build dir> OPENBLAS_NUM_THREADS=1 python benchmarks/grid_products.py [--tol 1e-6]

The product runs through the module's product entry when the module has one, else in NumPy
on the test kit's column rule (factors built with numpy.exp, numpy.matmul per component):
the break-even of NumPy-built factors. Times are the best of the repeats, both ways
interleaved, each including the column's rule; the difference is the largest component
difference over the column's largest modulus.
"""
from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import _near_interface_accel as nia
from near_interface import _model, _plan, _products

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from references import numpy_grid_rows  # noqa: E402


# (n_z, n_zp): square grids, and the skinny ones of a wire against a single point
SHAPES = [(1, 1), (2, 1), (1, 2), (2, 2), (4, 1), (1, 4), (4, 4), (20, 1), (1, 20), (8, 8), (16, 16), (32, 32),
          (120, 1), (64, 64), (120, 120)]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--rho", type=float, default=2.0, help="distance in 1/k_p")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    k_p, k_m = 1.0, complex(np.sqrt(15 * (1 - 0.6j)))       # average ground, lengths in 1/k_p
    wl = 2 * np.pi
    z0, zp0 = np.linspace(0.01, 0.25 * wl, 120), -np.linspace(0.0, 0.1 * wl, 120)  # the largest grid below
    (cell,) = _model.cells(k_p, k_m, np.array([args.rho]), np.array([0, 120]), z0, zp0)
    settings = _model.settings_for(args.tol, cell)
    gx, gw = _plan._gauss(settings.ng)
    native = _products.product_entry()
    product = native if native is not None else numpy_grid_rows
    print(f"product: {'the module entry ' + _products.PRODUCT_ENTRY if native else 'NumPy on the test kit rule'}; "
          f"tol {args.tol:g} (ng {settings.ng}, p {settings.p}), rho {args.rho:g}/k_p, 1 thread")
    print("| n_z x n_zp | member loop ms | product ms | speed-up | difference |")
    print("|---|---|---|---|---|")
    for n, m in SHAPES:
        z = np.linspace(0.01, 0.25 * wl, n)
        zp = -np.linspace(0.0, 0.1 * wl, m)
        zz, zzp = np.repeat(z, m), np.tile(zp, n)
        rho = np.array([args.rho])
        loop_args = (k_p, k_m, rho, np.array([0, n * m]), zz, zzp, settings.lam_mult, settings.p, settings.detour,
                     1, gx, gw)
        prod_args = (k_p, k_m, rho, np.array([0, n]), z, np.array([0, m]), zp, settings.lam_mult, settings.p,
                     settings.detour, 1, gx, gw)
        best = [np.inf, np.inf]
        for _ in range(args.repeats):
            for k, (fn, a) in enumerate(((nia.near_interface_six_columns, loop_args), (product, prod_args))):
                t = time.perf_counter()
                rows = fn(*a)
                best[k] = min(best[k], time.perf_counter() - t)
                if k == 0:
                    loop_rows = rows
                else:
                    diff = np.max(np.abs(rows - loop_rows)) / np.max(np.abs(loop_rows))
        print(f"| {n} x {m} | {best[0] * 1e3:.3f} | {best[1] * 1e3:.3f} | {best[0] / best[1]:.2f}x | {diff:.1e} |")


if __name__ == "__main__":
    main()
