"""The potentials a mixed-potential MoM code needs, made from the six integrals of each pair's
block: the image-subtracted reflected potentials on one side, the transmitted ones across,
and their quasi-static singular parts in closed form."""
from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from . import _blocks, _fill
from ._blocks import Blocks
from ._types import Rows


class Parts(NamedTuple):
    """The four potentials of a set of pairs, each of the pairs' broadcast shape."""

    hx: Rows   # A_x of an x-directed dipole                    [1/L]
    hz: Rows   # I2: A_z of an x-directed dipole is d/dx of it  [1]
    vz: Rows   # A_z of a z-directed dipole                     [1/L]
    phi: Rows  # scalar-potential kernel of a charge            [1/L]


@dataclass(frozen=True)
class Potentials:
    """What `reflected_potentials` returns: the four potentials of every pair, each pair's
    block, and, when asked for, their singular parts and the bounded rests."""

    hx: Rows
    hz: Rows
    vz: Rows
    phi: Rows
    # each pair's block: 0 across the interface, 1 air-air, 2 ground-ground (pair_blocks)
    block: Blocks
    # the bound on the worst row error of the six behind them (units where k_p = 1, <= tol)
    estimate: float
    # with split=True: the closed-form quasi-static parts, and the rests (hx - singular.hx, ...)
    singular: Parts | None = None
    smooth: Parts | None = None


def _source_in_air(block: Blocks, zp: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """Whether each pair's source is in the air: above the interface, or on it in an air-air pair."""
    in_air: npt.NDArray[np.bool_] = (zp > 0) | ((zp == 0) & (block == _blocks.AIR_AIR))
    return in_air


def reflected_potentials(k_p: float, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike, *,
                         tol: float = 1e-8, split: bool = False, n_threads: int = 0) -> Potentials:
    """The potentials of horizontal and vertical dipoles and of charges near the interface,
    for any pairs, from the six integrals at tol.

    Setting: air above (z >= 0, real k_p), ground below (k_m with Im k_m <= 0, time factor
    e^(+jwt)), mu_0 in both. A unit dipole (I*l = 1) in the source medium s (the side of zp;
    o is the other medium) makes A = (mu_0/4pi)*a at the observation point, and a point
    charge q makes Phi = q*phi/(4pi*eps_s) (eps_s complex in the ground; k_s^2/eps_s =
    w^2*mu_0 in both media). On one side (blocks 1 and 2) the values are the reflected parts
    alone, with the image G' = e^(-j*k_s*R')/R', R' = sqrt(rho^2 + (z + zp)^2), subtracted
    in closed form; the caller adds the direct e^(-j*k_s*R)/R. Across (block 0) they are the
    whole transmitted potentials:

    ==========  =============================  =====================  ===================
    field       what                           same side              across
    ==========  =============================  =====================  ===================
    hx          a_x of an x-directed dipole    I0 - G'                I0
    hz          a_z of an x-directed dipole    d/dx of I2             d/dx of I2
                is d/dx (x = obs - src) of it
    vz          a_z of a z-directed dipole     k_o^2*I1 - G'          k_o^2*I1
    phi         phi of a charge                k_s^2*I1 - G'          k_s^2*I1
    ==========  =============================  =====================  ===================

    hz is I2 itself, not its x-derivative: the six carry J0 alone, and a Galerkin code moves
    that derivative onto the source's basis function (the term a_z = I2 * div'_t J_t), so
    the matrix entry needs I2 exactly. Its derivative by finite differences would lose
    digits, and near the interface its log singularity would need them.

    Parameters
    ----------
    k_p, k_m, rho, tol, n_threads
        As for `six_integrals`.
    z, zp : array_like of float
        Observation and source heights, each of either sign; the pair's block follows from
        them (`pair_blocks`). A point on the interface takes the side of the other point.
    split : bool, default False
        Also return the quasi-static singular parts in closed form (`singular`) and the
        bounded rests (`smooth` = full - singular), with F = (k_o^2 - k_s^2)/(k_o^2 + k_s^2),
        F_m = (k_m^2 - k_p^2)/(k_m^2 + k_p^2) and s = |z| + |zp| (= |z + zp| on one side):

        ======  ===============  =======================
        field   same side        across
        ======  ===============  =======================
        hx      0                1/R'
        hz      -F_m*ln(R' + s)  -F_m*ln(R' + s)
        vz      F/R'             (1 + F)/R'
        phi     -F/R'            (1 - F)/R'
        ======  ===============  =======================

        with R' = sqrt(rho^2 + s^2) (across: the points' own distance). The rests stay
        bounded as s -> 0 and R' -> 0; their errors are the rows' errors, within tol of the
        six's scale.

    Returns
    -------
    Potentials
        hx, hz, vz, phi (complex128, the broadcast shape of rho, z and zp), block (int8),
        estimate (the bound on the six's worst row error, <= tol), and with split=True the
        singular parts and rests as `Parts`.

    Raises
    ------
    As `six_integrals`.
    """
    done = _fill.fill(k_p, k_m, rho, z, zp, tol=tol, n_threads=n_threads)
    rows = done.rows
    shape = rows.shape[:-1]
    rr, zz, zzp = (np.broadcast_to(np.asarray(a, dtype=np.float64), shape) for a in (rho, z, zp))
    block = _blocks.blocks_of(zz, zzp)
    kp2, km2 = float(k_p) ** 2, complex(k_m) ** 2
    in_air = _source_in_air(block, zzp)
    ks2 = np.where(in_air, kp2, km2)
    ko2 = np.where(in_air, km2, kp2)
    ks = np.where(in_air, complex(float(k_p)), complex(k_m))
    same = block != _blocks.CROSS
    s = np.abs(zz) + np.abs(zzp)
    r_image = np.hypot(rr, s)
    with np.errstate(divide="ignore", invalid="ignore"):
        image = np.where(same, np.exp(-1j * ks * r_image) / r_image, 0.0)
    i0, i1, i2 = rows[..., 0], rows[..., 1], rows[..., 2]
    hx = i0 - image
    hz = np.array(i2, dtype=np.complex128)
    vz = ko2 * i1 - image
    phi = ks2 * i1 - image
    if not split:
        return Potentials(hx=hx, hz=hz, vz=vz, phi=phi, block=block, estimate=done.estimate)
    f = (ko2 - ks2) / (ko2 + ks2)
    f_m = (km2 - kp2) / (km2 + kp2)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv_r = 1.0 / r_image
    singular = Parts(hx=np.where(same, 0.0, inv_r).astype(np.complex128),
                     hz=(-f_m * np.log(r_image + s)) * np.ones(shape, dtype=np.complex128),
                     vz=np.where(same, f, 1.0 + f) * inv_r,
                     phi=np.where(same, -f, 1.0 - f) * inv_r)
    smooth = Parts(hx=hx - singular.hx, hz=hz - singular.hz, vz=vz - singular.vz, phi=phi - singular.phi)
    return Potentials(hx=hx, hz=hz, vz=vz, phi=phi, block=block, estimate=done.estimate, singular=singular,
                      smooth=smooth)
