"""Pairs of every block: two points in the air, two in the ground, or one on each side. The six
of each block against integrals of their own kernels, reciprocity, the reflected potentials
against the physical limits (matched ground, perfect conductor, the quasi-static images, the
Fresnel coefficients far out) and the fields they make against empymod (an independent
layered-earth code), the bound on same-side fills, and whole grids of mixed point sets."""
from __future__ import annotations

import cmath
import math
import warnings

import mpmath
import numpy as np
import pytest

import near_interface as ni
import _near_interface_accel as nia
from near_interface import _bound, _errors
from references import (fine_columns_reference, homogeneous_closed_form, real_axis_gauss, real_axis_reference,
                        row_relative_error, vertical_wavenumber)

MU_0 = 4e-7 * math.pi
EPS_0 = 8.8541878128e-12
# Lossy grounds in units where k_p = 1 (the real-axis oracles need Im k_m < 0).
GROUNDS = {
    "dry sand": cmath.sqrt(3 * (1 - 0.3j)),
    "average": cmath.sqrt(15 * (1 - 0.6j)),
    "wet": cmath.sqrt(25 * (1 - 3j)),
    "sea water": cmath.sqrt(80 * (1 - 120j)),
}
# (rho, z, zp) in 1/k_p: both in the air, both in the ground, one point on the interface.
AIR = [(0.7, 0.5, 0.4), (0.05, 0.3, 0.25), (3.0, 1.2, 0.3), (12.0, 2.0, 1.5), (0.4, 0.0, 0.6)]
GROUND = [(0.7, -0.5, -0.4), (0.2, -0.15, -0.1), (3.0, -0.05, -1.0), (0.5, 0.0, -0.8)]


@pytest.mark.parametrize("ground", ["dry sand", "average", "wet"])
def test_same_side_six_are_their_blocks_integrals(ground):
    # The kernels with the exponent -g_p (z + zp) above and g_m (z + zp) below, integrated
    # on a rule of the test's own along the real axis (over sea water that rule is 1e-5 off:
    # mpmath's below covers it).
    k_m = GROUNDS[ground]
    scale = abs(k_m)
    for block, pts in (("air", AIR), ("ground", GROUND)):
        pts = [(r, z, zp) if block == "air" else (r / scale * 2, z / scale * 2, zp / scale * 2) for r, z, zp in pts]
        rho, z, zp = (np.array(v) for v in zip(*pts))
        got = ni.six_integrals(1.0, k_m, rho, z, zp, tol=1e-11)
        want = np.array([real_axis_gauss(1.0, k_m, *p, ng=32, block=block) for p in pts])
        assert np.all(_errors.row_errors(got, want, 1.0) < 1e-10), (block, _errors.row_errors(got, want, 1.0))


@pytest.mark.parametrize("k_m, breaks, pairs", [
    (5 - 0.05j, [0.0, 0.5, 1.0, 2.0, 3.0, 4.0, 4.8, 4.9, 5.0, 5.1, 5.2, 6.0, 8.0, 12.0, 20.0, 40.0],
     [(0.7, 0.5, 0.4, "air"), (0.7, -0.5, -0.4, "ground")]),
    (GROUNDS["sea water"], [0, 0.5, 1.0, 1.5, 2, 3, 5, 8, 12, 20, 30, 45, 60, 69, 80, 100, 140, 200, 300, 400],
     [(0.7, 0.5, 0.4, "air"), (0.03, -0.2, -0.3, "ground")]),
], ids=["low loss", "sea water"])
def test_air_and_ground_six_against_mpmath(k_m, breaks, pairs):
    # Pairs of each block on mpmath's own real-axis integral at 25 digits.
    for rho, z, zp, block in pairs:
        want = real_axis_reference(1.0, k_m, rho, z, zp, breaks, dps=25, block=block)
        got = ni.six_integrals(1.0, k_m, rho, z, zp, tol=1e-12)
        assert row_relative_error(got[None], want[None])[0] < 1e-11


