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

The wavenumbers themselves, in the caller's unit: k_max <= K_MAX_MAX and k_p >= K_P_MIN
(check_units), the range over which the rows in units where k_p = 1 do not depend on the
length unit.
"""
from __future__ import annotations

from collections.abc import Callable

import numpy as np

from ._types import Reals

KM_RATIO_MAX = 1.0e5
KMAX_RHO_MAX = 1.0e4
HEIGHT_MAX = 1000.0
SEPARATION_MIN = 1e-9
# Wavenumbers, in rad per unit length, over which the rows in units where k_p = 1 do not
# depend on the length unit:
# - above K_MAX_MAX (for k_max) the contour's arch over the head, laid as detour/max(rho, 1e-12)
#   in the caller's length unit, falls below the height it has at k_p = 1 for the pairs closer
#   than 1e-12 (detour 2, the least of the rules, over 0.35 times the head end 1.1*k_max);
# - below K_P_MIN the kernels' denominators k_m^2 g_p + k_p^2 g_m, of the order of k^3, come
#   near the subnormal doubles (below 2.2e-308 at k of about 3e-103) and lose digits there.
K_MAX_MAX = 5.0e12
K_P_MIN = 1.0e-100
# |k_m| may sit below k_p by rounding when the caller writes k_m = k_p * sqrt(eps_r) with eps_r = 1.
RATIO_SLACK = 1e-12


def check_units(k_p: float, k_m: complex) -> None:
    """Refuse wavenumbers too large or too small for doubles to hold the rows unit-free, with
    the limit and the unit to change."""
    k_max = max(abs(k_m), k_p)
    if k_max > K_MAX_MAX:
        name = "k_p" if k_max == k_p else "|k_m|"
        raise ValueError(
            f"{name} = {k_max:.6g} is above {K_MAX_MAX:g} rad per unit length, where the contour no longer "
            f"scales with the length unit (its arch is laid for distances down to 1e-12 units): give the "
            f"lengths and wavenumbers in a larger unit (e.g. mm -> m divides k by 1000)")
    if k_p < K_P_MIN:
        raise ValueError(
            f"k_p = {k_p:.6g} is below {K_P_MIN:g} rad per unit length, where the kernels' terms of order k^3 "
            f"fall towards the subnormal doubles (below 2.2e-308) and lose digits: give the lengths and "
            f"wavenumbers in a smaller unit (e.g. km -> m multiplies k by 1000)")


def check_ground(k_p: float, k_m: complex) -> None:
    check_units(k_p, k_m)
    ratio = abs(k_m) / k_p
    if not 1.0 - RATIO_SLACK <= ratio <= KM_RATIO_MAX:
        raise ValueError(
            f"|k_m|/k_p = {ratio:.6g} is outside the domain [1, {KM_RATIO_MAX:g}] (k_p = {k_p!r}, k_m = {k_m!r}): "
            f"the lower medium must be at least as dense as the upper one, and no denser than sea water "
            f"at 10 Hz")


def check_pairs(k_p: float, k_m: complex, rho: Reals, z: Reals, zp: Reals,
                index: Callable[[int], str] = str, name: Callable[[str, int], str] | None = None) -> None:
    """Refuse the first pair outside the domain (the arrays are finite and on their sides of the
    interface already), naming its index (`index` writes a flat index as the caller's, e.g. in a
    broadcast shape), its value and the limit. `name(arg, i)` names the value of rho, z or zp
    at flat index i as the caller knows it (by default arg[index(i)])."""
    if name is None:
        name = lambda arg, i: f"{arg}[{index(i)}]"  # noqa: E731
    with np.errstate(over="ignore"):  # a product past the float range is inf, and refused as such
        _check_pairs(k_p, k_m, rho, z, zp, index, name)


def _check_pairs(k_p: float, k_m: complex, rho: Reals, z: Reals, zp: Reals, index: Callable[[int], str],
                 name: Callable[[str, int], str]) -> None:
    k_max = max(abs(k_m), k_p)
    if not rho.size:
        return
    # Each limit is tested on the extreme value first (the products round monotonically, so
    # the extreme passes exactly when every pair does); the pairs are searched only on failure.
    if k_max * float(rho.max()) > KMAX_RHO_MAX:
        i = int(np.argmax(k_max * rho > KMAX_RHO_MAX))
        raise ValueError(
            f"{name('rho', i)} = {float(rho[i])!r} is outside the domain: k_max*rho = {k_max * float(rho[i]):.6g} > "
            f"{KMAX_RHO_MAX:g}, with k_max = max(|k_m|, k_p) = {k_max:.6g} (rho <= {KMAX_RHO_MAX / k_max:.6g})")
    for arg, arr in (("z", z), ("zp", zp)):
        if k_p * max(float(arr.max()), -float(arr.min())) > HEIGHT_MAX:
            i = int(np.argmax(k_p * np.abs(arr) > HEIGHT_MAX))
            raise ValueError(
                f"{name(arg, i)} = {float(arr[i])!r} is outside the domain: "
                f"k_p*|{arg}| = {k_p * abs(float(arr[i])):.6g} > {HEIGHT_MAX:g} (|{arg}| <= {HEIGHT_MAX / k_p:.6g})")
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
