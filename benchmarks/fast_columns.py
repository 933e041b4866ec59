#!/usr/bin/env python3
"""The front door on near_interface_six_columns_fast (the columns call with the fast Hankel
value on the rays and the own vector exp and sine-cosine) against the same front door on
near_interface_six_columns, and whether the error model, measured on the latter, holds for
the former.

    PYTHONPATH=<build dir> nice -n 10 python benchmarks/fast_columns.py

First table: the fills of front_door.py, interpolation.py and vertical_grid_fill.py at tol
1e-6 and 1e-10, 2 threads; the rows' difference as the package's row error (units where
k_p = 1, over the row's largest modulus) and component by component, and both estimates
(columns on a coarser rule shape, which only the fast entry takes, run on it on both sides).
Second table: the error model's own columns (error_model.py's quick set, k_max*rho up to
1e3) on every measured rule with p <= 3, each column's worst row error against the model's
reference rule on both entries, over the error the model stores for that rule and cell;
counted where the columns entry is within that error (where it is not, the front door's
checks catch the column whatever the entry). A few minutes.
"""
from __future__ import annotations

import numpy as np

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _model, _plan
from near_interface._errors import row_errors

import error_model
import front_door
import interpolation
import vertical_grid_fill


def fills() -> dict[str, tuple[float, complex, np.ndarray, np.ndarray, np.ndarray]]:
    d = vertical_grid_fill.fill()
    out = {"demo": front_door.demo_fill(), "radial": front_door.radial_fill(),
           "vertical grid": (float(d["k_p"]), complex(d["k_m"]), d["rho"], d["z"], d["zp"])}
    for name in ("horizontal", "vertical", "crossing"):
        out[name] = interpolation.FILLS[name]()
    return out


def columns_entry(*args):
    """The columns entry, or the fast one for a rule of a coarser shape, which only it takes."""
    return (nia.near_interface_six_columns if len(args) == 12 else nia.near_interface_six_columns_fast)(*args)


def front_door_rows() -> None:
    fast = _plan.columns_entry
    print("| fill | tol | rows | rows that moved | worst row difference | worst component difference "
          "| estimate, columns entry | estimate, fast entry |")
    print("|---|---|---|---|---|---|---|---|")
    for name, (k_p, k_m, rho, z, zp) in fills().items():
        for tol in (1e-6, 1e-10):
            try:
                _plan.columns_entry = lambda: columns_entry
                a, ea = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, n_threads=2, return_error=True)
            finally:
                _plan.columns_entry = fast
            b, eb = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, n_threads=2, return_error=True)
            a, b = a.reshape(-1, 6), b.reshape(-1, 6)
            nz = a != 0
            comp = float(np.max(np.abs(b - a)[nz] / np.abs(a)[nz], initial=0.0))
            moved = int(np.any(a != b, axis=1).sum())
            print(f"| {name} | {tol:g} | {a.shape[0]} | {moved} | {row_errors(b, a, k_p).max():.1e} | {comp:.1e} "
                  f"| {ea:.2g} | {eb:.2g} |", flush=True)


def model_columns() -> None:
    rules = [r for r in _model.rules() if r.p <= 3 and r.shape == _model.FULL_SHAPE]
    held = above = 0
    worst = (0.0, "")
    for ground, k_m in error_model.GROUNDS.items():
        k_max = max(abs(k_m), 1.0)
        for krho in (k for k in error_model.KRHOS if k <= 1000):
            cols = error_model.columns_of(k_m, krho, True)
            rho = np.full(len(cols), krho / k_max)
            z = np.array([a for c in cols for a, _ in c])
            zp = np.array([b for c in cols for _, b in c])
            offsets = np.concatenate(([0], np.cumsum([len(c) for c in cols]))).astype(np.int64)
            cells = _model.cells(1.0, k_m, rho, offsets, z, zp)

            def run(fn, ng, p, detour, lam_mult, *shape):  # the full shape: no shape arguments
                gx, gw = np.polynomial.legendre.leggauss(ng)
                return fn(1.0, k_m, rho, offsets, z, zp, lam_mult, p, detour, 2, gx, gw)

            ref = run(nia.near_interface_six_columns, *error_model.reference_rules(krho)[0])
            for s in rules:
                rule = (s.ng, s.p, s.detour, s.lam_mult)
                e_cols = np.maximum.reduceat(row_errors(run(nia.near_interface_six_columns, *rule), ref, 1.0),
                                             offsets[:-1])
                e_fast = np.maximum.reduceat(row_errors(run(nia.near_interface_six_columns_fast, *rule), ref, 1.0),
                                             offsets[:-1])
                model = np.array([_model.measured_error(s, cell) for cell in cells])
                ok = np.isfinite(model) & (model > 0) & (e_cols <= model)
                held += int(ok.sum())
                above += int((ok & (e_fast > model)).sum())
                for c in np.flatnonzero(ok):
                    if e_fast[c] / model[c] > worst[0]:
                        worst = (float(e_fast[c] / model[c]),
                                 f"{ground}, k_max rho {krho:g}, rule {rule}, model {model[c]:.1e}")
    print("| columns x rules within the model on the columns entry | of them above it on the fast entry "
          "| worst fast error / model | where |")
    print("|---|---|---|---|")
    print(f"| {held} | {above} | {worst[0]:.3f} | {worst[1]} |")


def main() -> None:
    front_door_rows()
    print()
    model_columns()


if __name__ == "__main__":
    main()
