"""Interpolation in rho inside the front door: interpolated rows against a fine columns rule
and the adaptive path on a table of grounds and shapes (bands down to rho = 0 and R -> 0,
far out in k rho), the estimate that covers them, rows the check cannot cover filled
directly, chunked fills bitwise one call, and fills where interpolation does not pay."""
from __future__ import annotations

import cmath
import importlib.util

import numpy as np
import pytest

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _errors, _fill, _interpolate
from references import fine_columns_reference

GROUNDS = {
    "matched": 1.0 + 0j,
    "nearly lossless": cmath.sqrt(9 * (1 - 2e-3j)),
    "average": cmath.sqrt(15 * (1 - 0.6j)),
    "sea water": cmath.sqrt(80 * (1 - 120j)),
}
# (rho, z, zp) in units of 1/k_p, one or a few (z, zp) pairs over many distances.
SHAPES = {
    # a band that starts at rho = 0 (the pair apart in height)
    "from the axis": (np.linspace(0.0, 6.0, 120), 0.3, -0.1),
    # both points on the interface: R = rho -> 0, I0 ~ 1/R and I4 ~ 1/R^3
    "on the interface": (np.geomspace(1e-4, 3.0, 120), 0.0, 0.0),
    # R -> z - zp = 0.002 while rho -> 0
    "just apart": (np.geomspace(1e-6, 1.0, 120), 0.002, 0.0),
    # k_p rho 60 .. 150
    "far": (np.linspace(60.0, 150.0, 150), 0.1, -0.1),
    # two heights over two depths, each at its own distances
    "four pairs": (np.random.default_rng(7).uniform(0.0, 5.0, 160), np.repeat([0.0, 0.4, 0.0, 0.4], 40),
                   np.repeat([-0.05, -0.05, -1.0, -1.0], 40)),
}
# Sea water far out costs seconds per column in the reference: its shapes stay within k_p rho <= 6.
CASES = [(g, s) for g in GROUNDS for s in SHAPES if not (g == "sea water" and s == "far")]
_REFERENCES: dict[tuple[str, str], np.ndarray] = {}


def shape(name):
    rho, z, zp = SHAPES[name]
    return rho, np.broadcast_to(z, rho.shape).copy(), np.broadcast_to(zp, rho.shape).copy()


def reference(ground, name):
    if (ground, name) not in _REFERENCES:
        _REFERENCES[ground, name] = fine_columns_reference(1.0, GROUNDS[ground], *shape(name))
    return _REFERENCES[ground, name]


@pytest.fixture
def always_pays(monkeypatch):
    """Every band pays for its nodes (the table's fills are small)."""
    monkeypatch.setattr(_interpolate, "NODE_COST", 0.0)


def interpolated_rows(done):
    """Which input rows were interpolated."""
    member = np.zeros(done.interpolated.members.size + done.interpolated.rest_members.size, dtype=bool)
    member[done.interpolated.members] = True
    return member


