"""What tol promises: each component to its own modulus (norm="component"), fills from power
frequency up against closed-form quasi-static limits, and the bound in the corners of the
domain against the adaptive path and a fine rule."""
from __future__ import annotations

import numpy as np
import pytest

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _errors
from references import (CLOSE_GROUNDS, CLOSE_PAIRS, CORNER_FAMILIES, close_pairs_reference, corner_references,
                        fine_columns_reference, homogeneous_closed_form)

GX, GW = np.polynomial.legendre.leggauss(8)
ROUNDING_LEVEL = 1e-12


def adaptive(k_p, k_m, rho, z, zp):
    """The adaptive path at rtol 1e-12, pair by pair."""
    return nia.near_interface_six_batch(k_p, k_m, rho, z, zp, 1e-12, 40.0, 40, 0.1, GX, GW)


def component_errors(got, want, k_p):
    """Per row and component: the error over the component's own modulus (units where k_p = 1)."""
    scale = _errors.unit_scale(k_p)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.abs((got - want) * scale) / np.abs(want * scale)


# A grounding layout at power frequency, in metres: rods and buried wires 0.5 .. 2 m deep,
# observation points on and above the surface, 0.1 .. 30 m apart.
GROUNDING = (np.array([0.1, 1.0, 3.0, 10.0, 30.0, 0.5, 2.0, 0.3]),
             np.array([0.0, 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.2]),
             np.array([-0.5, -0.5, -1.0, -0.5, -2.0, -0.3, -0.5, -0.6]))


@pytest.mark.parametrize("tol", [1e-6, 1e-9])
@pytest.mark.parametrize("sigma", [0.01, 4.0], ids=["soil 0.01 S/m", "sea water"])
def test_component_norm_holds_each_component_to_its_own_modulus_at_50_hz(sigma, tol):
    """At 50 Hz k_p*I1 is 1e-13 .. 1e-9 of its row, so the row norm says nothing about it;
    under norm="component" every component (I1 above all, the scalar potential) is within
    tol of its own modulus and the estimate covers that. Two references (the adaptive path
    and a fine rule) agree to 1e-11 on these components; their rounding of g_p - g_m (both
    subtract) leaves I2, I3 and I5 about 1e-10 apart at the closest pairs, allowed here."""
    k_p, k_m = ni.ground_wavenumbers(10 if sigma < 1 else 80, sigma, 50.0)
    rho, z, zp = GROUNDING
    want, fine = adaptive(k_p, k_m, rho, z, zp), fine_columns_reference(k_p, k_m, rho, z, zp)
    agree = component_errors(fine, want, k_p)
    assert agree[:, [0, 1, 4]].max() < 1e-12 and agree.max() < 3e-10
    share = np.abs(want[:, 1] * k_p) / np.abs(want * _errors.unit_scale(k_p)).max(axis=1)
    assert share.max() < 1e-8  # I1 is invisible to the row norm here
    rows, estimate = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, return_error=True, norm="component")
    err = component_errors(rows, want, k_p)
    assert err[:, 1].max() <= tol
    assert err.max() <= max(estimate, tol) + agree.max()
    assert estimate <= tol
    assert _errors.row_errors(rows, want, k_p, "component").max() <= estimate + agree.max()


@pytest.mark.parametrize("k_m", [1.0 + 0j, 1.0000001 - 1e-9j], ids=["matched", "near-matched"])
def test_component_norm_judges_a_vanishing_component_against_the_row(k_m):
    """For k_m = k_p, I2, I3 and I5 vanish: they are judged against the row (they come out
    zero) and the other components against themselves, here the closed forms; near-matched,
    I2, I3 and I5 are 1e-7 of the row and held to tol of themselves, against two fine rules
    (within 1e-9 of each other; the adaptive path is 1.5e-7 off I3 on the interface here)."""
    rho, z, zp = np.array([0.3, 2.0, 9.0]), np.array([0.1, 0.0, 1.0]), np.array([-0.2, 0.0, -1.5])
    tol = 1e-7
    rows, estimate = ni.six_integrals(1.0, k_m, rho, z, zp, tol=tol, return_error=True, norm="component")
    assert estimate <= tol
    if k_m == 1.0:
        want = homogeneous_closed_form(1.0, rho, z - zp)
        assert not np.any(rows[:, [2, 3, 5]])
        assert component_errors(rows, want, 1.0)[:, [0, 1, 4]].max() <= tol
    else:
        want = fine_columns_reference(1.0, k_m, rho, z, zp)
        other = fine_columns_reference(1.0, k_m, rho, z, zp, ng=20, p=5, detour=1.0, lam_mult=1.5)
        assert component_errors(other, want, 1.0).max() < 1e-9
        assert component_errors(rows, want, 1.0).max() <= tol


