"""The domain the front door answers on: the ranges over which its error model and its error
bound were measured. Every pair is checked against it before any work, and a pair outside
it is refused with its input index, its value and the limit.

In units where k_p = 1 (k_max = max(|k_m|, k_p)):

- grounds: 1 <= |k_m|/k_p <= KM_RATIO_MAX (from a matched ground to sea water at 10 Hz, 8.5e4);
- distances: k_max*rho <= KMAX_RHO_MAX (the node count of a column grows with k_max*rho);
- heights: k_p*z <= HEIGHT_MAX and k_p*|zp| <= HEIGHT_MAX (the integrand oscillates
  k_p*z times over the head of the contour);
- separations: k_p*R >= SEPARATION_MIN, R = hypot(rho, z - zp) (the rows grow like
  1/(k_p R)^3 and overflow towards R = 0).
"""
from __future__ import annotations

from collections.abc import Callable

import numpy as np

from ._types import Reals

KM_RATIO_MAX = 1.0e5
KMAX_RHO_MAX = 1.0e4
HEIGHT_MAX = 1000.0
SEPARATION_MIN = 1e-9
# |k_m| may sit below k_p by rounding when the caller writes k_m = k_p * sqrt(eps_r) with eps_r = 1.
RATIO_SLACK = 1e-12


def check_ground(k_p: float, k_m: complex) -> None:
    ratio = abs(k_m) / k_p
    if not 1.0 - RATIO_SLACK <= ratio <= KM_RATIO_MAX:
        raise ValueError(
            f"|k_m|/k_p = {ratio:.6g} is outside the domain [1, {KM_RATIO_MAX:g}] (k_p = {k_p!r}, k_m = {k_m!r}): "
            f"the lower medium must be at least as dense as the upper one, and no denser than sea water "
            f"at 10 Hz")


def check_pairs(k_p: float, k_m: complex, rho: Reals, z: Reals, zp: Reals,
                index: Callable[[int], str] = str) -> None:
    """Refuse the first pair outside the domain (the arrays are finite and on their sides of the
    interface already), naming its index (`index` writes a flat index as the caller's, e.g. in a
    broadcast shape), its value and the limit."""
    k_max = max(abs(k_m), k_p)
    if not rho.size:
        return
    # Each limit is tested on the extreme value first (the products round monotonically, so
    # the extreme passes exactly when every pair does); the pairs are searched only on failure.
    if k_max * float(rho.max()) > KMAX_RHO_MAX:
        i = int(np.argmax(k_max * rho > KMAX_RHO_MAX))
        raise ValueError(
            f"rho[{index(i)}] = {float(rho[i])!r} is outside the domain: k_max*rho = {k_max * float(rho[i]):.6g} > "
            f"{KMAX_RHO_MAX:g}, with k_max = max(|k_m|, k_p) = {k_max:.6g} (rho <= {KMAX_RHO_MAX / k_max:.6g})")
    for name, arr in (("z", z), ("zp", zp)):
        if k_p * max(float(arr.max()), -float(arr.min())) > HEIGHT_MAX:
            i = int(np.argmax(k_p * np.abs(arr) > HEIGHT_MAX))
            raise ValueError(
                f"{name}[{index(i)}] = {float(arr[i])!r} is outside the domain: "
                f"k_p*|{name}| = {k_p * abs(float(arr[i])):.6g} > {HEIGHT_MAX:g} (|{name}| <= {HEIGHT_MAX / k_p:.6g})")
    # R >= rho: only a pair with k_p*rho below the limit can be too close.
    near = np.flatnonzero(k_p * rho < SEPARATION_MIN)
    close = k_p * np.hypot(rho[near], z[near] - zp[near]) < SEPARATION_MIN
    if close.any():
        i = int(near[np.argmax(close)])
        sep = float(np.hypot(rho[i], z[i] - zp[i]))
        raise ValueError(
            f"pair {index(i)} (rho = {float(rho[i])!r}, z = {float(z[i])!r}, zp = {float(zp[i])!r}) is outside the "
            f"domain: its points are R = {sep:.6g} apart, k_p*R = {k_p * sep:.6g} < {SEPARATION_MIN:g} (the "
            f"integrals grow like 1/(k_p R)^3 as R -> 0; R >= {SEPARATION_MIN / k_p:.6g})")
