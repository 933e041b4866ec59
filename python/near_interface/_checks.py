"""Argument checks of the front door: every message names the argument and its value."""
from __future__ import annotations

import cmath
import math
from typing import Any

import numpy as np
import numpy.typing as npt

Reals = npt.NDArray[np.float64]

# Requested accuracies the error model covers: below 1e-13 rounding in the sums dominates,
# above 1e-2 the result is not worth a quadrature.
TOL_MIN = 1e-13
TOL_MAX = 1e-2


def check_wavenumbers(k_p: Any, k_m: Any) -> tuple[float, complex]:
    try:
        kp = float(k_p)
    except (TypeError, ValueError):
        raise TypeError(f"k_p must be a real number, got {k_p!r}") from None
    if not (math.isfinite(kp) and kp > 0):
        raise ValueError(f"k_p must be finite and > 0 (the upper medium's real wavenumber), got {k_p!r}")
    try:
        km = complex(k_m)
    except (TypeError, ValueError):
        raise TypeError(f"k_m must be a complex number, got {k_m!r}") from None
    if not cmath.isfinite(km):
        raise ValueError(f"k_m must be finite, got {k_m!r}")
    if km.imag > 0:
        raise ValueError(
            f"k_m = {km} has Im k_m > 0. The time convention here is e^(+jwt), in which a lossy "
            f"ground has Im k_m <= 0: k_m = k_p*sqrt(eps_r*(1 - j*tan_delta)) (see ground_wavenumbers). "
            f"A k_m written for e^(-iwt) is the conjugate of that: pass k_m = {km.conjugate()} and "
            f"conjugate the results.")
    if not km.real > 0:
        raise ValueError(f"k_m must have Re k_m > 0 (a physical ground's wavenumber), got {k_m!r}")
    return kp, km


def check_tol(tol: Any) -> float:
    try:
        t = float(tol)
    except (TypeError, ValueError):
        raise TypeError(f"tol must be a real number, got {tol!r}") from None
    if not TOL_MIN <= t <= TOL_MAX:  # also refuses NaN
        raise ValueError(f"tol must be in [{TOL_MIN:g}, {TOL_MAX:g}], got {tol!r}")
    return t


def _as_points(name: str, values: Any) -> Reals:
    try:
        arr = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{name} must be an array-like of real numbers ({e})") from None
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    return np.ascontiguousarray(arr)


def _first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.argmax(mask))


def check_points(rho: Any, z: Any, zp: Any) -> tuple[Reals, Reals, Reals]:
    r, zz, zzp = _as_points("rho", rho), _as_points("z", z), _as_points("zp", zp)
    if not r.size == zz.size == zzp.size:
        raise ValueError(f"rho, z and zp must have one length, got {r.size}, {zz.size} and {zzp.size}")
    for name, arr in (("rho", r), ("z", zz), ("zp", zzp)):
        bad = ~np.isfinite(arr)
        if bad.any():
            i = _first(bad)
            raise ValueError(f"{name}[{i}] = {float(arr[i])!r} is not finite")
    if (r < 0).any():
        i = _first(r < 0)
        raise ValueError(f"rho[{i}] = {float(r[i])!r} is negative: rho is a horizontal distance")
    if (zz < 0).any():
        i = _first(zz < 0)
        raise ValueError(f"z[{i}] = {float(zz[i])!r} is below the interface: observation points have z >= 0")
    if (zzp > 0).any():
        i = _first(zzp > 0)
        raise ValueError(f"zp[{i}] = {float(zzp[i])!r} is above the interface: source points have zp <= 0")
    both = (r == 0) & (zz == 0) & (zzp == 0)
    if both.any():
        i = _first(both)
        raise ValueError(f"pair {i} has rho = z = zp = 0: both points at the origin, where the integrals are "
                         f"singular")
    return r, zz, zzp
