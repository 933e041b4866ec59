"""The contour both paths share, and where it stops: the same arch, seeds and rays on either
path, the arch's rise capped at large detour, the rho -> 0 limit, and the adaptive path's
refusal of triples whose work would run away."""

import math
import subprocess
import sys

import numpy as np
import pytest

import _near_interface_accel as nia
import _nia_testkit as tk
from references import row_relative_error

GX, GW = np.polynomial.legendre.leggauss(8)
AVERAGE_GROUND = 4.03 - 1.12j


def batch(rho, z, zp, k_p=1.0, k_m=AVERAGE_GROUND, rtol=1e-10, lam_mult=40.0, depth=30, detour=0.1):
    n = len(rho)
    return nia.near_interface_six_batch(k_p, k_m, np.asarray(rho, float), np.broadcast_to(np.asarray(z, float), n),
                                        np.broadcast_to(np.asarray(zp, float), n), rtol, lam_mult, depth, detour,
                                        GX, GW)


def columns(rho, z, zp, k_m=AVERAGE_GROUND, p=4, detour=0.1):
    """One member per column."""
    n = len(rho)
    return nia.near_interface_six_columns(1.0, k_m, np.asarray(rho, float), np.arange(n + 1),
                                          np.broadcast_to(np.asarray(z, float), n),
                                          np.broadcast_to(np.asarray(zp, float), n), 40.0, p, detour, 1, GX, GW)


# ---------------------------------------------------------------------------------------------
# One geometry: the batch driver's points and the column rule's nodes lie on the same arch,
# segment and rays, those of contour_extents.

# (id, rho, z, zp, k_m, lam_mult, detour)
GEOMETRIES = [
    ("worked example", 0.3, 0.5, -0.5, 2 + 0.5j, 40.0, 0.1),
    ("rho = 0, one ray", 0.0, 0.5, -0.5, 2 + 0.5j, 40.0, 0.1),
    ("NaN rho: the arch of rho = 0", math.nan, 0.5, -0.5, 2 + 0.5j, 40.0, 0.1),
    ("deep pair, clamp lifts the head", 0.3, 0.5, -99.5, 1 + 0j, 40.0, 0.1),
    ("L < a on the interface", 0.3, 0.0, 0.0, 1 + 0j, 0.9, 0.1),
    ("large detour, rise capped", 30.0, 0.5, -0.5, AVERAGE_GROUND, 40.0, 100.0),
]


@pytest.mark.parametrize("rho, z, zp, k_m, lam_mult, detour", [g[1:] for g in GEOMETRIES],
                         ids=[g[0] for g in GEOMETRIES])
def test_both_paths_walk_one_contour(rho, z, zp, k_m, lam_mult, detour):
    dz = z - zp
    _, a, L, delta, _ = tk.contour_extents(rho, 1.0, k_m, dz, lam_mult, detour)
    ok, points, ray_points = tk.six_point_points(1.0, k_m, rho, z, zp, 1e-6, lam_mult, 6, detour, GX, GW)
    p = 1
    count = tk.column_node_count(rho, 1.0, k_m, dz, lam_mult, p, detour, len(GX), 1e18)
    lam = tk.column_scratch(rho, 1.0, k_m, dz, lam_mult, p, detour, GX, GW)["lam"]
    per = len(GX) * 2**p
    n_head, n_real = per * count["p_head"], per * count["p_real"]
    heads = {"batch": points[points.imag != 0], "columns": lam[:n_head]}
    rays = {"batch": ray_points, "columns": lam[n_head + n_real:]}
    assert ok and np.all(lam[n_head:n_head + n_real].imag == 0) and np.all(points[points.imag == 0].real >= min(a, L))
    for path in ("batch", "columns"):
        x = heads[path].real
        # both cover [0, a] on the arch of height delta (sin by NumPy: a few ulps)
        assert x.min() < a / 7 and x.max() > 6 * a / 7 and np.all((0 < x) & (x < a)), path
        np.testing.assert_allclose(heads[path].imag, delta * np.sin(np.pi * x / a), rtol=1e-13, atol=1e-15 * delta)
        # rays leave L at +-45 degrees (a NaN rho makes their decay length NaN)
        r = rays[path]
        assert math.isnan(rho) or np.all(r.real > L) and np.allclose(np.abs(r.imag), r.real - L, rtol=1e-12, atol=1e-12 * L), path
    if math.isnan(rho):
        assert delta == tk.contour_extents(0.0, 1.0, k_m, dz, lam_mult, detour)[3]


# ---------------------------------------------------------------------------------------------
# Large detour: J0 grows like e^(delta*rho) on the arch, and the head's cancellation costs about
# 0.43*delta*rho + 1 digits. The rise is capped at delta*rho = 5, so any detour keeps the row
# within about two digits of double precision. Reference: the adaptive path at detour 0.1 and
# rtol 1e-12. Before the cap these rows were off by 1e-6 (rho 10) and 1e5 (rho 30); with it the
# measured worst is 1.3e-13 (batch) and 3e-14 (columns, p = 4); tolerance 1e-12.
LARGE_DETOUR = [(10.0, 30.0), (30.0, 50.0), (30.0, 100.0), (10.0, 1e200)]


