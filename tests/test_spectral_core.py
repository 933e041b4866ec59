"""Vertical wavenumbers and the six spectral kernels of a point pair."""

import numpy as np
import pytest
import scipy.special

import _nia_testkit as tk
from references import six_kernels


def g_of(lam, k):
    return tk.vertical_wavenumber(np.atleast_1d(np.asarray(lam, dtype=complex)), complex(k))


def kernels(z, zp, k_p, k_m, lam, rho=0.0, j0=False):
    return tk.core_six(z, zp, k_p, k_m, np.atleast_1d(np.asarray(lam, dtype=complex)), rho, j0)


# Real lambda, real k: g = i*sqrt(k^2 - lambda^2) below k and sqrt(lambda^2 - k^2) above,
# the other part exactly zero. Tolerance 2 ulps: two square roots and a product.
REAL_AXIS = [(2.0, lam) for lam in (0.0, 0.5, 1.9999999, 2.0000001, 3.0, 1e3)] + [(0.1, 0.05), (0.1, 7.5)]


@pytest.mark.parametrize("k, lam", REAL_AXIS, ids=str)
@pytest.mark.parametrize("imag_zero", [0.0, -0.0], ids=["+0", "-0"])
def test_g_on_the_real_axis(k, lam, imag_zero):
    g = g_of(complex(lam, imag_zero), k)[0]
    if lam < k:
        assert g.real == 0.0 and g.imag == pytest.approx(np.sqrt(k * k - lam * lam), rel=5e-16)
    else:
        assert g.imag == 0.0 and g.real == pytest.approx(np.sqrt(lam * lam - k * k), rel=5e-16)


# A lossy lower medium (Im k <= 0): Re g >= 0 all along the real axis, and g^2 = lambda^2 - k^2.
@pytest.mark.parametrize("k", [2.0 - 0.3j, 0.5 - 1e-6j, 40.0 - 40.0j, 1.0 + 0j])
def test_g_lossy_medium_on_the_real_axis(k):
    lam = np.concatenate([-np.logspace(-3, 3, 40), np.logspace(-3, 3, 40)])
    g = g_of(lam, k)
    assert np.all(g.real >= 0)
    np.testing.assert_allclose(g * g, lam * lam - k * k, rtol=1e-14, atol=1e-14 * abs(k) ** 2)


# Points exactly on a cut: below k (Re lambda = Re k) the value is the limit from
# Re lambda < Re k, through the negative zero real part of -j; above -k it is the limit
# from Re lambda > Re(-k). Across a cut g changes sign. Tolerance: the side points sit
# 1e-9 off the cut, which moves g by ~1e-9/|g|.
CUT_CASES = [
    # (k, point on the cut, unit step towards the side whose limit it takes)
    (2.0, complex(2.0, -0.5), -1.0),
    (2.0, complex(2.0, -30.0), -1.0),
    (2.5 - 0.3j, complex(2.5, -1.0), -1.0),
    (2.0, complex(-2.0, 0.5), 1.0),
    (2.5 - 0.3j, complex(-2.5, 1.0), 1.0),
]


@pytest.mark.parametrize("k, lam, side", CUT_CASES, ids=str)
def test_branch_cut_side(k, lam, side):
    on, near, across = g_of([lam, lam + side * 1e-9, lam - side * 1e-9], k)
    assert abs(on - near) <= 1e-8 * abs(on)
    assert abs(on + across) <= 1e-8 * abs(on)


# (z, zp, k_p, k_m): lossless and lossy, a pair on the interface (X = 1), large heights.
PAIRS = [
    (0.4, -0.2, 1.0, 2.5 - 0.3j),
    (0.0, 0.0, 1.0, 2.5 - 0.3j),
    (3.0, -1.5, 6.0, 6.0 * np.sqrt(15.0 - 2.0j)),
    (0.01, -0.0, 0.2, 0.3 + 0j),
]
# Spectral points: the real axis on both sides of k_p, a head arch, both rotated rays.
LAMBDAS = np.concatenate(
    [
        np.linspace(0.01, 12.0, 37) + 0j,
        np.linspace(0.0, 3.0, 13) + 0.2j * np.sin(np.linspace(0.0, np.pi, 13)),
        4.0 + np.linspace(0.0, 30.0, 11) * np.exp(0.25j * np.pi),
        4.0 + np.linspace(0.0, 30.0, 11) * np.exp(-0.25j * np.pi),
    ]
)
# Tolerance relative to the largest of the six: a handful of complex operations, and
# an exponential whose argument carries relative error ~1e-16 * |E| (|E| < 100 here).
CLOSED_FORM_TOL = 1e-13