def test_pair_blocks_and_the_interface_rule():
    z = np.array([1.0, -1.0, 1.0, -1.0, 0.0, 0.0, 0.0, 2.0, -2.0])
    zp = np.array([-1.0, 1.0, 2.0, -2.0, 0.0, 1.0, -1.0, 0.0, 0.0])
    assert ni.pair_blocks(z, zp).tolist() == [0, 0, 1, 2, 1, 1, 2, 1, 2]
    assert ni.pair_blocks(z[:, None], zp[None, :]).shape == (9, 9)
    # Where a point is on the interface the blocks' six agree: the air-air exponent
    # -g_p (h + 0), the cross g_m*0 - g_p*h and the ground-ground g_m (0 + h') coincide.
    k_m = GROUNDS["average"]
    for block, (zz, zzp), cross in (("air", (0.0, 0.8), (0.8, 0.0)), ("ground", (0.0, -0.8), (0.0, -0.8))):
        np.testing.assert_allclose(real_axis_gauss(1.0, k_m, 0.6, zz, zzp, block=block),
                                   real_axis_gauss(1.0, k_m, 0.6, *cross), rtol=1e-14)


@pytest.mark.parametrize("ground", ["dry sand", "sea water"])
def test_reciprocity_in_every_block(ground):
    # Swapping observation and source points gives the same six in every block, bit for bit.
    rng = np.random.default_rng(3)
    z, zp = rng.uniform(-1, 1, 300), rng.uniform(-1, 1, 300)
    z[:20], zp[20:40] = 0.0, 0.0
    rho = rng.uniform(0.0, 4.0, 300)
    k_m = GROUNDS[ground]
    np.testing.assert_array_equal(ni.six_integrals(1.0, k_m, rho, z, zp, tol=1e-8),
                                  ni.six_integrals(1.0, k_m, rho, zp, z, tol=1e-8))
    assert set(ni.pair_blocks(z, zp).tolist()) == {0, 1, 2}


def test_cross_pairs_are_the_air_point_first_and_same_side_pairs_collapse_on_z_plus_zp():
    k_m = GROUNDS["average"]
    rho = np.array([0.5, 0.5, 1.5, 1.5, 1.5, 0.9, 0.9])
    z = np.array([0.7, -0.3, 0.2, 0.6, 0.8, -0.1, -0.5])
    zp = np.array([-0.3, 0.7, 0.6, 0.2, 0.0, -0.5, -0.1])
    rows = ni.six_integrals(1.0, k_m, rho, z, zp, tol=1e-9)
    np.testing.assert_array_equal(rows[0], rows[1])
    np.testing.assert_array_equal(rows[2], rows[3])
    np.testing.assert_array_equal(rows[2], rows[4])
    np.testing.assert_array_equal(rows[5], rows[6])
    # and those are the cross engine's rows at the image heights
    np.testing.assert_array_equal(rows[4], ni.six_integrals(1.0, k_m, 1.5, 0.8, 0.0, tol=1e-9))
    np.testing.assert_array_equal(rows[5], ni.six_integrals(1.0, k_m, 0.9, 0.0, -0.6, tol=1e-9))


# ---- the reflected potentials against physical limits ---------------------------------------

def image(k, rho, s):
    r = np.hypot(rho, s)
    return np.exp(-1j * k * r) / r


@pytest.mark.parametrize("side", [1.0, -1.0], ids=["air", "ground"])
def test_a_matched_ground_reflects_nothing(side):
    k_m = 1.0 * (1 + 1e-9) - 1e-9j
    rho = np.array([0.1, 0.8, 3.0, 10.0])
    p = ni.reflected_potentials(1.0, k_m, rho, side * 0.4, side * 0.3, tol=1e-10)
    g = np.abs(image(1.0, rho, 0.7))
    for name in ("hx", "vz", "phi"):
        assert np.all(np.abs(getattr(p, name)) < 1e-7 * g), name
    assert np.all(np.abs(p.hz) < 1e-7)
    assert np.all(p.block == (1 if side > 0 else 2))


def test_a_perfect_conductor_is_an_image():
    # |k_m| -> infinity: R_TE -> -1 and R_TM -> +1, so a horizontal dipole's image is -G',
    # a vertical one's +G' and a charge's -G' (hx = -G', vz = +G', phi = -G').
    k_m = 2000 * cmath.exp(-0.25j * math.pi)
    rho = np.array([0.3, 1.0, 4.0])
    p = ni.reflected_potentials(1.0, k_m, rho, 0.5, 0.2, tol=1e-8)
    g = image(1.0, rho, 0.7)
    for name, sign in (("hx", -1), ("vz", 1), ("phi", -1)):
        assert np.all(np.abs(getattr(p, name) - sign * g) < 3e-3 * np.abs(g)), name


