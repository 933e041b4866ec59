"""Adaptive segment quadrature of the contour kit, driven through a Python integrand."""

import numpy as np
import pytest

import _nia_testkit as tk


def rule(ng):
    return np.polynomial.legendre.leggauss(ng)


def integrate(f, a, b, rtol, depth, ng, whole=None, scale=0.0):
    gx, gw = rule(ng)
    out, count = tk.adaptive_segment(f, a, b, rtol, depth, gx, gw, whole, scale)
    return np.array(out), count


# Six-component test integrands. A polynomial of degree 2*ng - 1 is integrated exactly
# by an ng-point Gauss rule; `smooth` never is, so its two estimates never agree exactly.
NG = 4
COEFFS = np.array([0.5 - 1j, 2.0, -1.5 + 0.25j, 1j, 3.0, -0.75, 0.125j, 1.0])  # degree 7 = 2*NG - 1


def poly(x):
    p = np.polynomial.polynomial.polyval(x, COEFFS)
    return [p, 2 * p, 1j * p, x, 1.0, -p]


def poly_exact(a, b):
    prim = np.polynomial.polynomial.polyint(COEFFS)
    p = np.polynomial.polynomial.polyval(b, prim) - np.polynomial.polynomial.polyval(a, prim)
    return np.array([p, 2 * p, 1j * p, (b * b - a * a) / 2, b - a, -p])


def smooth(x):
    return [np.exp(1j * x), 1 / (1 + x * x), np.sin(3 * x), x**9, np.cos(x) + 1j, 0.0]


def zero(x):
    return [0.0] * 6


def all_nan(x):
    return [complex(np.nan, np.nan)] * 6


def nan_first(x):
    return [complex(np.nan, 0.0)] + poly(x)[1:]


def inf_first(x):
    return [complex(np.inf, 0.0)] + smooth(x)[1:]


def poly_degree_8(x):
    return [x**8] * 6


def full(depth):
    # every segment splits down to depth 0
    return NG * (2 ** (depth + 2) - 1)


# (integrand, rtol, depth, whole, expected evaluations)
COUNT_CASES = [
    pytest.param(smooth, 1e-300, 0, None, 3 * NG, id="depth 0 takes two halves without a test"),
    pytest.param(smooth, 1e-300, -4, None, 3 * NG, id="negative depth"),
    pytest.param(smooth, 0.0, 3, None, full(3), id="rtol 0 splits everywhere"),
    pytest.param(smooth, np.nan, 2, None, full(2), id="NaN threshold fails"),
    pytest.param(poly, 1e-12, 5, None, 3 * NG, id="exact polynomial passes at once"),
    pytest.param(poly_degree_8, 1e-15, 1, None, full(1), id="degree 2ng is not exact"),
    pytest.param(zero, 0.0, 5, None, 3 * NG, id="zero integrand passes even at rtol 0"),
    pytest.param(zero, 1e-3, 1, [1e-310] * 6, 2 * NG, id="reference magnitude floored at 1e-300"),
    pytest.param(all_nan, 0.0, 5, None, 3 * NG, id="all-NaN integrand counts as zero"),
    pytest.param(nan_first, 1e-12, 5, None, 3 * NG, id="NaN component does not split"),
    pytest.param(inf_first, 1e-8, 5, None, 3 * NG, id="infinite component passes"),
    pytest.param(inf_first, 0.0, 2, None, full(2), id="infinite component, rtol 0: 0*inf fails"),
    pytest.param(poly, 1e-12, 5, list(poly_exact(-0.5, 1.25)), 2 * NG, id="whole given"),
    pytest.param(poly, 1e-12, 1, [0.0] * 6, 2 * NG + 2 * (2 * NG), id="whole given and wrong"),
]


@pytest.mark.parametrize("f, rtol, depth, whole, expected", COUNT_CASES)
def test_evaluation_counts(f, rtol, depth, whole, expected):
    _, count = integrate(f, -0.5, 1.25, rtol, depth, NG, whole=whole)
    assert count == expected


