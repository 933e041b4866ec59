"""Order-0 Hankel value of the contour kit: scipy and mpmath oracles, NaN rules."""

import mpmath as mp
import numpy as np
import pytest
import scipy.special as sp

import _nia_testkit as tk

SCIPY_HANKEL = {1: sp.hankel1, 2: sp.hankel2}

# Both kinds on both rotated rays lambda = L + t e^{+-i pi/4}, at zeta = lambda * rho.
RAY_STARTS = [0.05, 1.0, 3.0, 20.0]
RHOS = [1e-3, 0.1, 1.0, 10.0]
# scipy wraps the same AMOS routine, so the two agree to rounding; the tolerance leaves
# room for a different AMOS build.
SCIPY_TOL = 1e-13


@pytest.mark.parametrize("kind", [1, 2])
@pytest.mark.parametrize("side", [1, -1], ids=["upper ray", "lower ray"])
@pytest.mark.parametrize("L", RAY_STARTS)
def test_rays_against_scipy(kind, side, L):
    t = np.linspace(0.0, 150.0, 301)
    for rho in RHOS:
        zeta = (L + t * np.exp(side * 1j * np.pi / 4)) * rho
        h = tk.hankel0(zeta, kind)
        ref = SCIPY_HANKEL[kind](0, zeta)
        finite = np.isfinite(ref)
        # the growing kind overflows far out on its ray: both give NaN there
        assert np.array_equal(finite, np.isfinite(h))
        nonzero = finite & (ref != 0)
        err = np.abs(h[nonzero] - ref[nonzero]) / np.abs(ref[nonzero])
        assert np.all(err <= SCIPY_TOL)
        assert np.all(h[finite & (ref == 0)] == 0)  # underflow of the decaying kind


# An oracle independent of AMOS, a few points per kind and ray. AMOS is accurate to
# ~4e-14 on the decaying ray (measured); mpmath runs at 120 digits because it forms
# the decaying kind as J +- iY, which cancels like e^(2 |Im zeta|).
MPMATH_POINTS = [0.003 + 0.002j, 0.7 + 0.7j, 2.5 - 1.5j, 14.0 + 12.0j, 14.0 - 12.0j, 60.0 + 55.0j, 60.0 - 55.0j, 250.0 + 0.0j]
MPMATH_TOL = 2e-13


@pytest.mark.parametrize("kind", [1, 2])
@pytest.mark.parametrize("zeta", MPMATH_POINTS, ids=str)
def test_against_mpmath(kind, zeta):
    with mp.workdps(120):
        ref = complex((mp.hankel1 if kind == 1 else mp.hankel2)(0, mp.mpc(zeta.real, zeta.imag)))
    h = tk.hankel0(np.array([zeta]), kind)[0]
    assert abs(h - ref) <= MPMATH_TOL * abs(ref)


def test_real_argument_kinds_are_conjugate():
    x = np.array([1e-8, 0.3, 2.404825557695773, 7.0, 123.4, 5e4])
    h1, h2 = tk.hankel0(x, 1), tk.hankel0(x, 2)
    assert np.allclose(h1, np.conj(h2), rtol=1e-14, atol=0)
    assert np.allclose(h1, sp.jv(0, x) + 1j * sp.yv(0, x), rtol=1e-13, atol=0)


NAN = float("nan")
INF = float("inf")
# (zeta, kind, expected): NaN input for both kinds, zero of either sign for both kinds,
# and the routine's flags. AMOS flags |zeta| > 4.7e7 as a partial loss (value kept),
# |zeta| > 2.25e15 as a complete loss and |zeta| < 2.2e-305 as overflow (NaN), and
# overflow of the growing kind (NaN); the decaying kind underflows to a kept zero.
NAN_RULE_CASES = [
    (complex(NAN, 0.0), 1, (NAN, NAN)),
    (complex(NAN, 0.0), 2, (NAN, NAN)),
    (complex(1.0, NAN), 1, (NAN, NAN)),
    (complex(1.0, NAN), 2, (NAN, NAN)),
    (complex(0.0, 0.0), 2, (NAN, INF)),
    (complex(-0.0, 0.0), 2, (NAN, INF)),
    (complex(0.0, -0.0), 2, (NAN, INF)),
    (complex(-0.0, -0.0), 2, (NAN, INF)),
    (complex(0.0, 0.0), 1, (NAN, NAN)),
    (complex(-0.0, -0.0), 1, (NAN, NAN)),
    (complex(1e16, 0.0), 1, (NAN, NAN)),
    (complex(1e16, 0.0), 2, (NAN, NAN)),
    (complex(1e-306, 0.0), 1, (NAN, NAN)),
    (complex(0.0, 1e-306), 2, (NAN, NAN)),
    (complex(900.0, -900.0), 1, (NAN, NAN)),
    (complex(900.0, 900.0), 2, (NAN, NAN)),
    (complex(900.0, 900.0), 1, (0.0, 0.0)),
    (complex(900.0, -900.0), 2, (0.0, 0.0)),
]


