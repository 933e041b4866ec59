"""The front door near_interface: accuracy at the requested tol against independent references,
argument checks, grouping and deduplication, the error bound, and chunked fills."""
from __future__ import annotations

import cmath
import importlib.util
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _bound, _errors, _executors, _fill, _grouping, _model, _plan
from near_interface._types import Call
from references import fine_columns_reference, homogeneous_closed_form, real_axis_gauss, row_relative_error

# k_m / k_p of each ground family (e^(+jwt), Im k_m <= 0); k_m = k_p is homogeneous space.
# Apart from the matched and average grounds these differ on purpose from the grounds the
# error model was measured on (benchmarks/error_model.py): the contract must hold off its table.
GROUNDS = {
    "matched": 1.0 + 0j,
    "nearly lossless": cmath.sqrt(9 * (1 - 2e-3j)),
    "dry soil": cmath.sqrt(3 * (1 - 0.3j)),
    "average": cmath.sqrt(15 * (1 - 0.6j)),
    "wet": cmath.sqrt(25 * (1 - 3j)),
    "sea water": cmath.sqrt(80 * (1 - 120j)),
}
# Geometries in 1/k_p: on the interface (z = zp = 0, rho > 0), near the axis, both sides,
# deep and high, and far out (k_p rho up to 150).
GEOMETRIES = {
    "interface": [(r, 0.0, 0.0) for r in (0.003, 0.07, 0.9, 7.0, 45.0)],
    "near axis": [(0.0, 0.05, -0.02), (0.0, 0.0, -0.3), (0.002, 0.4, 0.0), (0.02, 1.3, -0.7)],
    "crossing": [(0.6, 0.25, -0.15), (2.2, 1.1, -2.5), (12.0, 0.3, -0.05), (25.0, 4.0, -6.0)],
    "deep and high": [(0.3, 11.0, -0.2), (4.0, 0.0, -12.0), (35.0, 8.0, -9.0)],
    "far": [(80.0, 0.0, 0.0), (150.0, 0.5, -0.5), (120.0, 0.0, -2.0)],
}
TOLS = [1e-4, 1e-6, 1e-8, 1e-10]
# Physical units for one family: k_p of 7 MHz in rad/m; the results scale, row errors do not.
K_P = {"matched": 1.0, "nearly lossless": 1.0, "dry soil": 2 * math.pi * 7e6 / 299792458.0, "average": 1.0,
       "wet": 1.0, "sea water": 1.0}


FAR_LIMIT = {"sea water": 25.0}
# Row errors at or below this are rounding: the bound may sit anywhere up to it.
ROUNDING_LEVEL = 1e-12
# The adaptive path at rtol 1e-12 is within this of the fine columns reference on the
# physical fills below (1.9e-11 on the interface over dry soil at 30 MHz).
ADAPTIVE_LEVEL = 3e-11
_REFERENCES: dict[str, np.ndarray] = {}


def contract_case(ground):
    """k_p, k_m, rho, z, zp of the accuracy table for one ground, and its reference rows
    (closed forms for the matched ground, else the fine rule), computed once per ground."""
    k_p = K_P[ground]
    k_m = GROUNDS[ground] * k_p
    # Sea water's far rows (k_m rho past 2500) take tens of seconds per tol; the bound's
    # test covers that region.
    far = FAR_LIMIT.get(ground, math.inf)
    pts = [t for g in GEOMETRIES.values() for t in g if t[0] <= far]
    rho, z, zp = (np.array(v) / k_p for v in zip(*pts))
    if ground not in _REFERENCES:
        _REFERENCES[ground] = (homogeneous_closed_form(k_p, rho, z - zp) if ground == "matched"
                               else fine_columns_reference(k_p, k_m, rho, z, zp))
    return k_p, k_m, rho, z, zp, _REFERENCES[ground]


def row_errors(got, want):
    """row_relative_error, with rows that underflow to zero in both (deep in sea water) exact."""
    zero = ~np.any(want != 0, axis=1)
    assert not np.any(got[zero] != 0)
    err = np.zeros(len(want))
    err[~zero] = row_relative_error(got[~zero], want[~zero])
    return err


@pytest.mark.parametrize("tol", TOLS)
@pytest.mark.parametrize("ground", GROUNDS)
def test_worst_row_error_is_within_tol(ground, tol):
    k_p, k_m, rho, z, zp, want = contract_case(ground)
    rows, estimate = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, return_error=True)
    err = _errors.row_errors(rows, want, k_p)
    assert rows.shape == (rho.size, 6) and rows.dtype == np.complex128
    assert err.max() <= tol, (ground, tol, list(zip(rho, z, zp, err)))
    assert err.max() <= max(estimate, ROUNDING_LEVEL) and 0.0 <= estimate <= tol


