"""What tol promises: each component to its own modulus (norm="component"), fills from power
frequency up against closed-form quasi-static limits, and the bound in the corners of the
domain against the adaptive path and a fine rule."""
from __future__ import annotations

import numpy as np
import pytest

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _errors
from references import fine_columns_reference, homogeneous_closed_form

GX, GW = np.polynomial.legendre.leggauss(8)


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
    and a fine rule) agree to 1e-11 on these components; the rounding of g_p - g_m leaves
    I2, I3 and I5 about 1e-10 apart at the closest pairs, allowed here."""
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