@pytest.mark.parametrize("tol", [1e-11, 1e-12])
@pytest.mark.parametrize("k_p, k_m", CLOSE_GROUNDS.values(), ids=CLOSE_GROUNDS.keys())
def test_component_norm_serves_close_wavenumbers_to_tight_tols(k_p, k_m, tol):
    """Where g_p and g_m are close, I2, I3 and I5 carry their small difference: a subtraction
    would leave them 1e-11 (soil) to 3.5e-9 (near-matched) of themselves off and these pairs
    refused. Every component is served within tol of itself and of the estimate, against
    mpmath on the real axis."""
    rows, estimate = ni.six_integrals(k_p, k_m, *CLOSE_PAIRS, tol=tol, return_error=True, norm="component")
    err = component_errors(rows, close_pairs_reference(k_p, k_m), k_p)
    assert err.max() <= estimate <= tol


ROW = np.array([1.0, 1e-15, 0.0, 1.0, 1.0, 1.0], dtype=complex)


@pytest.mark.parametrize("change, row_error, component_error", [
    ({1: 1e-17}, 1e-17, 1e-2),               # a small component judged against itself
    ({2: 1e-22}, 1e-22, 1e-2),               # a zero one against 1e-20 of the row
    ({0: 1e-9}, 1e-9, 1e-9),                 # the largest: both norms agree
    ({1: np.nan}, np.inf, np.inf),           # NaN is an infinite error
])
def test_component_norm_of_one_row(change, row_error, component_error):
    got = ROW.copy()
    for c, d in change.items():
        got[c] += d
    for norm, want in (("row", row_error), ("component", component_error)):
        assert _errors.row_errors(got[None], ROW[None], 1.0, norm)[0] == pytest.approx(want, rel=1e-6)
    zero = np.zeros((1, 6), dtype=complex)
    assert _errors.row_errors(zero, zero, 1.0, "component")[0] == 0.0
    assert _errors.row_errors(zero + 1e-30, zero, 1.0, "component")[0] == np.inf


def test_an_unknown_norm_is_refused_by_name():
    with pytest.raises(ValueError, match="norm must be one of 'row', 'component', got 'rows'"):
        ni.six_integrals(1.0, 2 - 1j, 1.0, 0.0, 0.0, norm="rows")


def quasi_static(k_p, k_m, rho, z, zp):
    """The limits of the six integrals for |k_m| R -> 0 (R = hypot(rho, z - zp), dz = z - zp,
    S = k_m^2 + k_p^2, image factor G = (k_m^2 - k_p^2)/S): I0 = 1/R, I1 = 2/(S R),
    I3 = -G/R, I4 = -(2/S) (2 dz^2 - rho^2)/R^5, I5 = G/R; I2 (whose kernel G e^(-lam dz)/lam
    has no limit alone) as differences at one rho: I2(a) - I2(b) = G ln((b + R_b)/(a + R_a))."""
    R, dz, s = np.hypot(rho, z - zp), z - zp, k_m**2 + k_p**2
    g = (k_m**2 - k_p**2) / s
    return np.stack([1 / R, 2 / (s * R), np.log(dz + R), -g / R, -2 * (2 * dz**2 - rho**2) / (s * R**5), g / R],
                    axis=1), g


# 10 Hz and 50 Hz over sea water (|k_m|/k_p 8.5e4 and 3.8e4, image factor 1 - 3e-10 and
# 1 - 1.4e-9), 50 Hz over soil of 0.01 S/m, and pairs 1e-6 .. 1e-3 / k_p apart over dry soil
# (|k_m|/k_p 2.1, image factor 0.63 - 0.07j), where the limit is that of the source's near field.
LOW_FREQUENCY = {"sea water, 10 Hz": (*ni.ground_wavenumbers(80, 4.0, 10.0), 1.0),
                 "sea water, 50 Hz": (*ni.ground_wavenumbers(80, 4.0, 50.0), 1.0),
                 "soil, 50 Hz": (*ni.ground_wavenumbers(10, 0.01, 50.0), 1.0),
                 "dry soil, near field": (1.0, np.sqrt(4 * (1 - 0.3j)), 1e-3)}


@pytest.mark.parametrize("k_p, k_m, scale", LOW_FREQUENCY.values(), ids=LOW_FREQUENCY.keys())
def test_low_frequency_fills_reach_their_quasi_static_limits(k_p, k_m, scale):
    """Columns of three heights at rho 1 mm .. 1 m (times scale), |k_m| R <= 0.05: every
    component is within |k_m| R of its quasi-static limit (the first correction is about
    0.7 |k_m| R of I0, I3 and I5), the I2 differences within 3 |k_m| R."""
    rho = np.repeat([1e-3, 0.01, 0.1, 1.0], 3) * scale
    z, zp = np.tile([0.0, 0.05, 0.2], 4) * scale, np.tile([-0.5, -0.1, -0.02], 4) * scale
    rows = ni.six_integrals(k_p, k_m, rho, z, zp, tol=1e-6, norm="component")
    want, g = quasi_static(k_p, k_m, rho, z, zp)
    small = abs(k_m) * np.hypot(rho, z - zp)
    assert small.max() < 0.05
    c = [0, 1, 3, 4, 5]
    assert np.all(np.abs(rows[:, c] - want[:, c]) <= small[:, None] * np.abs(want[:, c]))
    i2, log = rows[:, 2].reshape(4, 3), want[:, 2].reshape(4, 3)
    got, limit = i2[:, :1] - i2[:, 1:], g * (log[:, 1:] - log[:, :1])
    assert np.all(np.abs(got - limit) <= 3 * small.reshape(4, 3).max(axis=1, keepdims=True) * np.abs(limit))