def physical_fill(kind, eps_r, sigma, freq_hz, wires=(0.05, 0.01, 1.5, 10, 6)):
    """k_p, k_m (rad/m) and the pairs (metres) of one wire layout over a ground, sized in
    wavelengths: a vertical wire over a buried rod beside it, a horizontal wire over a buried
    one (`wires`: height, depth, length and the two wires' point counts), points on the interface, and points near the axis."""
    k_p, k_m = ni.ground_wavenumbers(eps_r, sigma, freq_hz)
    lam = 2 * math.pi / k_p
    if kind == "vertical wires":
        z, zp = np.meshgrid(np.linspace(0.0, 0.3 * lam, 8), -np.linspace(0.0, 0.05 * lam, 6), indexing="ij")
        rho = np.full(z.shape, 0.02 * lam)
    elif kind == "horizontal wires":
        height, depth, length = (w * lam for w in wires[:3])
        x, xp = np.meshgrid(np.linspace(0, length, wires[3]), np.linspace(0, length, wires[4]) + 0.01 * lam,
                            indexing="ij")
        rho, z, zp = np.abs(x - xp), np.full(x.shape, height), np.full(x.shape, -depth)
    elif kind == "on the interface":
        # out to 1.2 wavelengths, or k_max rho = 1500 (sea water at 100 kHz), beyond which the
        # adaptive path and the fine rules differ by 1e-9
        rho = np.geomspace(1e-4 * lam, min(1.2 * lam, 1500 / abs(k_m)), 40)
        z, zp = np.zeros(40), np.where(np.arange(40) % 2, 0.0, -1e-3 * lam)
    else:  # near the axis
        rho = np.repeat([0.0, 1e-6 * lam, 1e-3 * lam], 8)
        z, zp = np.tile(np.linspace(0.001, 0.2, 8) * lam, 3), np.tile(-np.linspace(0.0, 0.1, 8) * lam, 3)
    return k_p, k_m, rho.ravel(), z.ravel(), zp.ravel()


# (layout, eps_r, sigma S/m, frequency Hz): dry sand to sea water, 100 kHz to 300 MHz.
PHYSICAL = [
    ("vertical wires", 3, 1e-4, 300e6),
    ("horizontal wires", 15, 5e-3, 7e6),
    ("on the interface", 81, 4.0, 100e3),
    ("near the axis", 30, 0.05, 1e6),
    ("horizontal wires", 81, 4.0, 30e6),
    ("on the interface", 4, 1e-3, 30e6),
    ("horizontal wires", 12, 2e-4, 200e6, (0.36, 0.03, 0.28, 40, 30)),  # interpolated, at rounding level at 1e-10
]
_ADAPTIVE: dict[int, np.ndarray] = {}


# 1e-4 and 1e-6 run on the coarser rule shapes, 1e-7 and 1e-10 on the full one
@pytest.mark.parametrize("tol", [1e-4, 1e-6, 1e-7, 1e-10])
@pytest.mark.parametrize("case", range(len(PHYSICAL)), ids=[f"{c[0]}, {c[3]:g} Hz" for c in PHYSICAL])
def test_bound_and_contract_on_physical_fills_against_the_adaptive_path(case, tol):
    """Rows within tol and the estimate a bound: never below the worst row error, at most 1000
    times above it (or at rounding level). The adaptive path at rtol 1e-12 is itself within
    about ADAPTIVE_LEVEL of the rows here, which the comparison allows."""
    k_p, k_m, rho, z, zp = physical_fill(*PHYSICAL[case])
    if case not in _ADAPTIVE:
        gx, gw = np.polynomial.legendre.leggauss(8)
        adaptive = nia.near_interface_six_batch(k_p, k_m, rho, z, zp, 1e-12, 40.0, 40, 0.1, gx, gw)
        # On the interface over sea water the adaptive path is itself 4e-10 off, where two fine
        # rules agree to 2e-12: those rows are taken from the fine rule.
        fine = fine_columns_reference(k_p, k_m, rho, z, zp)
        off = _errors.row_errors(adaptive, fine, k_p) > ADAPTIVE_LEVEL
        assert off.mean() < 0.5
        _ADAPTIVE[case] = np.where(off[:, None], fine, adaptive)
    rows, estimate = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, return_error=True)
    err = _errors.row_errors(rows, _ADAPTIVE[case], k_p).max()
    assert err <= tol + ADAPTIVE_LEVEL
    assert err <= estimate + ADAPTIVE_LEVEL and estimate <= tol
    assert estimate <= max(1000 * err, ROUNDING_LEVEL)


def test_loose_tolerances_run_on_coarser_shapes_with_fewer_nodes():
    """The table gives loose fills the coarser rule shapes (short rays, fewer head panels) and
    tight fills the full one; the loose fill's rules are far smaller."""
    k_p, k_m, rho, z, zp = physical_fill(*PHYSICAL[1])  # horizontal wires over average ground

    def nodes(done, tol):
        cols = _grouping.group_columns(rho, z, zp, tol, max(abs(k_m), k_p))
        return sum(float(_bound.rule_nodes(k_p, k_m, cols.rho[part.columns], cols.dz_min[part.columns],
                                           part.settings).sum()) for part in done.parts)

    loose, tight = (_fill.fill(k_p, k_m, rho, z, zp, tol=tol, interpolate=False) for tol in (1e-4, 1e-10))
    assert any(part.settings.shape != _model.FULL_SHAPE for part in loose.parts)
    assert all(part.settings.shape == _model.FULL_SHAPE for part in tight.parts)
    assert nodes(loose, 1e-4) < 0.3 * nodes(tight, 1e-10)  # measured 0.24 (0.35 on the full shape alone)