# The quasi-static image factors near the interface, every block: vz -> F/R', phi -> -F/R',
# hz -> -F_m ln(R' + s) + bounded; the rests stay bounded as R' -> 0.
@pytest.mark.parametrize("ground", GROUNDS)
@pytest.mark.parametrize("side", [1.0, -1.0], ids=["air", "ground"])
def test_quasi_static_images_near_the_interface(ground, side):
    k_m = GROUNDS[ground]
    ks, ko = (1.0, k_m) if side > 0 else (k_m, 1.0)
    f = (ko**2 - ks**2) / (ko**2 + ks**2)
    r_image = np.array([1e-4, 1e-3, 1e-2]) / abs(ks)
    rho, s = r_image * 0.6, r_image * 0.8
    p = ni.reflected_potentials(1.0, k_m, rho, side * s / 2, side * s / 2, tol=1e-10, split=True)
    np.testing.assert_allclose(p.vz * r_image, f, rtol=0.02, atol=2e-2 * abs(f))
    np.testing.assert_allclose(p.phi * r_image, -f, rtol=0.02, atol=2e-2 * abs(f))
    # the closed forms hold the singularity: the rests are bounded and vary slowly
    for name in ("vz", "phi", "hz", "hx"):
        rest = getattr(p.smooth, name)
        assert np.all(np.abs(rest) < 50 * abs(ko) + 50), (name, rest)
        assert abs(rest[0] - rest[1]) < 0.2 * (abs(rest[1]) + 1e-3 * abs(ks)), (name, rest)
    np.testing.assert_allclose(p.smooth.vz + p.singular.vz, p.vz, rtol=1e-13)


def test_split_across_the_interface_holds_the_transmitted_singularities():
    k_m = GROUNDS["average"]
    z = np.array([1e-5, 1e-4, 1e-3])
    p = ni.reflected_potentials(1.0, k_m, 0.5 * z, z, -0.5 * z, tol=1e-10, split=True)
    assert np.all(p.block == 0)
    r = np.hypot(0.5 * z, 1.5 * z)
    f = (1 - k_m**2) / (1 + k_m**2)  # source in the ground: k_s = k_m, k_o = k_p
    np.testing.assert_allclose(p.vz * r, 1 + f, rtol=0.02)
    np.testing.assert_allclose(p.phi * r, 1 - f, rtol=0.02)
    np.testing.assert_allclose(p.hx * r, 1.0, rtol=0.02)
    assert np.all(np.abs(p.smooth.hz) < 5)


def fresnel(k_s, k_o, sin_t):
    """Plane-wave reflection coefficients of the potentials in medium s off medium o at angle t
    from the normal: TE (g_s - g_o)/(g_s + g_o) and TM (k_o^2 g_s - k_s^2 g_o)/(k_o^2 g_s + k_s^2 g_o),
    g = j sqrt(k^2 - lambda^2) at lambda = k_s sin t."""
    lam = k_s * sin_t
    gs, go = 1j * np.sqrt(k_s**2 - lam**2), 1j * np.sqrt(k_o**2 - lam**2)
    return (gs - go) / (gs + go), (k_o**2 * gs - k_s**2 * go) / (k_o**2 * gs + k_s**2 * go)


@pytest.mark.parametrize("ground", ["dry sand", "average", "sea water"])
def test_far_reflections_at_steep_angles_are_fresnel(ground):
    # k_p R' of 280 to 500, within 19 degrees of the normal (k_max rho <= 1e4 over sea water):
    # the reflected potentials are the image times the plane-wave coefficients, to O(1/(k R')).
    k_m = GROUNDS[ground]
    s = np.array([300.0, 500.0, 280.0])
    rho = s * np.tan(np.radians([0.0, 10.0, 19.0]))
    p = ni.reflected_potentials(1.0, k_m, rho, s / 2, s / 2, tol=1e-8)
    rte, rtm = fresnel(1.0, k_m, rho / np.hypot(rho, s))
    g = image(1.0, rho, s)
    np.testing.assert_allclose(p.hx / g, rte, atol=1e-2)
    np.testing.assert_allclose(p.vz / g, rtm, atol=1e-2)


# ---- the fields of the reflected potentials against empymod ----------------------------------