_CORNERS: dict[tuple[str, str], tuple[np.ndarray, np.ndarray]] = {}


@pytest.mark.parametrize("tol", [1e-3, 1e-6, 1e-9])
@pytest.mark.parametrize("family, ground, k_m, make", CORNER_FAMILIES, ids=[f"{f}, {g}" for f, g, _, _ in CORNER_FAMILIES])
def test_bound_holds_in_the_corners_of_the_domain(family, ground, k_m, make, tol):
    """Near the axis, on and near the interface, at the ends of |k_m|/k_p and over a nearly
    lossless ground (out to k_max rho = 300 here; benchmarks/bound_corners.py goes to 1e4):
    the estimate is never below the worst row error and at most 100 times above it (or at
    the rounding level), against references whose own agreement is allowed for."""
    rho, z, zp = make(np.random.default_rng(7), k_m, 24, 300.0)
    if (family, ground) not in _CORNERS:
        _CORNERS[family, ground] = corner_references(k_m, rho, z, zp)
    want, agree = _CORNERS[family, ground]
    assert agree.max() < 1e-9
    rows, estimate = ni.six_integrals(1.0, k_m, rho, z, zp, tol=tol, return_error=True)
    err = _errors.row_errors(rows, want, 1.0).max()
    assert err <= estimate + agree.max() and estimate <= tol
    assert estimate <= max(100 * err, ROUNDING_LEVEL)


@pytest.mark.parametrize("eps_r, sigma, freq, inside", [(10, 0.01, 1.0, True), (80, 4.0, 10.0, True),
                                                        (80, 4.0, 1.0, False)])
def test_ground_wavenumbers_down_to_1_hz_and_the_domain_there(eps_r, sigma, freq, inside):
    """At 1 and 10 Hz the ground is a good conductor: k_m = (1 - j) sqrt(w mu_0 sigma / 2)
    within w eps_0 eps_r / sigma. Soil at 1 Hz and sea water at 10 Hz (|k_m|/k_p 1.3e4 and
    8.5e4) are inside the domain; sea water at 1 Hz (2.7e5) is refused by its ratio."""
    k_p, k_m = ni.ground_wavenumbers(eps_r, sigma, freq)
    w = 2 * np.pi * freq
    good = (1 - 1j) * np.sqrt(w * 4e-7 * np.pi * sigma / 2)
    assert abs(k_m - good) <= 2 * w * 8.854e-12 * eps_r / sigma * abs(good)
    assert k_p == pytest.approx(w / 299792458.0, rel=1e-15)
    rho, z, zp = np.array([0.5, 20.0]), np.array([0.0, 1.0]), np.array([-0.5, -1.0])
    if inside:
        rows, estimate = ni.six_integrals(k_p, k_m, rho, z, zp, tol=1e-6, return_error=True, norm="component")
        assert estimate <= 1e-6 and np.isfinite(rows).all()
    else:
        with pytest.raises(ValueError, match=r"\|k_m\|/k_p = 268143 is outside the domain \[1, 100000\]"):
            ni.six_integrals(k_p, k_m, rho, z, zp)


# Fills refused or barely served before (units where k_p = 1): a nearly lossless ground
# (eps_r 10, tan delta 1e-4) out to k_max rho = 1e4 and k_p |zp| = 1000 at tol 1e-6, and the
# interface pair over sea water at |k_m|/k_p = 300, k_max rho = 9000, at tol 1e-11. The
# references: a fine rule of 2^p sub-panels and a second one (p - 1, detour 3, lam_mult 3).
FAR_FILLS = {
    "nearly lossless": (np.sqrt(10 * (1 - 1e-4j)), [7400.0, 1e4, 3000.0, 9000.0], [0.0, 0.0, 5.0, 0.0],
                        [-45.0, -1000.0, -10.0, 0.0], 1e-6, 6),
    "interface, sea water": (300 * np.exp(-0.78j), [9000.0], [0.0], [0.0], 1e-11, 7),
}


@pytest.mark.parametrize("k_m, krho, z, zp, tol, p", FAR_FILLS.values(), ids=FAR_FILLS.keys())
def test_far_pairs_are_answered_within_tol(k_m, krho, z, zp, tol, p):
    rho, z, zp = np.array(krho) / abs(k_m), np.array(z), np.array(zp)
    want = fine_columns_reference(1.0, k_m, rho, z, zp, ng=16, p=p, detour=2.0, lam_mult=2.0)
    other = fine_columns_reference(1.0, k_m, rho, z, zp, ng=16, p=p - 1, detour=3.0, lam_mult=3.0)
    agree = _errors.row_errors(other, want, 1.0).max()
    assert agree < tol / 10
    rows, estimate = ni.six_integrals(1.0, k_m, rho, z, zp, tol=tol, return_error=True)
    err = _errors.row_errors(rows, want, 1.0).max()
    assert estimate <= tol and err <= estimate + agree