def test_fine_reference_agrees_with_the_adaptive_path():
    """The accuracy table's reference against the adaptive path at rtol 1e-12 (k_p rho <= 3)."""
    pts = [t for g in ("near axis", "crossing") for t in GEOMETRIES[g]][:6]
    rho, z, zp = (np.array(v) for v in zip(*pts))
    gx, gw = np.polynomial.legendre.leggauss(8)
    for k_m in (GROUNDS["average"], GROUNDS["sea water"]):
        adaptive = nia.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-12, 40.0, 40, 0.1, gx, gw)
        assert row_relative_error(fine_columns_reference(1.0, k_m, rho, z, zp), adaptive).max() < 1e-10


def test_tol_means_the_same_in_metres_and_millimetres():
    """A monopole over ground rods at 3 MHz in metres, where I1 (a length) is the largest
    component of most rows, and the same fill in millimetres: both meet tol against one
    reference in the unit-free row error, and agree with each other within tol."""
    k_p, k_m = ni.ground_wavenumbers(15, 5e-3, 3e6)
    z = np.repeat(np.linspace(0.5, 25.0, 8), 6)
    zp = np.tile(-np.linspace(0.0, 2.5, 6), 8)
    rho = np.concatenate([np.full(24, 0.004), np.full(24, 3.0)])
    want = fine_columns_reference(k_p, k_m, rho, z, zp)
    assert (np.argmax(np.abs(want), axis=1) == 1).mean() > 0.5
    tol = 1e-6
    metres, est_m = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, return_error=True)
    mm, est_mm = ni.six_integrals(k_p / 1e3, k_m / 1e3, rho * 1e3, z * 1e3, zp * 1e3, tol=tol, return_error=True)
    from_mm = mm * 1e3 ** -_errors.UNIT_POWERS  # back to metres: I0 per m = 1000 * I0 per mm, ...
    assert _errors.row_errors(metres, want, k_p).max() <= tol
    assert _errors.row_errors(from_mm, want, k_p).max() <= tol
    assert _errors.row_errors(from_mm, metres, k_p).max() <= tol
    assert est_mm == pytest.approx(est_m, rel=0.5, abs=1e-13)


def test_row_error_is_unit_free_and_never_nan():
    want = np.array([[1.0, 100.0, 1.0, 1.0, 1.0, 1.0], [0, 0, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1]], dtype=complex)
    got = want.copy()
    got[0, 0] += 1e-3          # I0 off by 1e-3 while I1 is 100 times larger in these units
    got[2, 4] = np.nan
    # k_p = 10: I0 scales by 0.1, I1 by 10, so the row's size is 1000 and I0's error 1e-4
    np.testing.assert_allclose(_errors.row_errors(got, want, 10.0), [1e-7, 0.0, np.inf])
    np.testing.assert_allclose(_errors.row_errors(got, want, 0.1), [1e-2 / 10, 0.0, np.inf])


def test_the_package_namespace_is_its_api():
    """No name a module of the package imported for itself (annotations, numpy) is public."""
    assert sorted(n for n in dir(ni) if not n.startswith("_")) == sorted(n for n in ni.__all__ if n[0] != "_")


# ---- threads ---------------------------------------------------------------------------------

# How the OpenMP runtime says it waits (OMP_DISPLAY_ENV), after importing `module` in a child
# with the given settings, and the child's environment after the import.
SHOW_WAITS = r"""
import importlib, os, sys
importlib.import_module(sys.argv[1])
env = os.environ.get("OMP_WAIT_POLICY")
import numpy as np, _near_interface_accel as nia  # a first OpenMP call (LLVM's runtime starts there)
nia.near_interface_six_columns(1.0, 2 - 0.5j, [0.5], [0, 1], [0.5], [-0.5], 40.0, 1, 0.1, 0,
                               *np.polynomial.legendre.leggauss(4))
print(env)
"""


def runtime_waits(module, env):
    base = {k: v for k, v in os.environ.items() if k not in ni._openmp.USER_SETTINGS}
    run = subprocess.run([sys.executable, "-c", SHOW_WAITS, module], capture_output=True, text=True, timeout=120,
                         env={**base, **env, "OMP_DISPLAY_ENV": "verbose"})
    assert run.returncode == 0, run.stderr
    shown = re.findall(r"^\s*(?:\[\w+\]\s*)?(OMP_WAIT_POLICY|GOMP_SPINCOUNT|KMP_BLOCKTIME)\s*=\s*'?([^'\s]*)",
                       run.stderr, re.M)
    return dict(shown), run.stdout.strip()


@pytest.mark.parametrize("env, want", [({}, "PASSIVE"), ({"OMP_WAIT_POLICY": "active"}, None),
                                       ({"GOMP_SPINCOUNT": "1000"}, None)], ids=["default", "policy", "spin count"])