def reflected_ez_reference(k_s, k_o, rho, s, freq, dipole):
    """The reflected vertical field at image height s (> 0, the distance past the interface
    and back) of a unit dipole in medium s, from the textbook integrals with the TM
    coefficient R = (k_o^2 g_s - k_s^2 g_o)/(k_o^2 g_s + k_s^2 g_o):
    vertical: (-jw mu_0/4pi)/k_s^2 int lam^3/g_s R e^(-g_s s) J0(lam rho) dlam;
    x-directed (observer on the x axis): -(-jw mu_0/4pi)/k_s^2 int lam^2 R e^(-g_s s) J1(lam rho) dlam,
    with z along the normal away from the interface into medium s."""
    front = -1j * 2 * math.pi * freq * MU_0 / (4 * math.pi)

    def kernels(lam):
        gs, go = vertical_wavenumber(lam, k_s), vertical_wavenumber(lam, k_o)
        r = (k_o**2 * gs - k_s**2 * go) / (k_o**2 * gs + k_s**2 * go)
        k = lam**3 / gs if dipole == "vertical" else -lam**2
        return (k * r * np.exp(-gs * s))[:, None]

    # the reference rule wants the real k first (where it refines around a branch point on the
    # axis) and the lossy one second; in lossy air it refines around Re k_p all the same
    k_real, k_lossy = (k_o, k_s) if k_o.imag == 0 else (k_s, k_o)
    out = [real_axis_gauss(k_real.real, k_lossy, r, s, 0.0, ng=32, kernels=kernels,
                           order=0 if dipole == "vertical" else 1)[0] for r in rho]
    return front / k_s**2 * np.array(out)


def empymod_ez(ab, src_z, rec_z, rho, freq, eps_r, sigma, air_sigma):
    """empymod's reflected part alone (xdirect=None), heights up; its z axis points down."""
    empymod = pytest.importorskip("empymod")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ez = empymod.dipole(src=[0.0, 0.0, -src_z], rec=[rho, np.zeros_like(rho), -rec_z], depth=[0.0],
                            res=[1.0 / air_sigma, 1.0 / sigma], freqtime=freq, ab=ab, epermH=[1.0, eps_r],
                            xdirect=None, htarg={"dlf": "wer_2001_2018"}, verb=0)
    # E_z flips with the axis; an x-directed source does not, a z-directed one does
    return np.asarray(ez, dtype=np.complex128) * (1 if ab == 33 else -1)


def package_ez(k_p, k_m, rho, z, zp, freq, dipole):
    """The reflected E_z from reflected_potentials: a vertical dipole's
    (-jw mu_0/4pi) [vz + d^2 vz/dz^2 / k_s^2], d^2/dz^2 by the same-side rule (g_s^2 times the
    kernel: g_p^2 K1 = -(K3 + K4) above, g_m^2 K1 = -(K4 + K5) below) and the image's in closed
    form; an x-directed one's (-jw mu_0/4pi) d/dx [hz + d phi/dz / k_s^2] (observer on the x
    axis), the z- and rho-derivatives by central differences at tol 1e-12."""
    air = zp > 0
    ks, ko = (k_p, k_m) if air else (k_m, k_p)
    front = -1j * 2 * math.pi * freq * MU_0 / (4 * math.pi)
    h = 1e-3 / abs(ks)

    def pot(r, zz):
        return ni.reflected_potentials(k_p, k_m, r, zz, zp, tol=1e-12)

    if dipole == "vertical":
        rows = ni.six_integrals(k_p, k_m, rho, z, zp, tol=1e-12)
        g2 = -(rows[:, 3] + rows[:, 4]) if air else -(rows[:, 4] + rows[:, 5])
        image_d2 = -ks**2 * homogeneous_closed_form(ks, rho, np.full(rho.shape, abs(z + zp)))[:, 4]
        return front * (pot(rho, z).vz + (ko**2 * g2 - image_d2) / ks**2)

    def inner(r):
        up, down, c = pot(r, z + h), pot(r, z - h), pot(r, z)
        return c.hz + (up.phi - down.phi) / (2 * h) / ks**2

    return front * (inner(rho + h) - inner(rho - h)) / (2 * h)


# (frequency Hz, eps_r, sigma S/m): dry sand to sea water, 100 kHz to 300 MHz
# (the test's NumPy rule loses digits over sea water: mpmath's integral covers it below)
FIELD_CASES = [(1e5, 15, 5e-3), (1e7, 15, 5e-3), (3e8, 3, 1e-4), (3e7, 25, 0.05)]


