"""The contour shared by both paths (extents, head seeds) and the rotated-ray walk."""

import math

import numpy as np
import pytest

import _nia_testkit as tk

GX, GW = np.polynomial.legendre.leggauss(8)
NG = len(GX)

BASE = dict(k_p=1.0, k_m=2 + 0.5j, rho=0.3, z=0.5, zp=-0.5, lam_mult=40.0, detour=0.1)
K_MAX_BASE = math.hypot(2.0, 0.5)
K_MAX_LOSSY = math.hypot(5.0, 0.05)

# (id, triple and settings over the base pair, expected (a, L, delta)); None: not checked.
EXTENTS = [
    ("base pair: clamp to D = 60", {}, (1.1 * K_MAX_BASE, 60.0, 0.1 / 0.3)),
    ("deep pair lifts the head to 2.2*k_p", dict(k_m=1 + 0j, zp=-99.5), (2.2, 1.5 * 2.2, 0.1 / 0.3)),
    ("no clamp at z = zp = 0", dict(z=0.0, zp=0.0), (1.1 * K_MAX_BASE, 40.0 * K_MAX_BASE, 0.1 / 0.3)),
    ("rho = 0: arch at 0.35*a", dict(rho=0.0), (1.1 * K_MAX_BASE, 60.0, 0.35 * 1.1 * K_MAX_BASE)),
    ("detour 0: arch at 1e-6*a", dict(detour=0.0), (1.1 * K_MAX_BASE, 60.0, 1e-6 * 1.1 * K_MAX_BASE)),
    # Clamped, the rays would start at 4.5 <= Re k_m and the second-kind ray would cross the
    # cut below k_m; that triple keeps the unclamped extents.
    ("clamp landing before Re k_m is dropped", dict(k_m=5 - 0.05j, rho=0.5, z=0.0, zp=-20.0),
     (1.1 * K_MAX_LOSSY, 40.0 * K_MAX_LOSSY, 0.2)),
    ("... but kept for the single upward ray", dict(k_m=5 - 0.05j, rho=0.0, z=0.0, zp=-20.0), (3.0, 4.5, None)),
]


def extents(k_p, k_m, rho, z, zp, lam_mult, detour):
    """(a, L, delta) of one triple's contour."""
    return tk.contour_extents(rho, k_p, k_m, z - zp, lam_mult, detour)[1:4]


@pytest.mark.parametrize("overrides, expected", [c[1:] for c in EXTENTS], ids=[c[0] for c in EXTENTS])
def test_extents(overrides, expected):
    got = extents(**{**BASE, **overrides})
    for g, e in zip(got, expected):
        if e is not None:
            assert g == pytest.approx(e, rel=1e-15)


def with_sevenths(a, *extra):
    return sorted({0.0, a, a / 7, *((k * a) / 7 for k in range(2, 7)), *extra})


A_BASE = extents(**BASE)[0]
# (id, a, k_p, k_m, expected breakpoints)
BREAKPOINTS = [
    # 2.3 and 2.8 (from r = 2) lie beyond a ~ 2.27: 16 entries, 15 head sub-intervals
    ("base pair", A_BASE, 1.0, 2 + 0.5j, with_sevenths(A_BASE, 1.0, 0.85, 1.15, 0.6, 1.4, 2.0, 1.7, 1.2)),
    ("coinciding wavenumbers: repeats removed", 1.1, 1.0, 1 + 0j, with_sevenths(1.1, 1.0, 0.85, 0.6)),
    ("imaginary k_m adds nothing", 3.3, 1.0, 3j, with_sevenths(3.3, 1.0, 0.85, 1.15, 0.6, 1.4)),
    ("negative Re k_m counts by modulus", 3.3, 1.0, -2 - 0.1j,
     with_sevenths(3.3, 1.0, 0.85, 1.15, 0.6, 1.4, 2.0, 1.7, 2.3, 1.2, 2.8)),
]


@pytest.mark.parametrize("a, k_p, k_m, expected", [c[1:] for c in BREAKPOINTS], ids=[c[0] for c in BREAKPOINTS])
def test_breakpoints(a, k_p, k_m, expected):
    assert tk.head_seeds(a, k_p, k_m) == expected


@pytest.mark.parametrize("a, k_p, k_m", [(math.nan, 1.0, 2 + 0.5j), (1.1, math.nan, complex(math.nan, 1.0)),
                                         (math.nan, math.nan, complex(math.nan, math.nan))])
def test_breakpoints_with_nan_stay_in_bounds(a, k_p, k_m):
    got = tk.head_seeds(a, k_p, k_m)
    assert 1 <= len(got) <= 18 and got[0] == 0.0


# Ray walk: (id, ray arguments, went quiet, evaluations, values). Depth 0 makes every panel
# cost exactly 3*ng evaluations, so the count reads off the number of panels.
RAY = dict(k_p=1.0, k_m=2 - 0.5j, z=0.5, zp=-0.5, rho=0.3, kind=1, L=60.0, h=1.0, depth=0)
RAY_WALKS = [
    ("zero integrand: quiet after two panels", dict(zp=-1e6, rtol=1e-10), True, 2 * 3 * NG, "zero"),
    ("NaN Hankel factor: quiet after two panels", dict(rho=math.nan, rtol=1e-10), True, 2 * 3 * NG, "nan"),
    ("rtol = 0: the whole budget of 90 panels", dict(rho=0.0, kind=0, rtol=0.0), False, 90 * 3 * NG, "finite"),
]


@pytest.mark.parametrize("overrides, quiet, evaluations, values", [c[1:] for c in RAY_WALKS],
                         ids=[c[0] for c in RAY_WALKS])
def test_ray_walk(overrides, quiet, evaluations, values):
    ok, out, count = tk.ray_integral(**{**RAY, **overrides}, gx=GX, gw=GW)
    assert (ok, count) == (quiet, evaluations)
    check = {"zero": lambda v: np.all(v == 0), "nan": lambda v: np.all(np.isnan(v)),
             "finite": lambda v: np.all(np.isfinite(v)) and np.any(v != 0)}[values]
    assert check(out)