def test_threads_sleep_while_they_wait_unless_the_user_chose(env, want):
    """The front door loads the module with passive waits; a user's own setting is left to the
    runtime as a bare import of the module sees it; the environment is the user's afterwards."""
    front, after = runtime_waits("near_interface", env)
    bare, _ = runtime_waits("_near_interface_accel", env)
    if "OMP_WAIT_POLICY" not in bare:
        pytest.skip("this build's OpenMP runtime does not show its settings (or there is none)")
    if want is None:
        assert front == bare
    else:
        # GCC's runtime shows no spinning as a spin count of 0, LLVM's as a block time of 0
        assert front["OMP_WAIT_POLICY"] == want
        assert front.get("GOMP_SPINCOUNT", "0") == "0" and front.get("KMP_BLOCKTIME", "0") == "0"
    assert after == str(env.get("OMP_WAIT_POLICY"))


def test_rows_do_not_depend_on_the_team():
    """The default team follows each call's work; rows are the bits of any fixed team."""
    rng = np.random.default_rng(21)
    rho = np.repeat(rng.uniform(0.0, 6.0, 60), 40)  # columns big and small, one thread's work or many
    z, zp = rng.uniform(0.0, 1.0, rho.size), -rng.uniform(0.0, 1.0, rho.size)
    want = ni.six_integrals(1.0, 3 - 0.4j, rho, z, zp, tol=1e-9, n_threads=1).tobytes()
    for n_threads in (0, 2, 3, -1):
        assert ni.six_integrals(1.0, 3 - 0.4j, rho, z, zp, tol=1e-9, n_threads=n_threads).tobytes() == want



@pytest.mark.parametrize("others, work, want", [
    (0.0, 1e-4, 1),      # a call cheaper than one thread's share: one thread
    (0.0, 3 * 2e-3, 3),  # one thread per 2 ms of work
    (0.0, 10.0, 8),      # no more than the CPUs
    (5.0, 10.0, 3),      # five CPUs busy elsewhere: the three left
    (20.0, 10.0, 1),     # every CPU busy: still one
])
def test_default_team_follows_the_work_and_the_free_cpus(monkeypatch, others, work, want):
    """The machine is faked: 8 usable CPUs, other processes using `others` of them."""
    from near_interface import _team
    clock = {"wall": 100.0, "busy": 1000.0, "own": 5.0}
    monkeypatch.setattr(_team, "usable_cpus", lambda: 8)
    monkeypatch.setattr(_team, "_busy_seconds", lambda: clock["busy"])
    monkeypatch.setattr(_team.time, "monotonic", lambda: clock["wall"])
    monkeypatch.setattr(_team.time, "process_time", lambda: clock["own"])
    machine = _team._Machine()
    monkeypatch.setattr(_team, "_MACHINE", machine)
    # one window later: the others took `others` CPU-seconds a second, this process 1
    clock["wall"] += 1.0
    clock["busy"] += others + 1.0
    clock["own"] += 1.0
    assert _team.default_team(work) == want


# ---- ground_wavenumbers -------------------------------------------------------------------

def test_ground_wavenumbers_units_convention_and_forms():
    f = 7e6
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, f)
    assert k_p == pytest.approx(2 * math.pi * f / 299792458.0, rel=1e-15)
    tan_delta = 5e-3 / (2 * math.pi * f * 8.8541878128e-12 * 13)
    assert k_m == pytest.approx(k_p * cmath.sqrt(13 * (1 - 1j * tan_delta)), rel=1e-15)
    assert k_m.imag < 0 and k_m.real > 0
    assert ni.ground_wavenumbers(13, freq_hz=f, tan_delta=tan_delta)[1] == pytest.approx(k_m, rel=1e-14)
    assert ni.ground_wavenumbers(10, 0.0, f)[1].imag <= 0


@pytest.mark.parametrize("args, kwargs, match", [
    ((0, 1e-3, 1e6), {}, "eps_r must be a finite number > 0, got 0"),
    ((4, -1.0, 1e6), {}, r"sigma must be a finite number >= 0 \(S/m\), got -1.0"),
    ((4, 1e-3, float("nan")), {}, "freq_hz must be a finite number > 0, got nan"),
    ((4,), {"freq_hz": 1e6, "tan_delta": -0.1}, "tan_delta must be a finite number >= 0, got -0.1"),
])
def test_ground_wavenumbers_refuses_bad_values(args, kwargs, match):
    with pytest.raises(ValueError, match=match):
        ni.ground_wavenumbers(*args, **kwargs)


@pytest.mark.parametrize("kwargs", [{"freq_hz": 1e6}, {"sigma": 1e-3, "freq_hz": 1e6, "tan_delta": 0.1},
                                    {"sigma": 1e-3}])
def test_ground_wavenumbers_needs_one_loss_and_the_frequency(kwargs):
    with pytest.raises(TypeError):
        ni.ground_wavenumbers(4, **kwargs)


# ---- validation ---------------------------------------------------------------------------