@pytest.mark.parametrize("dipole", ["vertical", "horizontal"])
@pytest.mark.parametrize("freq, eps_r, sigma", FIELD_CASES)
@pytest.mark.parametrize("side", ["air", "ground"])
def test_reflected_fields_agree_with_the_textbook_integrals(side, freq, eps_r, sigma, dipole):
    # Heights from the interface to 0.3 wavelengths in the source's medium, distances 0.05 to
    # 1 wavelength; the E_z of the reflected potentials (their z- and x-derivatives by
    # differences) against the textbook integrals of the reflection coefficient.
    k_p, k_m = ni.ground_wavenumbers(eps_r, sigma, freq)
    k_s, k_o = (complex(k_p), k_m) if side == "air" else (k_m, complex(k_p))
    lam = 2 * math.pi / abs(k_s)
    sign = 1.0 if side == "air" else -1.0
    z, zp = sign * 0.3 * lam, sign * 0.05 * lam
    rho = np.array([0.05, 0.3, 1.0]) * lam
    got = package_ez(k_p, k_m, rho, z, zp, freq, dipole)
    want = reflected_ez_reference(k_s, k_o, rho, abs(z + zp), freq, dipole)
    if side == "ground" and dipole == "horizontal":
        want = -want  # the normal into the ground points down
    assert np.all(np.abs(got - want) <= 1e-5 * np.abs(want)), np.abs(got - want) / np.abs(want)


@pytest.mark.parametrize("dipole", ["vertical", "horizontal"])
@pytest.mark.parametrize("freq, eps_r, sigma", [(1e7, 15, 5e-3), (3e7, 25, 0.05)])
def test_textbook_air_reflection_agrees_with_empymod_in_lossy_air(freq, eps_r, sigma, dipole):
    # empymod's transforms need loss on the air's branch point: with air at a loss tangent of
    # 0.1 its reflected part (xdirect=None) agrees with the same textbook integrals, taken
    # with that complex k_p, to about 1e-6 (at a loss tangent of 1e-3 it is 2-20 % off, as
    # the lossless air's branch point lies on its real integration path).
    k_p0, k_m = ni.ground_wavenumbers(eps_r, sigma, freq)
    k_p = k_p0 * cmath.sqrt(1 - 0.1j)
    lam = 2 * math.pi / k_p0
    z, zp = 0.3 * lam, 0.05 * lam
    rho = np.array([0.05, 0.3, 1.0]) * lam
    want = reflected_ez_reference(k_p, k_m, rho, z + zp, freq, dipole)
    got = empymod_ez(33 if dipole == "vertical" else 31, zp, z, rho, freq, eps_r, sigma,
                     0.1 * 2 * math.pi * freq * EPS_0)
    assert np.all(np.abs(got - want) <= 1e-4 * np.abs(want)), np.abs(got - want) / np.abs(want)


@pytest.mark.parametrize("dipole", ["vertical", "horizontal"])
@pytest.mark.parametrize("freq, eps_r, sigma", [(1e5, 80, 4.0), (1e7, 15, 5e-3), (3e7, 25, 0.05), (1e5, 3, 1e-4)])
def test_ground_reflections_agree_with_empymod(freq, eps_r, sigma, dipole):
    # Both points in a lossy ground, the air nearly lossless (loss tangent 1e-3): empymod's
    # reflected part against the package's fields directly, within its transform's accuracy.
    k_p, k_m = ni.ground_wavenumbers(eps_r, sigma, freq)
    lam = 2 * math.pi / abs(k_m)
    z, zp = -0.1 * lam, -0.02 * lam
    rho = np.array([0.05, 0.2, 0.5]) * lam
    got = package_ez(k_p, k_m, rho, z, zp, freq, dipole)
    want = empymod_ez(33 if dipole == "vertical" else 31, zp, z, rho, freq, eps_r, sigma,
                      1e-3 * 2 * math.pi * freq * EPS_0)
    assert np.all(np.abs(got - want) <= 5e-3 * np.abs(want)), np.abs(got - want) / np.abs(want)


def test_sea_water_reflected_field_against_mpmath():
    # Air over sea water at 10 MHz (|k_m|/k_p = 85): a vertical dipole's reflected E_z at 0.05
    # wavelengths out against mpmath's integral of lam^3/g_p R_TM e^(-g_p s) J0.
    freq = 1e7
    k_p, k_m = ni.ground_wavenumbers(80, 4.0, freq)
    lam = 2 * math.pi / k_p
    z, zp, rho = 0.3 * lam, 0.05 * lam, 0.05 * lam
    s = z + zp

    def g(x, k):
        return mpmath.sqrt(-1j * (x - k)) * mpmath.sqrt(1j * (x + k))

    def f(x):
        gp, gm = g(x, k_p), g(x, k_m)
        r = (k_m**2 * gp - k_p**2 * gm) / (k_m**2 * gp + k_p**2 * gm)
        return x**3 / gp * r * mpmath.exp(-gp * s) * mpmath.besselj(0, x * rho)

    front = -1j * 2 * math.pi * freq * MU_0 / (4 * math.pi)
    breaks = [0, 0.5 * k_p, k_p, 1.5 * k_p] + list(np.linspace(2 * k_p, 80 / s, 100))
    want = complex(mpmath.quad(f, breaks)) * front / k_p**2
    got = package_ez(k_p, k_m, np.array([rho]), z, zp, freq, "vertical")[0]
    assert abs(got - want) <= 1e-8 * abs(want)


