"""J0(z) and J1(z)/z of the contour kit against scipy.special.jv."""

import zlib

import numpy as np
import pytest
import scipy.special as sp

import _nia_testkit as tk
from references import bits


def squared_modulus(z):
    # the same s = x*x + y*y that picks the method (numpy does not fuse)
    return z.real * z.real + z.imag * z.imag


def scaled_errors(z):
    """Errors of J0 and J1/z against jv, relative to the local size hypot(|J0|, |J1|).

    Away from the real zeros this is the relative error (within a factor sqrt 2); at a
    zero it stays meaningful where a plain relative error is unbounded. For J1/z the
    size is divided by max(1, |z|), the size of J1/z itself.
    """
    j0, j1x = tk.bessel_j0_j1x(z)
    r0, r1 = sp.jv(0, z), sp.jv(1, z)
    size = np.hypot(np.abs(r0), np.abs(r1))
    e0 = np.abs(j0 - r0) / size
    e1 = np.abs(j1x - r1 / z) / (size / np.maximum(1.0, np.abs(z)))
    return e0, e1


# (region, |z| from, |z| to, largest |Im z|, base tolerance, grows with |Im z|)
# Tolerances, each the measured worst case times about 3-5:
#  tiny: the two-term series is exact to rounding below |z| = 1e-6.
#  small: the ascending series adds terms up to ~e^|z|/|z| in size near |z| = 8 on the
#         real axis before they cancel to O(1): a few hundred ulps.
#  medium: Miller's normalisation J0 + 2(J2 + J4 + ...) = 1 sums terms of size
#          ~e^|Im z| that cancel to 1, so the error grows like eps * e^|Im z|; measured
#          below 3e-17 * e^|Im z| + 5e-15, allowed 2e-16 * e^|Im z| + 2e-14.
#  large: Hankel's expansion stops at its smallest term, ~e^(-2|z|) < 1e-21 at |z| = 25.
REGIONS = [
    ("tiny", 0.0, 1e-6, 1.0, 1e-15, False),
    ("small", 1e-6, 8.0, 8.0, 5e-13, False),
    ("medium", 8.0, 25.0, 25.0, 2e-14, True),
    ("large", 25.0, 400.0, 400.0, 1e-14, False),
    ("large, |Im z| near overflow", 600.0, 2000.0, 700.0, 1e-14, False),
]


@pytest.mark.parametrize("name, r_lo, r_hi, y_max, tol, grows", REGIONS, ids=[r[0] for r in REGIONS])
def test_regions_against_scipy(name, r_lo, r_hi, y_max, tol, grows):
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    r = np.sqrt(rng.uniform(r_lo**2, r_hi**2, 6000))
    th = rng.uniform(-np.pi, np.pi, r.size)
    z = r * np.exp(1j * th)
    z = np.concatenate([z, r[:500] + 0j, -r[500:1000] - 0j])  # real axis, both signs
    s = squared_modulus(z)
    z = z[(s >= r_lo**2) & (s < r_hi**2) & (np.abs(z.imag) <= y_max) & (z != 0)]
    e0, e1 = scaled_errors(z)
    allowed = tol + (2e-16 * np.exp(np.abs(z.imag)) if grows else 0.0)
    assert np.all(e0 <= allowed), z[np.argmax(e0 / allowed)]
    assert np.all(e1 <= allowed), z[np.argmax(e1 / allowed)]


_below_64 = np.nextafter(8.0, 0.0)
_below_625 = np.nextafter(25.0, 0.0)
# Points on both sides of each switch of method. s = 1e-12 is the double nearest 1e-12,
# which 1e-6 * 1e-6 rounds to; (15, 20) and (7, 24) have s = 625 exactly.
BOUNDARY_POINTS = [
    complex(np.nextafter(1e-6, 0.0), 0.0), 1e-6 + 0j, 1e-6j, complex(6e-7, 8e-7),
    complex(_below_64, 0.0), 8 + 0j, -8 + 0j, 8j, -8j, complex(4.8, 6.4), complex(4.8, _below_64 * 0.8),
    complex(_below_625, 0.0), 25 + 0j, 25j, 15 + 20j, -7 + 24j, 24 - 7j, complex(15.0, np.nextafter(20.0, 0.0)),
]
# Each boundary value belongs to the region above it and meets that region's tolerance,
# which tells the methods apart: the series at s = 64 on the real axis is off by ~5e-14,
# Miller's recurrence at s = 625 on the imaginary axis by ~1e-6.