GOOD = dict(k_p=1.0, k_m=3 - 0.2j, rho=[0.5, 1.0, 2.0], z=[0.1, 0.0, 0.3], zp=[-0.1, -0.2, 0.0])
# (changes to the good call, exception, message pattern)
BAD_CALLS = [
    (dict(k_m=3 + 0.2j), ValueError, r"k_m = \(3\+0\.2j\) has Im k_m > 0.*e\^\(\+jwt\).*pass k_m = \(3-0\.2j\)"),
    (dict(k_m=complex("nan")), ValueError, r"k_m must be finite, got \(nan\+0j\)"),
    (dict(k_m=-3 - 0.2j), ValueError, r"k_m must have Re k_m > 0.*\(-3-0\.2j\)"),
    (dict(k_p=0.0), ValueError, r"k_p must be finite and > 0.*got 0\.0"),
    (dict(k_p=float("inf")), ValueError, r"k_p must be finite and > 0.*got inf"),
    # heights of either sign are pairs of any block; one side's image height is a height to the domain
    (dict(z=[0.1, 600.0, 0.3], zp=[-0.1, 500.0, 0.0]), ValueError,
     r"pair 1 \(z = 600\.0, zp = 500\.0\) is outside the domain: both points are on one side, and its image "
     r"height k_p\*\|z \+ zp\| = 1100 > 1000"),
    (dict(z=[0.1, -0.25, -999.0], zp=[-0.1, 0.0, -1.5]), ValueError, r"pair 2 \(z = -999\.0, zp = -1\.5\)"),
    (dict(rho=[0.5, float("nan"), 2.0]), ValueError, r"rho\[1\] = nan is not finite"),
    (dict(zp=[-0.1, -np.inf, 0.0]), ValueError, r"zp\[1\] = -inf is not finite"),
    (dict(rho=[0.5, 1.0, -2.0]), ValueError, r"rho\[2\] = -2\.0 is negative"),
    (dict(rho=[0.5, 0.0, 2.0], z=[0.1, 0.0, 0.3], zp=[-0.1, 0.0, 0.0]), ValueError,
     r"pair 1 has rho = z = zp = 0"),
    (dict(rho=[0.5, 1.0]), ValueError, r"rho, z and zp must broadcast against each other, got shapes rho \(2,\)"),
    (dict(tol=1e-14), ValueError, r"tol must be in \[1e-13, 0\.01\], got 1e-14"),
    (dict(tol=0.05), ValueError, r"tol must be in \[1e-13, 0\.01\], got 0\.05"),
    (dict(tol=float("nan")), ValueError, r"tol must be in \[1e-13, 0\.01\], got nan"),
    (dict(rho=["a", 1.0, 2.0]), TypeError, r"rho must hold real numbers, got an array of dtype <U"),
    (dict(n_threads=1.5), TypeError, r"n_threads must be an int, got 1\.5"),
    # outside the measured domain: named by input index, value and limit, before any work
    (dict(rho=[0.5, 1.0, 1e300]), ValueError,
     r"rho\[2\] = 1e\+300 is outside the domain: k_max\*rho = 3\.00666e\+300 > 10000.*rho <= 3325\.95"),
    (dict(z=[0.1, 3e6, 0.3]), ValueError, r"z\[1\] = 3000000\.0 is outside the domain: k_p\*\|z\| = 3e\+06 > 1000"),
    (dict(zp=[-0.1, -0.2, -1001.0]), ValueError, r"zp\[2\] = -1001\.0 is outside the domain: k_p\*\|zp\| = 1001 > 1000"),
    (dict(rho=[0.5, 1e-110, 2.0], z=[0.1, 0.0, 0.3], zp=[-0.1, 0.0, 0.0]), ValueError,
     r"pair 1 \(rho = 1e-110, z = 0\.0, zp = 0\.0\) is outside the domain: .* k_p\*R = 1e-110 < 1e-09"),
    (dict(k_m=2e5 * (1 - 1j), rho=[5e-6, 1e-6, 2e-6]), ValueError,
     r"\|k_m\|/k_p = 282843 is outside the domain \[1, 100000\]"),
    (dict(k_m=0.5 - 0.1j), ValueError, r"\|k_m\|/k_p = 0\.509902 is outside the domain \[1, 100000\]"),
    (dict(n_threads=2**40), ValueError, r"n_threads must be at most 2147483647.*got 1099511627776"),
    # complex values are refused, not truncated to their real part
    (dict(k_p=np.complex128(1 + 0.5j)), TypeError, r"k_p must be a real number, got the complex value"),
    (dict(k_p=1 + 0j), TypeError, r"k_p must be a real number, got the complex value \(1\+0j\)"),
    (dict(rho=np.array([1 + 0.5j, 1.0, 2.0])), TypeError, r"rho must hold real numbers, got complex values"),
    (dict(z=[0.1, 0.0 + 0j, 0.3]), TypeError, r"z must hold real numbers, got complex values"),
    (dict(zp=np.array([-0.1, np.complex64(-0.2), 0.0], dtype=object)), TypeError,
     r"zp must hold real numbers, got complex values"),
    (dict(zp=np.complex128(-0.5)), TypeError, r"zp must hold real numbers, got complex values"),
    (dict(tol=np.complex128(1e-6)), TypeError, r"tol must be a real number, got the complex value"),
    # ints past the float range are out of range, not an OverflowError
    (dict(k_p=10**400), ValueError, r"k_p must be finite and > 0"),
    (dict(k_m=10**400), ValueError, r"k_m must be finite"),
    (dict(tol=10**400), ValueError, r"tol must be in \[1e-13, 0\.01\]"),
    (dict(rho=[0.5, 10**400, 2.0]), ValueError, r"rho holds an integer too large for a float"),
    # the cluster arguments
    (dict(timeout=5.0), ValueError, r"timeout=5\.0 applies to a cluster fill and needs client="),
    (dict(client="tcp://127.0.0.1:8786"), TypeError,
     r"client must be a dask.distributed.Client, got the string 'tcp://127\.0\.0\.1:8786': connect first"),
    (dict(client=object()), TypeError, r"client must be a dask.distributed.Client, got object"),
]


