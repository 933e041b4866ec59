#!/usr/bin/env python3
"""Typed use of both entry points; passes `mypy --strict` against the installed stub.

    python examples/typed_usage.py
    python -m mypy --strict examples/typed_usage.py
"""
from __future__ import annotations

import cmath

import numpy as np
import numpy.typing as npt

import _near_interface_accel as nia

Rows = npt.NDArray[np.complex128]
Reals = npt.NDArray[np.float64]


def ground_wavenumber(eps_r: float, tan_delta: float, k_p: float = 1.0) -> complex:
    """k_m = k_p * sqrt(eps_r * (1 - j tan_delta)): the principal root has Im k_m < 0."""
    return k_p * cmath.sqrt(eps_r * (1.0 - 1j * tan_delta))


def gauss_rule(ng: int) -> tuple[Reals, Reals]:
    gx, gw = np.polynomial.legendre.leggauss(ng)
    return np.asarray(gx, dtype=np.float64), np.asarray(gw, dtype=np.float64)


def one_column(k_m: complex, rho: float, z: Reals, zp: Reals, p: int = 3, n_threads: int = 0) -> Rows:
    """All (z[i], zp[i]) pairs at one horizontal distance, on one fixed rule."""
    gx, gw = gauss_rule(8)
    offsets = np.array([0, z.size], dtype=np.int64)
    return nia.near_interface_six_columns(1.0, k_m, np.array([rho]), offsets, z, zp, 40.0, p, 0.1, n_threads, gx, gw)


def adaptive(k_m: complex, rho: Reals, z: Reals, zp: Reals, rtol: float = 1e-10) -> Rows:
    """The same integrals, each triple on its own adaptive contour."""
    gx, gw = gauss_rule(8)
    return nia.near_interface_six_batch(1.0, k_m, rho, z, zp, rtol, 40.0, 30, 0.1, gx, gw)


def main() -> None:
    assert nia.near_interface_680 and nia.near_interface_columns_899
    k_m = ground_wavenumber(10.0, 0.1)
    z = np.linspace(0.05, 1.0, 5)
    zp = -z[::-1].copy()
    rows = one_column(k_m, 0.5, z, zp)
    ref = adaptive(k_m, np.full(z.size, 0.5), z, zp)
    diff = float(np.max(np.abs(rows - ref)) / np.max(np.abs(ref)))
    print(f"k_m = {k_m:.4f}: {rows.shape[0]} members, columns vs adaptive: {diff:.1e}")


if __name__ == "__main__":
    main()