def boundary_tol(z):
    s = squared_modulus(z)
    if s < 1e-12:
        return 1e-15
    if s < 64.0:
        return 5e-13
    if s < 625.0:
        return 2e-14 + 2e-16 * np.exp(abs(z.imag))
    return 1e-14


@pytest.mark.parametrize("z", BOUNDARY_POINTS, ids=str)
def test_region_boundaries_against_scipy(z):
    e0, e1 = scaled_errors(np.array([z]))
    assert e0[0] <= boundary_tol(z) and e1[0] <= boundary_tol(z)


# On the real axis (either zero) the outputs are real with +0 imaginary parts. In the
# tiny region the two-term series runs first and gives Im(z^2) * (-1/4), a zero of the
# sign opposite to that of Im(z^2); the switch at s = 1e-12 shows in that sign.
_x_tiny = np.nextafter(1e-6, 0.0)
SIGNED_ZERO_CASES = [
    # (z, sign bit of Im J0 and Im J1/z)
    (complex(_x_tiny, 0.0), True),
    (complex(_x_tiny, -0.0), False),
    (complex(-_x_tiny, 0.0), False),
    (complex(-_x_tiny, -0.0), True),
    (complex(1e-6, 0.0), False),
    (complex(-1e-6, -0.0), False),
    (complex(0.5, -0.0), False),
    (complex(-7.9, 0.0), False),
    (complex(8.0, -0.0), False),
    (complex(-20.0, -0.0), False),
    (complex(25.0, 0.0), False),
    (complex(-1e3, 0.0), False),
]


@pytest.mark.parametrize("z, negative", SIGNED_ZERO_CASES, ids=str)
def test_real_axis_zero_imaginary_parts(z, negative):
    j0, j1x = tk.bessel_j0_j1x(np.array([z]))
    for v in (j0[0], j1x[0]):
        assert v.imag == 0.0 and bool(np.signbit(v.imag)) is negative
    r0 = sp.jv(0, z.real)
    assert abs(j0[0].real - r0) <= 5e-13 * max(1.0, abs(r0))


def test_zero_argument():
    for z in (0j, complex(-0.0, -0.0)):
        j0, j1x = tk.bessel_j0_j1x(np.array([z]))
        assert (j0[0], j1x[0]) == (1.0, 0.5)


# Both functions are even: z and -z give the same bits (for Re z != 0 the work runs at
# the same w). One point per region, on and off the real axis.
EVEN_POINTS = [3e-7 + 2e-7j, 0.3 - 2.0j, 5.0 + 0j, -6.5 + 0.25j, 12.0 - 9.0j, -20.0 + 0j, 30.0 + 40.0j, -300.0 - 1.0j]


@pytest.mark.parametrize("z", EVEN_POINTS, ids=str)
def test_even(z):
    a0, a1 = tk.bessel_j0_j1x(np.array([z]))
    b0, b1 = tk.bessel_j0_j1x(np.array([-z]))
    assert bits(a0) == bits(b0) and bits(a1) == bits(b1)


# Large region, |Im z| past the overflow point of cosh (~710): no finite result.
OVERFLOW_POINTS = [30 + 720j, 720j, -30 - 720j, 100 - 800j, 1e3 + 1e3j]


@pytest.mark.parametrize("z", OVERFLOW_POINTS, ids=str)
def test_overflow_is_not_finite(z):
    j0, j1x = tk.bessel_j0_j1x(np.array([z]))
    assert not np.isfinite(j0[0]) and not np.isfinite(j1x[0])


NAN_POINTS = [complex(np.nan, 0.0), complex(np.nan, 1.0), complex(0.5, np.nan), complex(10.0, np.nan), complex(np.nan, np.nan)]


@pytest.mark.parametrize("z", NAN_POINTS, ids=str)
def test_nan_argument(z):
    j0, j1x = tk.bessel_j0_j1x(np.array([z]))
    assert np.isnan(j0[0]) and np.isnan(j1x[0])