@pytest.mark.parametrize("tol", [1e-6, 1e-10])
@pytest.mark.parametrize("ground, name", CASES)
def test_interpolated_rows_are_within_tol_and_their_estimate(always_pays, ground, name, tol):
    rho, z, zp = shape(name)
    k_m = GROUNDS[ground]
    done = _fill.fill(1.0, k_m, rho, z, zp, tol=tol)
    assert done.interpolated is not None
    from near_interface._grouping import group_columns
    cols = group_columns(rho, z, zp, tol, max(abs(k_m), 1.0))
    mine = interpolated_rows(done)[cols.row_to_member]
    assert mine.mean() > 0.5
    err = _errors.row_errors(done.rows, reference(ground, name), 1.0)
    # the reference is good to about 1e-12 (its own rounding and rule)
    assert err.max() <= tol
    assert np.all(err[mine] <= np.maximum(done.row_bounds[mine], 1e-12))  # each row's own estimate covers it
    assert done.interpolated.estimate <= done.estimate <= tol
    # a few interpolated rows against the adaptive path
    pick = np.flatnonzero(mine)[:: max(1, int(mine.sum()) // 4)][:4]
    gx, gw = np.polynomial.legendre.leggauss(8)
    adaptive = nia.near_interface_six_batch(1.0, k_m, rho[pick], z[pick], zp[pick], 1e-12, 40.0, 40, 0.1, gx, gw)
    assert _errors.row_errors(done.rows[pick], adaptive, 1.0).max() <= max(tol, 1e-10)


@pytest.mark.parametrize("name, tol", [("from the axis", 1e-6), ("on the interface", 1e-8)])
def test_rows_the_check_cannot_cover_are_filled_directly(always_pays, monkeypatch, name, tol):
    """Degrees capped at the lowest: the bands whose check fails leave the rows whose own
    estimate exceeds their share to the direct fill, and every row is within tol."""
    monkeypatch.setattr(_interpolate, "D_MAX", _interpolate.D_MIN)
    rho, z, zp = shape(name)
    done = _fill.fill(1.0, GROUNDS["average"], rho, z, zp, tol=tol)
    assert done.interpolated is not None
    assert done.interpolated.members.size > 0 and done.interpolated.rest.z.size > 0
    assert _errors.row_errors(done.rows, reference("average", name), 1.0).max() <= tol
    assert done.estimate <= tol


def mixed_fill():
    """A pair over 300 distances and 60 pairs of their own."""
    rng = np.random.default_rng(11)
    rho = np.concatenate([np.linspace(0.05, 8.0, 300), rng.uniform(0.1, 8.0, 60)])
    z = np.concatenate([np.full(300, 0.25), rng.uniform(0.0, 1.0, 60)])
    zp = np.concatenate([np.full(300, -0.4), -rng.uniform(0.0, 1.0, 60)])
    return rho, z, zp


needs_tqdm = pytest.mark.skipif(importlib.util.find_spec("tqdm") is None, reason="progress=True needs tqdm")


@needs_tqdm
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_chunked_fill_is_bitwise_one_call(tol):
    rho, z, zp = mixed_fill()
    one = _fill.fill(1.0, 3 - 0.5j, rho, z, zp, tol=tol)
    assert one.interpolated is not None and one.interpolated.rest.z.size > 0
    chunked = ni.six_integrals(1.0, 3 - 0.5j, rho, z, zp, tol=tol, progress=True)
    assert chunked.tobytes() == one.rows.tobytes()


@pytest.mark.parametrize("case", ["demo", "radials", "tight tol", "nodes refused"])
def test_fills_where_interpolation_does_not_apply_are_the_direct_fill(monkeypatch, case):
    """A few distances of many pairs, or a monopole over radials (40 distances of 20 pairs:
    its bands save less than the plan costs), a tol whose nodes would be below the module's
    reach, and a direct fill that refuses the nodes: no interpolation, bitwise the direct rows."""
    if case == "demo":
        rho = np.repeat(np.geomspace(0.02, 8.0, 12), 36)
        c = (np.arange(6) + 0.5) / 3
        z, zp = np.tile(np.repeat(c, 6), 12), np.tile(-np.tile(c, 6), 12)
        tol = 1e-6
    elif case == "radials":  # 20 heights of a monopole over 8 radials of 40 points, at 7 MHz
        k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)
        lam = 2 * np.pi / k_p
        r = ((np.arange(40) + 0.5) * (0.2 * lam / 40))
        phi = 2 * np.pi * np.arange(8) / 8
        rho = np.tile(np.hypot(np.outer(np.cos(phi), r), np.outer(np.sin(phi), r)).ravel(), 20)
        z, zp = np.repeat((np.arange(20) + 0.5) * (0.25 * lam / 20), 320), np.full(6400, -0.05 * lam)
        tol = 1e-4
    else:
        rho, z, zp = mixed_fill()
        tol = 1e-12 if case == "tight tol" else 1e-6
    if case != "radials":
        k_p, k_m = 1.0, 3 - 0.5j
    direct = _fill.fill(k_p, k_m, rho, z, zp, tol=tol, interpolate=False)
    if case == "nodes refused":
        real = _fill._fill_here  # the fill of the whole and of the node pairs

        def refused(*args, interpolate=True, **kwargs):
            if not interpolate:
                raise ValueError("the node pairs are refused")
            return real(*args, interpolate=interpolate, **kwargs)
        monkeypatch.setattr(_fill, "_fill_here", refused)
    done = _fill.fill(k_p, k_m, rho, z, zp, tol=tol)
    assert done.interpolated is None
    assert done.rows.tobytes() == direct.rows.tobytes() and done.estimate == direct.estimate


@pytest.mark.parametrize("rho, dz, k_m", [
    (np.geomspace(1e-9, 10.0, 50), 0.0, 3 - 0.1j),                     # geometric bands down to R -> 0
    (np.linspace(0.0, 2.0, 50), 0.5, 3 - 0.1j),                        # a band from rho = 0
    (np.linspace(10.0, 2e4 / 113, 50), 0.1, 80 - 80j),                 # far out in sea water (wave dead)
    (np.linspace(10.0, 300.0, 500), 0.1, 3 - 0.003j),                  # ... and nearly lossless (alive)
    (np.r_[np.linspace(1.0, 2.0, 20), np.linspace(40.0, 41.0, 20)], 0.1, 3 - 0.1j),  # a gap
])
def test_bands_cover_the_distances_and_keep_their_limits(rho, dz, k_m):
    bands = _interpolate.band_edges(rho, dz, 1.0, k_m, 1e-8, 1000)
    a, b = np.array(bands).T
    assert a[0] == rho[0] and b[-1] == rho[-1] and np.all(b >= a) and np.all(a[1:] >= b[:-1])
    band = np.searchsorted(a, rho, side="right") - 1
    assert np.all(rho <= b[band])  # every distance in its band
    assert not np.any((rho > b[:-1, None]) & (rho < a[1:, None]))  # gaps hold none
    for lo, hi in zip(a[:-1], b[:-1]):  # all but the last band (or a lone distance) end at a limit
        assert _interpolate._band_ok(lo, hi, dz, 1.0, k_m, 1e-8)
        assert not _interpolate._band_ok(lo, hi * (1 + 1e-6) + 1e-300, dz, 1.0, k_m, 1e-8)
    assert _interpolate.band_edges(rho, dz, 1.0, k_m, 1e-8, 1) in (None, bands[:1])