# ---- the bound on same-side fills ------------------------------------------------------------

def same_side_fill(kind, eps_r, sigma, freq):
    """k_p, k_m (rad/m) and pairs (metres) of one same-side layout, sized in wavelengths."""
    k_p, k_m = ni.ground_wavenumbers(eps_r, sigma, freq)
    lam0 = 2 * math.pi / k_p
    lam_m = 2 * math.pi / abs(k_m)
    if kind == "wire over ground":  # a horizontal wire 0.02 lam0 up, 0.5 lam0 long: air-air
        x = np.linspace(0.0, 0.5 * lam0, 24)
        rho = np.abs(x[:, None] - x[None, :])
        z = zp = np.full(rho.shape, 0.02 * lam0)
    elif kind == "vertical wire":  # from the interface to 0.5 lam0, against itself 0.01 lam0 over
        h = np.linspace(0.0, 0.5 * lam0, 16)
        z, zp = np.meshgrid(h, h, indexing="ij")
        rho = np.full(z.shape, 0.01 * lam0)
    elif kind == "grounding grid":  # two crossing buried wires, 0.05 lam_m deep: ground-ground
        t = np.linspace(-0.5 * lam_m, 0.5 * lam_m, 12)
        pts = np.concatenate([np.column_stack([t, 0 * t]), np.column_stack([0 * t + 0.013 * lam_m, t])])
        rho = np.hypot(*(pts[:, None, :] - pts[None, :, :]).transpose(2, 0, 1))
        z = zp = np.full(rho.shape, -0.05 * lam_m)
    else:  # on the interface, either side
        rho = np.geomspace(1e-4 * lam_m, 0.5 * lam_m, 20)
        z = np.where(np.arange(20) % 2, 0.0, 1e-3 * lam0)
        zp = np.where(np.arange(20) % 3, 0.0, -1e-3 * lam_m)
    return k_p, k_m, rho.ravel(), z.ravel(), zp.ravel()


SAME_SIDE = [("wire over ground", 15, 5e-3, 7e6), ("vertical wire", 3, 1e-4, 300e6),
             ("grounding grid", 81, 4.0, 100e3), ("grounding grid", 10, 1e-3, 1e6),
             ("on the interface", 25, 0.05, 30e6)]
ADAPTIVE_LEVEL = 3e-11
ROUNDING_LEVEL = 1e-12


def image_heights(z, zp):
    """The cross pair each pair is computed as: across, the air point's height first; on one
    side, the image height z + zp (above: (z + zp, 0), below: (0, z + zp))."""
    same = ni.pair_blocks(z, zp) != 0
    s = z + zp
    ze = np.where(same & (s > 0), s, np.where(same, 0.0, np.maximum(z, zp)))
    zpe = np.where(same & (s > 0), 0.0, np.where(same, s, np.minimum(z, zp)))
    return ze, zpe


def adaptive_reference(k_p, k_m, rho, z, zp):
    ze, zpe = image_heights(z, zp)
    gx, gw = np.polynomial.legendre.leggauss(8)
    return nia.near_interface_six_batch(k_p, k_m, rho, ze, zpe, 1e-12, 40.0, 40, 0.1, gx, gw)


def assert_bounded(rows, estimate, want, k_p, tol):
    err = _errors.row_errors(rows, want, k_p).max()
    assert err <= tol + ADAPTIVE_LEVEL
    assert err <= estimate + ADAPTIVE_LEVEL and estimate <= tol
    assert estimate <= max(1000 * err, ROUNDING_LEVEL)


@pytest.mark.parametrize("tol", [1e-4, 1e-7, 1e-10])
@pytest.mark.parametrize("case", SAME_SIDE, ids=[f"{c[0]}, {c[3]:g} Hz" for c in SAME_SIDE])
def test_bound_holds_on_same_side_fills(case, tol):
    # Rows within tol and the estimate a bound, against the module's adaptive path at rtol 1e-12
    # on each pair's image heights (the mapping itself is pinned against the kernels above).
    k_p, k_m, rho, z, zp = same_side_fill(*case)
    rows, estimate = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, return_error=True)
    assert_bounded(rows, estimate, adaptive_reference(k_p, k_m, rho, z, zp), k_p, tol)