@pytest.mark.parametrize("change, exc, match", BAD_CALLS, ids=[m[:24] for _, _, m in BAD_CALLS])
def test_bad_arguments_are_named_with_their_values(change, exc, match):
    call = {**GOOD, **change}
    with pytest.raises(exc, match=match):
        ni.six_integrals(call.pop("k_p"), call.pop("k_m"), call.pop("rho"), call.pop("z"), call.pop("zp"),
                         **call)


def test_a_bad_pair_among_many_is_refused_by_its_input_index_before_any_work(monkeypatch):
    rho = np.linspace(0.1, 5.0, 20001)
    rho[20000] = 1e300
    monkeypatch.setattr(_plan, "columns_entry", lambda: None)  # any module call would fail
    monkeypatch.setattr(_plan, "BAND_ENTRY", "no band entry")  # (so no band goes elsewhere)
    with pytest.raises(ValueError, match=r"^rho\[20000\] = 1e\+300 is outside the domain"):
        ni.six_integrals(1.0, 3 - 0.2j, rho, np.full(rho.size, 0.5), np.zeros(rho.size))


def e_minus_iwt_root(lam, k):
    """The vertical wavenumber of the time convention e^(-iwt): -i k_z, k_z = sqrt(k^2 - lam^2)
    with Im k_z >= 0 (outgoing and decaying waves)."""
    return -1j * np.sqrt(k * k - lam * lam)


def test_the_conjugate_the_message_suggests_is_the_physical_answer():
    # A k_m written for e^(-iwt), 3 + 0.2j, is refused with: pass 3 - 0.2j and conjugate the
    # results. Those conjugates must be the e^(-iwt) integrals themselves, here along the real
    # axis with that convention's own roots (the rows unconjugated are off by a whole row;
    # measured 4e-14 apart).
    rows = ni.six_integrals(1.0, 3 - 0.2j, GOOD["rho"], GOOD["z"], GOOD["zp"], tol=1e-6)
    want = np.array([real_axis_gauss(1.0, 3 + 0.2j, r, a, b, root=e_minus_iwt_root)
                     for r, a, b in zip(GOOD["rho"], GOOD["z"], GOOD["zp"])])
    assert np.all(row_relative_error(np.conj(rows), want) < 1e-6)


# ---- grouping and duplicates --------------------------------------------------------------

def radial_distances(n_radials=8, n_points=40, length=1.2):
    """hypot of rotated coordinates: the same distances in every radial, up to rounding."""
    r = (np.arange(n_points) + 0.5) * (length / n_points)
    phi = 2 * np.pi * np.arange(n_radials) / n_radials
    x, y = np.outer(np.cos(phi), r), np.outer(np.sin(phi), r)
    return np.hypot(x, y).ravel(), r


@pytest.mark.parametrize("tol", [1e-4, 1e-10])
def test_rounding_splits_are_merged_and_move_rows_by_under_a_hundredth_of_tol(tol):
    rho, exact = radial_distances()
    assert np.unique(rho).size > exact.size  # rounding did split them
    z = np.full(rho.size, 0.1)
    zp = -np.tile(np.linspace(0.0, 0.5, 40), 8)
    cols = _grouping.group_columns(rho, z, zp, tol, 3.0)
    assert cols.n_columns == exact.size
    assert cols.z.size == exact.size  # every radial repeats each triple: computed once
    # The merged rows against the same members at their own distances, on one fine rule.
    gx, gw = np.polynomial.legendre.leggauss(12)
    member_rho = np.repeat(cols.rho, np.diff(cols.offsets))
    merged = nia.near_interface_six_columns(1.0, 3 - 0.2j, cols.rho, cols.offsets, cols.z, cols.zp, 3.0, 2, 3.0,
                                            0, gx, gw)[cols.row_to_member]
    own = fine_columns_reference(1.0, 3 - 0.2j, rho, z, zp, ng=12, p=2)
    assert row_relative_error(merged, own).max() <= tol / 100
    assert np.abs(member_rho[cols.row_to_member] - rho).max() > 0


@pytest.mark.parametrize("tol, gap, merged", [
    (1e-6, 1e-15, True),    # rounding: always one column
    (1e-6, 1e-10, True),    # 1e-10 relative, far below tol / (1000 (1 + k rho))
    (1e-6, 1e-8, False),    # not far enough below tol
    (1e-10, 1e-10, False),
])
def test_merge_threshold(tol, gap, merged):
    rho = np.array([2.0, 2.0 * (1 + gap)])
    cols = _grouping.group_columns(rho, np.zeros(2), -np.ones(2), tol, 4.0)
    assert (cols.n_columns == 1) == merged


