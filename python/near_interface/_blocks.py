"""The three blocks of a near-interface matrix and how each pair reaches the integrals.

A pair is the observation point's height z and the source point's height zp, each of
either sign, a horizontal distance rho apart:

- CROSS (0): the points on opposite sides of the interface (z * zp < 0). The six are those
  of the air point's height as z and the ground point's as zp, whichever is the source
  (reciprocity).
- AIR_AIR (1): no point below the interface (z, zp >= 0); two points on it count here.
- GROUND_GROUND (2): no point above the interface and at least one below it.

A point on the interface takes the side of the other point. There the blocks meet: the
kernels' exponent is -g_p*(z + zp) on the air side, g_m*(z + zp) on the ground side and
g_m*zp - g_p*z across, which agree whenever one height is 0, so the rule changes no value.

On one side the kernels are those of a cross pair with only the exponent changed, and the
exponent depends on z + zp alone: an air-air pair is the cross pair (rho, z + zp, 0) and a
ground-ground pair the cross pair (rho, 0, z + zp). Every same-side pair therefore goes
through the cross engine as that mapped pair, and all same-side pairs of one image height
z + zp collapse onto one member per distance.
"""
from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt

from . import _domain
from ._types import Reals

CROSS, AIR_AIR, GROUND_GROUND = 0, 1, 2
Blocks = npt.NDArray[np.int8]


def blocks_of(z: Reals, zp: Reals) -> Blocks:
    """Each pair's block code (CROSS, AIR_AIR or GROUND_GROUND) from its two heights."""
    out = np.full(np.broadcast_shapes(np.shape(z), np.shape(zp)), CROSS, dtype=np.int8)
    out[(z >= 0) & (zp >= 0)] = AIR_AIR
    out[((z <= 0) & (zp <= 0)) & ((z < 0) | (zp < 0))] = GROUND_GROUND
    return out


def pair_blocks(z: npt.ArrayLike, zp: npt.ArrayLike) -> Blocks:
    """The block of each pair of heights: 0 across the interface, 1 air-air, 2 ground-ground.

    z is the observation point's height and zp the source's, both of either sign, broadcast
    against each other. A point on the interface (height 0) takes the side of the other
    point, and two points on it count as air-air; the six integrals of the blocks agree
    there, so the code tells only which potentials' definitions apply (see
    `reflected_potentials`).

    >>> import near_interface as ni
    >>> ni.pair_blocks([1.0, 1.0, -1.0, 0.0], [-0.5, 2.0, -2.0, -1.0]).tolist()
    [0, 1, 2, 2]
    """
    zz = np.asarray(z, dtype=np.float64)
    zzp = np.asarray(zp, dtype=np.float64)
    return blocks_of(zz, zzp)


def engine_heights(z: Reals, zp: Reals) -> tuple[Blocks, Reals, Reals]:
    """Each pair's block and the cross pair (z_e >= 0, zp_e <= 0) the engine computes its six
    at: (z, zp) or (zp, z) across, (z + zp, 0) air-air, (0, z + zp) ground-ground. A cross pair
    keeps its heights exactly, and so does a same-side pair with a point on the interface
    (x + 0 == x)."""
    if z.size:  # one block throughout (a wire over ground, a buried grid): no per-pair masks
        z_lo, z_hi, zp_lo, zp_hi = float(z.min()), float(z.max()), float(zp.min()), float(zp.max())
        if z_lo >= 0 and zp_lo >= 0:
            return np.full(z.shape, AIR_AIR, dtype=np.int8), z + zp, np.zeros(z.shape)
        if z_hi <= 0 and zp_hi <= 0 and (z_lo < 0 or zp_lo < 0) and not ((z == 0) & (zp == 0)).any():
            return np.full(z.shape, GROUND_GROUND, dtype=np.int8), np.zeros(z.shape), z + zp
        if z_lo >= 0 and zp_hi <= 0 and not ((z == 0) | (zp == 0)).any():
            return np.full(z.shape, CROSS, dtype=np.int8), z, zp
    block = blocks_of(z, zp)
    s = z + zp
    air = block == AIR_AIR
    ground = block == GROUND_GROUND
    swap = (block == CROSS) & (z < 0)
    ze = np.where(air, s, np.where(ground, 0.0, np.where(swap, zp, z)))
    zpe = np.where(air, 0.0, np.where(ground, s, np.where(swap, z, zp)))
    return block, np.ascontiguousarray(ze, dtype=np.float64), np.ascontiguousarray(zpe, dtype=np.float64)