def grid_layout(kind, eps_r, sigma, freq):
    """k_p, k_m (rad/m) and the obs and src points (metres) of one layout, sized in wavelengths."""
    k_p, k_m = ni.ground_wavenumbers(eps_r, sigma, freq)
    lam0, lam_m = 2 * math.pi / k_p, 2 * math.pi / abs(k_m)
    if kind == "wire over ground":  # a horizontal wire 0.02 lam0 up against itself: air-air
        x = np.linspace(0.0, 0.5 * lam0, 24)
        pts = np.column_stack([x, 0 * x, np.full(x.size, 0.02 * lam0)])
        return k_p, k_m, pts, pts
    if kind == "vertical wire":  # from the interface up, against itself a wire radius over: air-air
        h = np.linspace(0.0, 0.5 * lam0, 16)
        pts = np.column_stack([0 * h, 0 * h, h])
        return k_p, k_m, pts, pts + [0.01 * lam0, 0.0, 0.0]
    if kind == "grounding grid":  # two crossing buried wires at two depths, a rod up to the interface
        t = np.linspace(-0.5 * lam_m, 0.5 * lam_m, 12)
        rod = -np.array([0.0, 0.03, 0.06]) * lam_m  # its top at -0.0: a ground point
        pts = np.concatenate([np.column_stack([t, 0 * t, np.full(12, -0.05 * lam_m)]),
                              np.column_stack([0 * t + 0.013 * lam_m, t, np.full(12, -0.08 * lam_m)]),
                              np.column_stack([0 * rod + 0.3 * lam_m, 0 * rod + 0.2 * lam_m, rod])])
        return k_p, k_m, pts, pts + [0.001 * lam_m, 0.0, 0.0]
    if kind == "buried wire along y":  # positions differing in y only, against itself: ground-ground
        y = np.linspace(-0.3 * lam_m, 0.3 * lam_m, 20)
        pts = np.column_stack([np.full(20, 0.7), y, np.full(20, -0.02 * lam_m)])
        return k_p, k_m, pts, pts
    if kind == "monopole over radials":  # every block: a mast on the interface, buried radials
        mast = np.column_stack([np.zeros(6), np.zeros(6), np.linspace(0.0, 0.25 * lam0, 6)])
        t = np.linspace(0.02, 0.3, 5) * lam0
        radials = np.concatenate([np.column_stack([t * math.cos(a), t * math.sin(a), np.full(5, -0.01 * lam_m)])
                                  for a in (0.0, 2.0, 4.0)])
        pts = np.concatenate([mast, radials])
        return k_p, k_m, pts, pts[::-1] + [0.002 * lam0, 0.0, 0.0]
    # points on the interface among points on both sides, in both sets
    rng = np.random.default_rng(5)
    pts = np.column_stack([rng.uniform(0, 0.3 * lam_m, (20, 2)),
                           np.where(np.arange(20) % 3 == 0, 0.0, rng.uniform(-0.05, 0.05, 20) * lam_m)])
    return k_p, k_m, pts, pts[::-1] + [0.001 * lam_m, 0.0, 0.0]


GRID_LAYOUTS = [("wire over ground", 15, 5e-3, 7e6), ("vertical wire", 3, 1e-4, 300e6),
                ("grounding grid", 81, 4.0, 100e3), ("grounding grid", 10, 1e-3, 1e6),
                ("buried wire along y", 15, 5e-3, 10e6), ("monopole over radials", 13, 5e-3, 7e6), ("on the interface", 25, 0.05, 30e6)]
GRID_IDS = [f"{c[0]}, {c[3]:g} Hz" for c in GRID_LAYOUTS]


def grid_pairs(obs, src):
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1])
    return rho, obs[:, None, 2] + 0 * rho, src[None, :, 2] + 0 * rho


@pytest.mark.parametrize("tol", [1e-4, 1e-7, 1e-10])
@pytest.mark.parametrize("case", GRID_LAYOUTS, ids=GRID_IDS)
def test_bound_holds_on_grid_fills_of_every_block(case, tol):
    k_p, k_m, obs, src = grid_layout(*case)
    rows, estimate = ni.six_integrals_grid(k_p, k_m, obs, src, tol=tol, return_error=True)
    rho, z, zp = grid_pairs(obs, src)
    want = adaptive_reference(k_p, k_m, rho.ravel(), z.ravel(), zp.ravel())
    assert_bounded(rows.reshape(-1, 6), estimate, want, k_p, tol)