@pytest.mark.parametrize("layout", ["tiled", "runs", "random", "signed zeros", "period not from the start"])
def test_columns_group_every_layout_of_the_heights_as_unique_triples_do(layout):
    """The heights' levels and ranks have fast paths for runs and for one tiled period; the
    members must be np.unique's of the triples whatever the layout."""
    rng = np.random.default_rng(3)
    a, b = np.linspace(0.1, 2.0, 7), -np.linspace(0.0, 1.0, 5)
    if layout == "tiled":  # a flat grid: z in runs, zp one period tiled
        z, zp = np.repeat(a, 5 * 4), np.tile(b, 7 * 4)
    elif layout == "runs":
        z, zp = np.tile(a, 5 * 4), np.repeat(b, 7 * 4)
    elif layout == "random":
        z, zp = rng.choice(a, 140), rng.choice(b, 140)
    elif layout == "signed zeros":
        z, zp = np.tile([0.0, -0.0, 1.0], 40), np.tile([-0.0, 0.0], 60)
    else:  # the first value comes again before the period ends
        z, zp = np.tile([1.0, 2.0, 1.0, 3.0], 30), np.tile(b[[0, 1, 0, 2, 3]], 24)
    rho = np.repeat([0.5, 1.5], z.size // 2)
    cols = _grouping.group_columns(rho, z, zp, 1e-6, 2.0)
    column = np.repeat(np.arange(cols.n_columns), np.diff(cols.offsets))
    triples = np.unique(np.stack([np.repeat(cols.rho, np.diff(cols.offsets)), cols.z + 0.0, cols.zp + 0.0]), axis=1)
    want = np.unique(np.stack([rho, z + 0.0, zp + 0.0]), axis=1)
    assert triples.shape[1] == cols.z.size == want.shape[1]
    np.testing.assert_array_equal(triples, want)
    np.testing.assert_array_equal(cols.rho[column][cols.row_to_member], rho)
    np.testing.assert_array_equal(cols.z[cols.row_to_member], z)
    np.testing.assert_array_equal(cols.zp[cols.row_to_member], zp)


def test_repeated_triples_give_identical_rows_in_input_order():
    rng = np.random.default_rng(5)
    base = np.stack([rng.uniform(0, 3, 30), rng.uniform(0, 1, 30), -rng.uniform(0, 1, 30)])
    pick = rng.integers(0, 30, 200)
    rho, z, zp = base[:, pick]
    rows = ni.six_integrals(1.0, 4 - 1j, rho, z, zp, tol=1e-6)
    alone = ni.six_integrals(1.0, 4 - 1j, *base, tol=1e-6)
    np.testing.assert_array_equal(rows, alone[pick])


# ---- the bound ----------------------------------------------------------------------------

def test_checks_catch_and_refine_where_the_model_is_wrong(monkeypatch):
    """A model that calls every rule exact: the cheapest rule is picked everywhere, the checked
    columns show the model wrong, every column is then checked and refined, and the rows and
    the bound come out right."""
    monkeypatch.setattr(_model, "measured_error", lambda settings, cell: 1e-16)
    k_m = GROUNDS["sea water"]
    rho = np.repeat(np.geomspace(0.01, 20.0, 12), 3)
    z, zp = np.tile([0.0, 0.3, 2.0], 12), np.tile([0.0, -0.05, -0.5], 12)
    tol = 1e-8
    done = _fill.fill(1.0, k_m, rho, z, zp, tol=tol)
    assert any(part.settings.p > 0 or part.settings.ng > 4 for part in done.parts)
    want = fine_columns_reference(1.0, k_m, rho, z, zp, ng=20, p=5, detour=1.0, lam_mult=1.5)  # k_m rho = 2000
    err = _errors.row_errors(done.rows, want, 1.0)
    assert err.max() <= done.estimate <= tol
    assert np.all(err <= done.row_bounds)


def test_a_column_in_a_cell_the_model_never_measured_starts_on_its_nearest_measured_rule(monkeypatch):
    """The 20 heights of a monopole over one radial point 6 cm out (7 MHz): a cell with no
    measurement. Its column starts on the rule of the nearest measured cell and is checked
    once, not moved up from the cheapest rule in four more rounds of fill and check."""
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)
    lam = 2 * math.pi / k_p
    z = (np.arange(20) + 0.5) * (0.25 * lam / 20)
    rho, zp = np.full(20, 0.0595), np.full(20, -0.05 * lam)
    (cell,) = _model.cells(k_p, k_m, rho[:1], np.array([0, 20]), z, zp)
    assert all(math.isinf(_model.measured_error(s, cell)) for s in _model.rules())
    rounds = []
    real = _bound.check_columns
    monkeypatch.setattr(_bound, "check_columns", lambda *args: rounds.append(1) or real(*args))
    done = _fill.fill(k_p, k_m, rho, z, zp, tol=1e-10)
    assert len(rounds) == 1 and done.estimate <= 1e-10