# Exactness on polynomials up to degree 2*ng - 1: tolerance a few ulps of the values
# summed (the coefficients are O(1) on an O(1) interval).
@pytest.mark.parametrize("ng", [1, 2, 5, 9])
@pytest.mark.parametrize("a, b", [(-1.0, 1.0), (0.0, 3.5), (-2.25, -0.5)])
def test_polynomials_are_exact(ng, a, b):
    rng = np.random.default_rng(ng)
    coeffs = rng.normal(size=(6, 2 * ng)) + 1j * rng.normal(size=(6, 2 * ng))

    def f(x):
        return [np.polynomial.polynomial.polyval(x, c) for c in coeffs]

    out, count = integrate(f, a, b, 1e-10, 3, ng)
    prims = [np.polynomial.polynomial.polyint(c) for c in coeffs]
    exact = np.array([np.polynomial.polynomial.polyval(b, p) - np.polynomial.polynomial.polyval(a, p) for p in prims])
    size = max(1.0, abs(a), abs(b)) ** (2 * ng)
    np.testing.assert_allclose(out, exact, rtol=0, atol=1e-13 * size)
    assert count == 3 * ng


def test_special_values_reach_the_result():
    out, _ = integrate(nan_first, -0.5, 1.25, 1e-12, 5, NG)
    assert np.isnan(out[0])
    np.testing.assert_allclose(out[1:], poly_exact(-0.5, 1.25)[1:], rtol=1e-14)
    out, _ = integrate(inf_first, -0.5, 1.25, 1e-8, 5, NG)
    assert out[0] == np.inf
    out, _ = integrate(zero, -0.5, 1.25, 0.0, 5, NG)
    assert np.all(out == 0)


def bisection(a, b, depth):
    """Every segment of a bisection of [a, b] down to `depth` levels below the two halves:
    (all segments, the finest ones)."""
    levels = [[(a, b)]]
    for _ in range(depth + 1):
        levels.append([half for lo, hi in levels[-1] for half in ((lo, (lo + hi) / 2), ((lo + hi) / 2, hi))])
    return [s for level in levels for s in level], levels[-1]


def gauss_estimate(f, lo, hi, gx, gw):
    half, mid = (hi - lo) / 2, (lo + hi) / 2
    return (half * gw) @ np.array([f(half * g + mid) for g in gx], dtype=complex)


# Splitting everywhere (rtol 0), the integrand is sampled at the Gauss nodes of every segment
# of the bisection, each once, and the result is the sum of the Gauss estimates on the finest
# segments. Nodes within 2 ulps of |b| (each is mapped with one rounding, the reference with
# two); the result within a few ulps of its size (summation order is free).
@pytest.mark.parametrize("depth", [0, 1, 3])
def test_split_everywhere_samples_every_segment_and_sums_the_finest(depth):
    a, b, ng = -1.0, 3.0, 5
    gx, gw = rule(ng)
    seen = []
    out, count = integrate(lambda x: seen.append(x) or smooth(x), a, b, 0.0, depth, ng)
    segments, finest = bisection(a, b, depth)
    nodes = sorted((hi - lo) / 2 * g + (lo + hi) / 2 for lo, hi in segments for g in gx)
    assert count == len(seen) == len(nodes)
    np.testing.assert_allclose(sorted(seen), nodes, rtol=0, atol=2 * np.spacing(b))
    want = np.sum([gauss_estimate(smooth, lo, hi, gx, gw) for lo, hi in finest], axis=0)
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-14 * np.max(np.abs(want)))


def first_estimate(f, a, b, ng):
    """R of the top call, from a depth-0 run (it does not depend on `whole`)."""
    return integrate(f, a, b, 1.0, 0, ng)[0]


@pytest.mark.parametrize("scale", [0.0, 1e3], ids=["ref from R", "ref from scale"])
def test_error_equal_to_threshold_passes(scale):
    a, b = 0.2, 1.9
    r = first_estimate(smooth, a, b, NG)
    whole = r * (1 + 1e-7) + 3e-9j  # an estimate that differs from R in every component
    err = np.max(np.hypot((r - whole).real, (r - whole).imag))
    ref = max(scale, np.max(np.hypot(r.real, r.imag)), 1e-300)
    rtol = err / ref
    while rtol * ref > err:
        rtol = np.nextafter(rtol, 0.0)
    while rtol * ref < err:
        rtol = np.nextafter(rtol, 1.0)
    while np.nextafter(rtol, 0.0) * ref == err:
        rtol = np.nextafter(rtol, 0.0)
    assert rtol * ref == err and np.nextafter(rtol, 0.0) * ref < err  # the threshold equals E exactly
    _, count = integrate(smooth, a, b, rtol, 3, NG, whole=list(whole), scale=scale)
    assert count == 2 * NG
    _, count = integrate(smooth, a, b, np.nextafter(rtol, 0.0), 1, NG, whole=list(whole), scale=scale)
    assert count == 2 * NG + 2 * (2 * NG)  # one ulp below: E exceeds the threshold, both halves split