@pytest.mark.parametrize("rho, detour", LARGE_DETOUR)
def test_large_detour_keeps_the_row(rho, detour):
    ref = batch([rho], 0.5, -0.5, rtol=1e-12)
    assert row_relative_error(batch([rho], 0.5, -0.5, detour=detour), ref)[0] < 1e-12
    assert row_relative_error(columns([rho], 0.5, -0.5, detour=detour), ref)[0] < 1e-12


def test_huge_detour_does_not_run_away():
    # It ran for more than 90 s before the cap (every head piece bisected to the full depth);
    # now well under a second. The timeout only guards against a hang.
    code = ("import numpy as np, _near_interface_accel as nia; gx, gw = np.polynomial.legendre.leggauss(8); "
            "r = nia.near_interface_six_batch(1.0, 4.03 - 1.12j, np.array([15.0]), np.array([0.5]), "
            "np.array([-0.5]), 1e-10, 40.0, 30, 1e200, gx, gw); assert np.all(np.isfinite(r))")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


# ---------------------------------------------------------------------------------------------
# Tiny rho: where rho*L < 1e-300 the pair takes its rho -> 0 limit, the rho = 0 row bit for bit
# (the Hankel halves on the rays underflowed to NaN below about 1e-306 before).
TINY = [1e-307, 1e-310, 5e-324]


@pytest.mark.parametrize("z, zp", [(0.5, -0.5), (0.0, -40.0)])
@pytest.mark.parametrize("path", [batch, columns], ids=["batch", "columns"])
def test_tiny_rho_gives_the_rho_zero_row(path, z, zp):
    rows = path([0.0, *TINY, 1e-300], z, zp)
    assert all(rows[i].tobytes() == rows[0].tobytes() for i in range(1, 1 + len(TINY)))
    assert np.all(np.isfinite(rows))


def test_tiny_rho_on_the_interface_is_refused():
    # z = zp = 0: R = rho itself goes to 0, there is no limit to give.
    with pytest.raises(ValueError, match=r"^pair 1: rho = 9.99\d*e-311 at z = zp = 0 is below the smallest"):
        batch([0.3, 1e-310], [0.5, 0.0], [-0.5, 0.0])
    with pytest.raises(ValueError, match=r"^column 1: rho = 9.99\d*e-311 with a member at z = zp = 0 is below"):
        columns([0.3, 1e-310], [0.5, 0.0], [-0.5, 0.0])


# ---------------------------------------------------------------------------------------------
# Work cap of the adaptive path: a triple whose estimated pieces of head and tail work
# (the J0 and phase turns along [0, L], times 2^depth where rounding noise of the phases passes
# rtol and is too large for the adaptive path's floor rule, 2.5e-10) exceed 50,000 is refused
# before any work, naming the pair.

# (id, batch arguments, message start)
REFUSED = [
    ("rho = 1e4", dict(rho=[0.3, 1e4], z=0.5, zp=-0.5), "pair 1: about 9.55e+04 pieces of adaptive work"),
    ("rho = 1e30", dict(rho=[0.3, 1e30], z=0.5, zp=-0.5), "pair 1: about 9.55e+30 pieces"),
    ("infinite rho", dict(rho=[0.3, np.inf], z=0.5, zp=-0.5), "pair 1: rho must be finite"),
    # 5.25e11 turns of e^(-g_p*z), and the phase noise passes rtol: times 2^30
    ("k_p = 1e12", dict(rho=[0.0], z=0.5, zp=-0.5, k_p=1e12), "pair 0: about 5.64e+20 pieces"),
    ("lossless |k_m| = 1e7: phase noise", dict(rho=[0.0], z=0.0, zp=-1.0, k_m=1e7 + 0j), "pair 0: about "),
]


@pytest.mark.parametrize("kwargs, start", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_runaway_work_is_refused(kwargs, start):
    with pytest.raises(ValueError) as info:
        batch(**kwargs)
    assert str(info.value).startswith(start)


WET_GROUND = np.sqrt(30 * (1 - 1.8j))
# The far corners of the accuracy tables and beyond: rho = 100 at lam_mult 100, and
# z - zp = 100 at rtol 1e-12 (phase noise 2^-52 * 7.9 * 100 = 1.8e-13, below 2 * rtol).
ACCEPTED = [
    ("rho = 100, lam_mult 100", dict(rho=[100.0], z=0.0, zp=-0.01, k_m=WET_GROUND, lam_mult=100.0, rtol=1e-8)),
    ("z - zp = 100 at rtol 1e-12", dict(rho=[0.3], z=0.0, zp=-100.0, k_m=WET_GROUND, rtol=1e-12)),
    # the ground's factor is zero along the head: nothing turns there
    ("1e6 deep in lossy ground", dict(rho=[0.3], z=0.0, zp=-1e6)),
]


@pytest.mark.parametrize("kwargs", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_scale_of_the_accuracy_tables_is_accepted(kwargs):
    assert np.all(np.isfinite(batch(**kwargs)))