@pytest.mark.parametrize("zeta, kind, expected", NAN_RULE_CASES, ids=str)
def test_nan_rules(zeta, kind, expected):
    h = tk.hankel0(np.array([zeta]), kind)[0]
    if expected == (0.0, 0.0):
        assert h == 0  # an underflowed zero may carry either sign
    else:
        np.testing.assert_equal((h.real, h.imag), expected)


def test_partial_loss_keeps_value():
    zeta = np.array([1e8 + 0j, 6e7 + 3j, -5e7 + 0.5j])
    for kind in (1, 2):
        h = tk.hankel0(zeta, kind)
        assert np.all(np.isfinite(h)) and np.all(h != 0)
        np.testing.assert_allclose(h, SCIPY_HANKEL[kind](0, zeta), rtol=SCIPY_TOL, atol=0)


# ---- the fast value of the rays' sector ------------------------------------------------------

# Arguments in the sector 0 <= arg zeta <= pi/4 (the upper ray; the lower ray's are their
# mirror images), through each method and across its edges: the series (|zeta| < 1), the
# Taylor patches (ring edges at 2^(j/4), the split at pi/8, the sector's edges) and Hankel's
# expansion (|zeta| >= 64, far out where AMOS loses digits).
FAST_POINTS = [
    1e-90 + 0j, 1e-9 + 1e-9j, 0.003 + 0.002j, 0.3, 0.7 + 0.7j, 0.99999 + 0j, 1.0 + 0j, 1.00001 + 1e-5j,
    2 ** 0.25 + 0j, 1.6 + 0.66274j, 3.7 + 3.7j, 5.0 + 2.0710678j, 7.9 + 0.1j, 14.0 + 12.0j, 40.0 + 16.5j,
    63.999 + 0.5j, 64.0 + 0j, 45.26 + 45.26j, 100.0 + 99.0j, 250.0, 1.0e4 + 30.0j, 67325.05 + 6.8j, 4.6e7 + 1.0j,
]
# Measured worst 4.5e-16 of |H0| against mpmath over 400 random sector points (AMOS: 6.2e-16;
# AMOS 6.6e-12 at 67325 + 680j); the bound leaves room for another libm's exp, sin and cos.
FAST_MPMATH_TOL = 2e-15


def mp_hankel(kind, zeta):
    # J +- iY cancels like e^(2 |Im zeta|): enough digits for the small kind to survive
    with mp.workdps(30 + int(0.9 * abs(zeta.imag))):
        return complex((mp.hankel1 if kind == 1 else mp.hankel2)(0, mp.mpc(zeta.real, zeta.imag)))


@pytest.mark.parametrize("kind", [1, 2])
def test_fast_against_mpmath(kind):
    zeta = np.array(FAST_POINTS if kind == 1 else np.conj(FAST_POINTS))
    h = tk.hankel0_fast(zeta, kind)
    ref = np.array([mp_hankel(kind, v) for v in zeta])
    assert np.all(np.abs(h - ref) <= FAST_MPMATH_TOL * np.abs(ref))


@pytest.mark.parametrize("L", RAY_STARTS)
def test_fast_on_rays_against_amos(L):
    # dense ray arguments, both rays: within AMOS's own error of AMOS wherever AMOS is
    # accurate (|zeta| < 2e4); the kinds are exact mirror images
    t = np.linspace(0.0, 150.0, 1501)
    for rho in RHOS:
        zeta = (L + t * np.exp(1j * np.pi / 4)) * rho
        zeta = zeta[np.abs(zeta) < 2e4]
        h1 = tk.hankel0_fast(zeta, 1)
        ref = sp.hankel1(0, zeta)
        live = ref != 0
        assert np.all(np.abs(h1[live] - ref[live]) <= SCIPY_TOL * np.abs(ref[live]))
        assert np.all(np.abs(h1[~live]) < 1e-300)  # AMOS underflows to 0 a little early
        assert tk.hankel0_fast(np.conj(zeta), 2).tobytes() == np.conj(h1).tobytes()


# Outside the sector the fast value is AMOS's, bit for bit: the other half-planes, beyond
# the sector's edge, and the NaN rules' arguments.
OUTSIDE = [complex(-1.0, 0.5), complex(1.0, 1.0000001), complex(0.5, -0.2), complex(0.0, 3.0), complex(1e8, 1.0),
           complex(1e-150, 0.0)]


@pytest.mark.parametrize("kind", [1, 2])
def test_fast_outside_the_sector_is_amos(kind):
    zeta = np.array(OUTSIDE + [c for c, k, _ in NAN_RULE_CASES if k == kind])
    zeta = zeta if kind == 1 else np.conj(zeta)
    fast, amos = tk.hankel0_fast(zeta, kind), tk.hankel0(zeta, kind)
    np.testing.assert_array_equal(fast.view(np.float64), amos.view(np.float64))