def test_adaptive_accuracy_on_a_peak():
    # a Lorentzian of width 1e-3 inside [0, 1] at 1e-10 per segment; the accepted
    # two-half estimates are far better than the test needs (measured 9e-16)
    w = 1e-3

    def f(x):
        v = 1.0 / ((x - 0.3) ** 2 + w * w)
        return [v, 1j * v, 0.0, 0.0, 0.0, 0.0]

    out, count = integrate(f, 0.0, 1.0, 1e-10, 40, 8)
    exact = (np.arctan(0.7 / w) + np.arctan(0.3 / w)) / w
    np.testing.assert_allclose(out[:2], [exact, 1j * exact], rtol=1e-12)
    assert 3 * 8 < count < 8 * 200


# Head and tail wraps, integrated by the adaptive segment and checked against closed forms
# (Cauchy's theorem for the head): the arch lambda(x) over [0, a] and its Jacobian must give
# the integral of an analytic g from 0 to a, less 2*pi*i times the residue of a pole that
# lies between the arch and the real axis; the tail must hand g the real axis with a +0
# imaginary part (sqrt(-lambda) is then -i*sqrt(x), not +i*sqrt(x)). Adaptive at 1e-13
# with 8 points; measured: within 1.2e-12 of a component's size on the smallest arch
# (a = 0.01, where a^4/4 is tiny), within 4e-14 elsewhere.
WRAP_TOL = 1e-11


def wrapped_integral(wrap, a, b, *wrap_args):
    gx, gw = rule(8)
    out, _ = tk.adaptive_segment(lambda x: wrap(*wrap_args, x), a, b, 1e-13, 40, gx, gw)
    return np.array(out)


@pytest.mark.parametrize("a, delta", [(2.0, 0.3), (7.5, 2.6), (0.01, 0.0035), (3.0, 1e-5)])
def test_head_wrap_integrates_along_the_arch(a, delta):
    pole = complex(a / 2, delta / 2)  # under the arch's top, above the real axis

    def g(lam):
        return [np.exp(1j * lam), lam**3, 1 / (lam + 2), 1 / (lam - pole), 1.0, np.cos(lam) * lam]

    along_axis = np.array([
        (np.exp(1j * a) - 1) / 1j,
        a**4 / 4,
        np.log((a + 2) / 2),
        np.log(a - pole) - np.log(-pole),  # lambda - pole stays below the real axis on [0, a]
        a,
        a * np.sin(a) + np.cos(a) - 1,
    ])
    expected = along_axis - np.array([0, 0, 0, 2j * np.pi, 0, 0])
    got = wrapped_integral(tk.head_wrap, 0.0, a, g, a, delta)
    np.testing.assert_allclose(got, expected, rtol=WRAP_TOL, atol=WRAP_TOL * np.abs(expected).max())


@pytest.mark.parametrize("lo, hi", [(1.0, 4.0), (0.5, 30.0)])
def test_tail_wrap_integrates_along_the_real_axis(lo, hi):
    def g(lam):
        return [np.sqrt(-lam), np.exp(-lam), 1 / (1 + lam * lam), lam**2, 1.0, 0.0]

    expected = np.array([
        -2j / 3 * (hi**1.5 - lo**1.5),
        np.exp(-lo) - np.exp(-hi),
        np.arctan(hi) - np.arctan(lo),
        (hi**3 - lo**3) / 3,
        hi - lo,
        0.0,
    ])
    got = wrapped_integral(tk.tail_wrap, lo, hi, g)
    np.testing.assert_allclose(got, expected, rtol=WRAP_TOL, atol=0)