def check_same_side(k_p: float, rho: Reals, block: Blocks, z: Reals, zp: Reals,
                    index: Callable[[int], str] = str) -> None:
    """Refuse the first same-side pair whose image (the source mirrored in the interface) is
    outside the domain, in the caller's own heights: its image height |z + zp| beyond the
    height limit, or its image distance R' = hypot(rho, z + zp) below the separation limit
    (the engine sees them as one point's height and as the points' distance). A pair with a
    point on the interface, whose image distance is its points' distance, is refused as any
    pair too close."""
    if not z.size:
        return
    with np.errstate(over="ignore"):  # sums and products past the float range are inf: beyond the limits
        a = np.abs(z) + np.abs(zp)  # >= |z + zp|, and equal to it on one side
        high = k_p * float(a.max()) > _domain.HEIGHT_MAX
        close = k_p * float(rho.min()) < _domain.SEPARATION_MIN and k_p * float(a.min()) < _domain.SEPARATION_MIN
        if not (high or close):
            return  # no pair's image can be outside
        same = block != CROSS
        s = np.abs(z + zp)
        bad = same & (s > _domain.HEIGHT_MAX / k_p)
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(
            f"pair {index(i)} (z = {float(z[i])!r}, zp = {float(zp[i])!r}) is outside the domain: both points are on "
            f"one side, and its image height k_p*|z + zp| = {k_p * float(s[i]):.6g} > {_domain.HEIGHT_MAX:g} "
            f"(|z + zp| <= {_domain.HEIGHT_MAX / k_p:.6g})")
    with np.errstate(over="ignore"):
        near = np.flatnonzero(same & (k_p * rho < _domain.SEPARATION_MIN))
        r_image = np.hypot(rho[near], s[near])
        too_close = k_p * r_image < _domain.SEPARATION_MIN
    if too_close.any():
        at = int(np.argmax(too_close))
        i = int(near[at])
        if z[i] == 0 or zp[i] == 0:  # a point on the interface: its image distance is the points' own
            one = slice(i, i + 1)
            _domain.check_pairs(k_p, k_p, rho[one], z[one], zp[one], lambda _: index(i))
        raise ValueError(
            f"pair {index(i)} (rho = {float(rho[i])!r}, z = {float(z[i])!r}, zp = {float(zp[i])!r}) is outside the "
            f"domain: both points are on one side, and its image distance R' = hypot(rho, z + zp) = "
            f"{float(r_image[at]):.6g}, k_p*R' = {k_p * float(r_image[at]):.6g} < {_domain.SEPARATION_MIN:g} (the "
            f"integrals grow like 1/(k_p R')^3 as R' -> 0; R' >= {_domain.SEPARATION_MIN / k_p:.6g})")


def check_pairs(k_p: float, k_m: complex, rho: Reals, z: Reals, zp: Reals,
                engine: tuple[Blocks, Reals, Reals] | None = None, index: Callable[[int], str] = str,
                name: Callable[[str, int], str] | None = None) -> None:
    """The domain checks of pairs of any block (z, zp the caller's heights; `engine` their
    engine_heights, where the caller has them), each refusal naming the pair with the
    caller's own heights: a same-side pair's image first, then every pair at the heights the
    engine computes it at."""
    block, ze, zpe = engine_heights(z, zp) if engine is None else engine
    check_same_side(k_p, rho, block, z, zp, index)
    _domain.check_pairs(k_p, k_m, rho, ze, zpe, index, name)
