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