@pytest.mark.parametrize("z, zp, k_p, k_m", PAIRS, ids=str)
def test_kernels_match_closed_forms(z, zp, k_p, k_m):
    got = kernels(z, zp, k_p, k_m, LAMBDAS)
    ref = six_kernels(k_p, k_m, z, zp, LAMBDAS)
    size = np.max(np.abs(ref), axis=1, keepdims=True)
    ok = size[:, 0] > 0
    assert np.all(np.abs(got - ref)[ok] <= CLOSED_FORM_TOL * size[ok])


# Off the cuts g is even, so every kernel is odd through the factor lambda.
ODD_POINTS = [0.3 + 0.1j, 1.7 - 0.05j, 2.9 + 0.0j, 5.0 + 4.0j, 0.8 - 2.0j, 25.0 + 1e-3j]


@pytest.mark.parametrize("z, zp, k_p, k_m", PAIRS, ids=str)
def test_kernels_are_odd(z, zp, k_p, k_m):
    plus = kernels(z, zp, k_p, k_m, ODD_POINTS)
    minus = kernels(z, zp, k_p, k_m, [-p for p in ODD_POINTS])
    np.testing.assert_array_equal(minus, -plus)


@pytest.mark.parametrize("z, zp, k_p, k_m", PAIRS, ids=str)
def test_zero_lambda_gives_zeros(z, zp, k_p, k_m):
    assert np.all(kernels(z, zp, k_p, k_m, [0j, complex(-0.0, 0.0)]) == 0)


@pytest.mark.parametrize("k", [1.0, 3.5])
def test_equal_media(k):
    # g_m = g_p, so the difference kernels vanish exactly and U = T/(k^2 * 2g)
    out = kernels(0.3, -0.7, k, complex(k, 0.0), LAMBDAS)
    assert np.all(out[:, [2, 3, 5]] == 0)
    np.testing.assert_allclose(out[:, 1] * k * k, out[:, 0], rtol=1e-15)


def test_far_observation_point_gives_zero_kernels():
    # z = inf above k_p: Re E = -inf with Im E = 0 * inf = NaN; the exponential is still a zero
    out = kernels(np.inf, -0.5, 1.0, 2.5 - 0.3j, [1.5 + 0j, 30.0 + 0j])
    assert np.all(out == 0)


# J0Core: the kernels weighted by J0(lambda * rho), against the closed forms times scipy's J0.
# Tolerance as for the kernels, plus J0's own error (a few hundred ulps in the ascending series
# near |lambda * rho| = 8) relative to the row's size. Far up the rays at rho = 60, J0 overflows
# (Im(lambda * rho) > 710): those rows are NaN in both.
J0_CORE_TOL = 1e-12


@pytest.mark.parametrize("rho", [0.0, 1e-7, 0.37, 4.0, 60.0])
@pytest.mark.parametrize("z, zp, k_p, k_m", PAIRS[:2], ids=str)
def test_j0_core(z, zp, k_p, k_m, rho):
    got = kernels(z, zp, k_p, k_m, LAMBDAS, rho, True)
    with np.errstate(invalid="ignore"):
        ref = six_kernels(k_p, k_m, z, zp, LAMBDAS) * scipy.special.jv(0, LAMBDAS * rho)[:, None]
    assert np.array_equal(np.isnan(got), np.isnan(ref))
    size = np.max(np.abs(ref), axis=1)
    ok = np.all(np.isfinite(ref), axis=1) & (size > 0)
    assert np.all(np.abs(got[ok] - ref[ok]) <= J0_CORE_TOL * size[ok, None])
    if rho == 0.0:  # J0(0) = 1 exactly: the weighting changes nothing
        np.testing.assert_array_equal(got, kernels(z, zp, k_p, k_m, LAMBDAS))