@pytest.mark.parametrize("case", GRID_LAYOUTS, ids=GRID_IDS)
def test_grids_of_every_block_are_six_integrals_on_all_pairs(case):
    # Grids of one block, of sets on both sides and of points on the interface: the rows of
    # one six_integrals call on all the grid's pairs, bit for bit.
    k_p, k_m, obs, src = grid_layout(*case)
    rows, estimate = ni.six_integrals_grid(k_p, k_m, obs, src, tol=1e-7, return_error=True)
    rho, z, zp = grid_pairs(obs, src)
    want, want_estimate = ni.six_integrals(k_p, k_m, rho, z, zp, tol=1e-7, return_error=True)
    assert rows.tobytes() == want.tobytes() and estimate == want_estimate
    if case[0] in ("monopole over radials", "on the interface"):
        assert set(ni.pair_blocks(z, zp).ravel().tolist()) == {0, 1, 2}


# (rho, z, zp) of one refused pair, k_p = 1, k_m = 2 - 1j, and the words of its message: the
# caller's own heights, never the image heights the pair is computed at
REFUSED = {
    "air-air, image too close": ((0.0, 1e-10, 2e-10), "pair {i} (rho = 0.0, z = 1e-10, zp = 2e-10) is outside the "
                                 "domain: both points are on one side, and its image distance R' = hypot(rho, "
                                 "z + zp) = 3e-10, k_p*R' = 3e-10 < 1e-09"),
    "ground-ground, image too close": ((1e-10, -2e-10, -3e-10), "pair {i} (rho = 1e-10, z = -2e-10, zp = -3e-10) "
                                       "is outside the domain: both points are on one side, and its image distance"),
    "one point on the interface": ((2e-10, 0.0, -4e-10), "pair {i} (rho = 2e-10, z = 0.0, zp = -4e-10) is outside"),
    "air-air, image too high": ((1.0, 600.0, 500.0), "pair {i} (z = 600.0, zp = 500.0) is outside the domain: both "
                                "points are on one side, and its image height k_p*|z + zp| = 1100 > 1000"),
    "ground-ground, image too high": ((1.0, -0.5, -999.9), "pair {i} (z = -0.5, zp = -999.9) is outside the domain"),
    "air-air, too far": ((5000.0, 0.5, 0.3), "rho[{i}] = 5000.0 is outside the domain: k_max*rho = 11180.3 > 10000"),
}


@pytest.mark.parametrize("grid", [False, True], ids=["pairs", "grid"])
@pytest.mark.parametrize("name", REFUSED)
def test_same_side_refusals_quote_the_callers_heights(name, grid):
    (rho, z, zp), words = REFUSED[name]
    good = (3.0, 0.5, 0.4)  # an air-air pair in the domain before the refused one
    with pytest.raises(ValueError) as e:
        if grid:
            obs = [[0.0, 0.0, good[1]], [-rho / 2, 0.0, z]]
            src = [[good[0], 0.0, good[2]], [rho / 2, 0.0, zp]]
            ni.six_integrals_grid(1.0, 2 - 1j, obs, src)
        else:
            ni.six_integrals(1.0, 2 - 1j, [good[0], rho], [good[1], z], [good[2], zp])
    if grid:  # the grid names the pair by its points
        words = words.replace("rho[{i}]", "rho (from obs[1] to src[1])")
    assert words.format(i="obs[1] and src[1]" if grid else "1") in str(e.value)


@pytest.mark.parametrize("grid", [False, True], ids=["pairs", "grid"])
def test_unreachable_tol_quotes_the_callers_pair(grid, monkeypatch):
    # Rules capped at 1500 nodes cannot resolve an image 1000 units up in a column with a pair
    # near the interface: the refusal names the pair as given (z = 600, zp = 400), not as
    # computed (z + zp, 0).
    monkeypatch.setattr(_bound, "NODE_CAP", 1500.0)
    with pytest.raises(ValueError, match=r"^pair (1|obs\[0\] and src\[0\]) \(rho = 10\.0, z = 600\.0, zp = 400\.0\) cannot meet "
                                         r"tol = 1e-08: the error reachable there is about"):
        if grid:
            ni.six_integrals_grid(1.0, 3 - 0.2j, [[0.0, 0.0, 600.0], [0.0, 0.0, 0.5]],
                                  [[10.0, 0.0, 400.0], [10.0, 0.0, -0.5]], tol=1e-8)
        else:
            ni.six_integrals(1.0, 3 - 0.2j, [1.0, 10.0, 10.0], [0.5, 600.0, 0.5], [-0.5, 400.0, -0.5], tol=1e-8)