def test_unreachable_tol_is_refused_naming_the_first_pair_and_the_reachable_error(monkeypatch):
    """Rules capped at 1500 nodes cannot resolve a point 160 wavelengths up at rho = 10:
    refused, naming its input index (after two easy pairs) and the error reachable there."""
    monkeypatch.setattr(_bound, "NODE_CAP", 1500.0)
    rho, z, zp = [1.0, 1.0, 10.0, 10.0], [0.5, 0.5, 1000.0, 0.5], [-0.5, -0.2, 0.0, -0.5]
    with pytest.raises(ValueError, match=r"^pair 2 \(rho = 10\.0, z = 1000\.0, zp = 0\.0\) cannot meet tol = 1e-08: "
                                         r"the error reachable there is about \d\.\de-0[1-5], with rules of up to"):
        ni.six_integrals(1.0, 3 - 0.2j, rho, z, zp, tol=1e-8)


def test_non_finite_rows_are_never_returned(monkeypatch):
    """A module that returns NaN in one member's row: the bound is infinite there, no rule
    helps, and the pair is refused instead of returned."""
    real = _plan.columns_entry()

    def nan_for_high_members(*args):
        rows = real(*args)
        rows[np.asarray(args[4]) == 0.7] = np.nan
        return rows

    monkeypatch.setattr(_plan, "columns_entry", lambda: nan_for_high_members)
    monkeypatch.setattr(_bound, "P_LIMIT", 3)
    with pytest.raises(ValueError, match=r"^pair 1 \(.*z = 0\.7.*\) cannot meet tol = 1e-06: the error reachable "
                                         r"there is none \(its rows are not finite on any rule\)"):
        ni.six_integrals(1.0, 3 - 0.2j, [0.5, 0.5, 0.5], [0.1, 0.7, 0.2], [0.0, 0.0, 0.0], tol=1e-6)


# ---- chunked fills ------------------------------------------------------------------------

def demo_like_fill(n_rho=12, n_seg=6):
    rho = np.geomspace(0.02, 8.0, n_rho)
    c = (np.arange(n_seg) + 0.5) * (2.0 / n_seg)
    zz, zzp = np.meshgrid(c, -c, indexing="ij")
    return np.repeat(rho, zz.size), np.tile(zz.ravel(), n_rho), np.tile(zzp.ravel(), n_rho)


needs_tqdm = pytest.mark.skipif(importlib.util.find_spec("tqdm") is None, reason="progress=True needs tqdm")


@needs_tqdm
def test_progress_fill_in_chunks_is_bitwise_one_call_and_ends_full(capsys):
    rho, z, zp = (np.tile(a, 3) for a in demo_like_fill())  # every pair three times
    one = ni.six_integrals(1.0, 4 - 1j, rho, z, zp, tol=1e-6)
    chunked = ni.six_integrals(1.0, 4 - 1j, rho, z, zp, tol=1e-6, progress=True)
    assert chunked.tobytes() == one.tobytes()
    bar = capsys.readouterr().err
    done, total = (int(k) for k in re.findall(r"(\d+)/(\d+) \[", bar)[-1])
    assert "six_integrals" in bar and done == total >= rho.size


@needs_tqdm
def test_keyboard_interrupt_between_chunks_stops_the_fill(monkeypatch):
    rho, z, zp = demo_like_fill()
    done = []
    real = _executors.gather_local

    def interrupted(calls, out, progress):
        def second_raises(*args, _fn=calls[0].fn):
            if done:
                raise KeyboardInterrupt
            done.append(1)
            return _fn(*args)
        real([Call(second_raises, c.args, c.members) for c in calls], out, progress)

    monkeypatch.setattr(_executors, "gather_local", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ni.six_integrals(1.0, 4 - 1j, rho, z, zp, tol=1e-6, progress=True)
    assert done == [1]


@pytest.mark.parametrize("tol", [1e-4, 1e-7, 1e-10])
def test_columns_moved_to_cheaper_rules_keep_the_bound(monkeypatch, tol):
    """Every column tries the cheaper rule its cell allows (not only large ones, where that
    pays): some keep it, and the rows and the bound come out right against the adaptive path."""
    monkeypatch.setattr(_bound, "PRECHECK_GAIN", 0.0)
    k_p, k_m, rho, z, zp = physical_fill(*PHYSICAL[1])  # horizontal wires over average ground
    cols = _grouping.group_columns(rho, z, zp, tol, max(abs(k_m), k_p))
    cells = _model.cells_of(k_p, k_m, cols.rho, *cols.extents)
    first = _bound.initial_rules(k_p, k_m, cols, cells, tol)
    done = _fill.fill(k_p, k_m, rho, z, zp, tol=tol, interpolate=False)
    now = {int(c): part.settings for part in done.parts for c in part.columns}
    assert any(now[c] != first[c] for c in range(cols.n_columns))
    gx, gw = np.polynomial.legendre.leggauss(8)
    want = nia.near_interface_six_batch(k_p, k_m, rho, z, zp, 1e-12, 40.0, 40, 0.1, gx, gw)
    err = _errors.row_errors(done.rows, want, k_p)
    assert err.max() <= done.estimate + ADAPTIVE_LEVEL and done.estimate <= tol
    assert np.all(err <= np.maximum(done.row_bounds, ADAPTIVE_LEVEL))
