"""Both entry points on the same physics: homogeneous space against its closed forms, a deep
lossy pair against an mpmath integral along the real axis, the symmetry of swapping the two
media, and how the columns path's accuracy at large rho depends on `detour`; and both take the
Gauss-Legendre rule and no other."""

import functools

import numpy as np
import pytest
import scipy.special

import _near_interface_accel as nia
from references import (CLOSE_GROUNDS, CLOSE_PAIRS, DEEP_LOSSY, DEEP_LOSSY_BREAKS, close_pairs_reference,
                        homogeneous_closed_form, real_axis_gauss, real_axis_reference, row_relative_error)

GX, GW = np.polynomial.legendre.leggauss(8)


def batch(k_p, k_m, rho, z, zp, rtol=1e-10, detour=0.1):
    return nia.near_interface_six_batch(k_p, k_m, rho, z, zp, rtol, 40.0, 30, detour, GX, GW)


def columns(k_p, k_m, rho, z, zp, p=3, detour=0.1):
    """The triples as one column per distinct rho; rows come back in the triples' order."""
    rho, z, zp = (np.atleast_1d(np.asarray(a, dtype=float)) for a in (rho, z, zp))
    order = np.argsort(rho, kind="stable")
    column_rho, starts = np.unique(rho[order], return_index=True)
    offsets = np.append(starts, rho.size)
    got = nia.near_interface_six_columns(k_p, k_m, column_rho, offsets, z[order], zp[order], 40.0, p, detour, 1,
                                         GX, GW)
    rows = np.empty_like(got)
    rows[order] = got
    return rows


def worst_row(err, *triples):
    i = int(np.argmax(err))
    return f"(rho, z, zp) = {tuple(float(t[i]) for t in triples)}: row error {err[i]:.2e}"


# ---------------------------------------------------------------------------------------------
# Homogeneous space (k_m = k_p = k) against the closed forms of references.py, on a grid from
# touching the interface (z = zp = 0, rho > 0 only) to a deep source.

HOMOGENEOUS_K = [1.0, 2.5]
HOMOGENEOUS_HEIGHTS = [(0.0, 0.0), (0.0, -0.01), (0.02, -0.1), (0.5, -0.5), (2.0, -0.5), (0.0, -3.0), (0.0, -20.0)]
# (path, rho values, tolerance on the row error)
HOMOGENEOUS_PATHS = [
    # Each head piece, the tail and each ray panel are accepted at rtol 1e-10 against their own
    # size, which is the row's size or below; observed worst over the grid about 5e-12.
    ("batch", batch, [0.0, 0.05, 0.3, 1.0, 3.0, 10.0], 1e-10),
    # p = 3: measured worst 5e-12 (k = 2.5, rho = 0, z - zp = 3); p = 2 gives 7e-9 and p = 4
    # 4e-13, so the bound tracks the rule's resolution. Larger rho at this detour: see below.
    ("columns", columns, [0.0, 0.05, 0.3, 1.0], 1e-11),
]


@pytest.mark.parametrize("k", HOMOGENEOUS_K)
@pytest.mark.parametrize("path, rhos, tol", [c[1:] for c in HOMOGENEOUS_PATHS], ids=[c[0] for c in HOMOGENEOUS_PATHS])
def test_homogeneous_space_matches_closed_forms(path, rhos, tol, k):
    grid = [(rho, z, zp) for rho in rhos for z, zp in HOMOGENEOUS_HEIGHTS if rho > 0 or z > zp]
    rho, z, zp = (np.array(c) for c in zip(*grid))
    err = row_relative_error(path(k, complex(k), rho, z, zp), homogeneous_closed_form(k, rho, z - zp))
    assert np.max(err) <= tol, worst_row(err, rho, z, zp)


# ---------------------------------------------------------------------------------------------
# A deep lossy pair whose decay clamp would start the rays at L = 4.5 <= Re k_m = 5: the
# second-kind ray would cross the cut hanging down from k_m (row off by ~1e11). Along the
# real axis the integrand is regular for Im k_m < 0, and with zp = -20 it has fallen below
# e^-100 by lambda = 8, so an mpmath integral over [0, 8] is a trustworthy reference.

DEEP_LOSSY_PATHS = [
    # the row agrees with the reference to about 2e-14 at either rtol
    ("batch, rtol 1e-6", functools.partial(batch, rtol=1e-6), 1e-8),
    ("batch, rtol 1e-10", functools.partial(batch, rtol=1e-10), 1e-8),
    # measured 3e-15 at p = 3 (7e-14 at p = 2)
    ("columns, p = 3", columns, 1e-9),
]


@pytest.fixture(scope="module")
def deep_lossy_reference():
    return real_axis_reference(**DEEP_LOSSY, breaks=DEEP_LOSSY_BREAKS)


@pytest.mark.parametrize("path, tol", [c[1:] for c in DEEP_LOSSY_PATHS], ids=[c[0] for c in DEEP_LOSSY_PATHS])
def test_deep_lossy_pair_keeps_rays_right_of_the_lower_branch_point(deep_lossy_reference, path, tol):
    d = DEEP_LOSSY
    got = path(d["k_p"], d["k_m"], [d["rho"]], [d["z"]], [d["zp"]])
    assert row_relative_error(got, deep_lossy_reference[None, :])[0] <= tol


# ---------------------------------------------------------------------------------------------
# Swapping the media. With k_p <-> k_m and (z, zp) -> (-zp, -z), g_p and g_m trade places while
# the exponent g_m*zp - g_p*z and the TM denominator k_m^2*g_p + k_p^2*g_m stay the same, so
# every kernel maps exactly: I0, I1 and I4 are unchanged, I2 changes sign, I3 and I5 trade
# places. The upper wavenumber is real, so both must be: then the swapped call is a valid one.

SWAP_WAVENUMBERS = [(1.0, 2.0), (1.0, 0.5), (2.5, 1.0)]
SWAP_RHO = [0.0, 0.3, 1.0, 3.0]
SWAP_HEIGHTS = [(0.5, -0.5), (0.0, -0.2), (1.3, 0.0), (0.1, -2.0)]
# (path, tolerance on the row difference). Each call carries its own quadrature error, and the
# swapped pair sits on a different contour where max(k_p, k_m) changes hands. Measured worst:
# batch 3e-15 (rtol 1e-10); columns 3e-10 (p = 3, rho = 3; 1e-13 for rho <= 1).
SWAP_PATHS = [("batch", batch, 1e-12), ("columns", columns, 2e-9)]


@pytest.mark.parametrize("k_p, k_m", SWAP_WAVENUMBERS, ids=str)
@pytest.mark.parametrize("path, tol", [c[1:] for c in SWAP_PATHS], ids=[c[0] for c in SWAP_PATHS])
def test_swapping_the_media(path, tol, k_p, k_m):
    rho, z, zp = (np.array(c) for c in zip(*[(r, *h) for r in SWAP_RHO for h in SWAP_HEIGHTS]))
    got = path(k_p, complex(k_m), rho, z, zp)
    swapped = path(k_m, complex(k_p), rho, -zp, -z)
    want = got[:, [0, 1, 2, 5, 4, 3]] * np.array([1, 1, -1, 1, 1, 1])
    err = row_relative_error(swapped, want)
    assert np.max(err) <= tol, worst_row(err, rho, z, zp)


# ---------------------------------------------------------------------------------------------
# Large rho on the columns path (p = 3). Its fixed rule passes within detour/rho of the branch
# points near the real axis, so with the usual detour 0.1 the row error grows from about 1e-11
# at rho <= 3 to at most 1.1e-5 on lossy ground and 1e-3 in homogeneous space at rho 10 .. 100,
# while detour 1 keeps lossy ground at 3e-9 or below and homogeneous space at 5e-8.
# References: the closed forms, and for lossy ground a composite Gauss rule along the real axis
# (references.real_axis_gauss). Each bound is the documented figure ("about 1e-11": 3e-11;
# 1.1e-5: 2e-5); the comment gives the measured worst row error.

GROUNDS = {
    "homogeneous k = 2.5": (2.5, 2.5 + 0j),
    "average ground": (1.0, np.sqrt(15 * (1 - 0.6j))),  # eps_r 15, tan delta 0.6
    "wet ground": (1.0, np.sqrt(30 * (1 - 1.8j))),  # eps_r 30, tan delta 1.8
}
LARGE_RHO_HEIGHTS = [(0.5, -0.5), (0.0, -1.0)]
# (ground, rho, detour, bound)
LARGE_RHO = [
    ("homogeneous k = 2.5", 1.0, 0.1, 3e-11),  # 1.8e-12
    ("homogeneous k = 2.5", 10.0, 0.1, 1e-3),  # 6.2e-5
    ("homogeneous k = 2.5", 100.0, 0.1, 1e-3),  # 9.9e-4
    ("homogeneous k = 2.5", 100.0, 1.0, 1e-7),  # 5.2e-8
    ("average ground", 3.0, 0.1, 3e-11),  # 5.7e-15
    ("average ground", 100.0, 0.1, 2e-5),  # 8.0e-7
    ("average ground", 100.0, 1.0, 3e-9),  # 4.6e-13
    ("wet ground", 3.0, 0.1, 3e-11),  # 1.2e-11
    ("wet ground", 30.0, 0.1, 2e-5),  # 1.1e-5
    ("wet ground", 100.0, 1.0, 3e-9),  # 1.3e-10
]


@pytest.mark.parametrize("ground, rho, detour, bound", LARGE_RHO, ids=[f"{c[0]}, rho {c[1]:g}, detour {c[2]:g}"
                                                                       for c in LARGE_RHO])
def test_columns_error_at_large_rho(ground, rho, detour, bound):
    k_p, k_m = GROUNDS[ground]
    z, zp = (np.array(c) for c in zip(*LARGE_RHO_HEIGHTS))
    rho = np.full(z.size, rho)
    if k_m == k_p:
        want = homogeneous_closed_form(k_p, rho, z - zp)
    else:
        want = np.array([real_axis_gauss(k_p, k_m, r, a, b) for r, a, b in zip(rho, z, zp)])
    err = row_relative_error(columns(k_p, k_m, rho, z, zp, detour=detour), want)
    assert np.max(err) <= bound, worst_row(err, rho, z, zp)


# ---------------------------------------------------------------------------------------------
# Close vertical wavenumbers. Where g_p and g_m are close (50 Hz, where both are about lambda
# over most of the contour; a near-matched ground) g_p - g_m, and with it I2, I3 and I5, is far
# smaller than either. The entries the package calls form it without cancellation and keep every
# component to a few units of 1e-16 of itself; the columns entry's subtraction keeps about
# 1e-16/(|k_m^2 - k_p^2| R^2) of it. Against mpmath on the real axis, on a fine rule (its own
# error below 1e-16 here). Measured: the three entries 6.4e-16 at most; the columns entry
# 8.4e-14 (sea water), 8.7e-11 (soil), 2.2e-9 (near-matched) on I3 and I5.

FINE_RULE = (3.0, 4, 3.0, 0, *np.polynomial.legendre.leggauss(16))  # lam_mult, p, detour, n_threads, gx, gw
ONE_EACH = np.arange(CLOSE_PAIRS[0].size + 1)  # one pair per column (per 1 x 1 grid, in one band)
CLOSE_ENTRIES = {
    "columns (subtracts)": lambda k_p, k_m, rho, z, zp: nia.near_interface_six_columns(
        k_p, k_m, rho, ONE_EACH, z, zp, *FINE_RULE),
    "fast": lambda k_p, k_m, rho, z, zp: nia.near_interface_six_columns_fast(
        k_p, k_m, rho, ONE_EACH, z, zp, *FINE_RULE),
    "band": lambda k_p, k_m, rho, z, zp: nia.near_interface_six_columns_band(
        k_p, k_m, rho, ONE_EACH, z, zp, *FINE_RULE, ONE_EACH[[0, -1]]),
    "grid": lambda k_p, k_m, rho, z, zp: nia.near_interface_six_grid(
        k_p, k_m, rho, ONE_EACH, z, ONE_EACH, zp, *FINE_RULE),
}


@pytest.mark.parametrize("entry", CLOSE_ENTRIES, ids=str)
@pytest.mark.parametrize("k_p, k_m", CLOSE_GROUNDS.values(), ids=CLOSE_GROUNDS.keys())
def test_close_wavenumbers_keep_every_component(k_p, k_m, entry):
    want = close_pairs_reference(k_p, k_m)
    err = np.abs(CLOSE_ENTRIES[entry](k_p, k_m, *CLOSE_PAIRS) - want) / np.abs(want)
    if entry.endswith("(subtracts)"):  # the table tells the two forms apart
        assert err[:, [0, 1, 4]].max() < 2e-15 < err[:, [3, 5]].min()
    else:
        assert err.max() < 2e-15


# ---------------------------------------------------------------------------------------------
# The Gauss rule: both entries take the Gauss-Legendre rule of 1 to 1024 points in any order of
# its nodes, to within a few ulps, and refuse any other rule of the right length and weight sum
# with "bad Gauss rule" (equal weights on equally spaced nodes ran the batch for over 40 s on one
# pair and put the columns path's rows 1.4e-4 off).

ENTRIES = {
    "batch": lambda gx, gw: nia.near_interface_six_batch(1.0, 2 - 0.5j, [0.3], [0.5], [-0.5], 1e-3, 40.0, 2, 0.1,
                                                         gx, gw),
    "columns": lambda gx, gw: nia.near_interface_six_columns(1.0, 2 - 0.5j, [0.3], [0, 1], [0.5], [-0.5], 40.0, 0,
                                                             0.1, 1, gx, gw),
}


def lobatto(n):
    """The n-point Gauss-Lobatto rule: exact to degree 2n - 3 only."""
    inner = np.polynomial.legendre.Legendre.basis(n - 1).deriv().roots()
    x = np.r_[-1.0, inner, 1.0]
    return x, 2.0 / (n * (n - 1) * np.polynomial.legendre.Legendre.basis(n - 1)(x) ** 2)


def printed(rule, digits):
    return tuple(np.array([float(f"%.{digits}g" % v) for v in a]) for a in rule)


G4, G8 = np.polynomial.legendre.leggauss(4), (GX, GW)
SHUFFLE = np.random.default_rng(8).permutation(8)
GAUSS_RULES = [
    ("scipy's rule", scipy.special.roots_legendre(12), True),
    ("nodes and weights shuffled together", (GX[SHUFFLE], GW[SHUFFLE]), True),
    ("every node 1 ulp up", (np.nextafter(GX, 2.0), GW), True),
    ("printed to 15 digits", printed(G8, 15), True),
    ("1024 points", scipy.special.roots_legendre(1024), True),
    ("equal weights on equally spaced nodes", (np.linspace(-1, 1, 8), np.full(8, 0.25)), False),
    ("Lobatto rule", lobatto(8), False),
    ("nodes swapped, weights not", (GX[[1, 0, 2, 3, 4, 5, 6, 7]], GW), False),
    ("4-point rule twice at half weight", (G4[0].repeat(2), G4[1].repeat(2) / 2), False),
    ("nodes 1e-12 out", (GX * (1 - 1e-12), GW), False),
    ("printed to 12 digits", printed(G8, 12), False),
    ("float32 rule", (GX.astype(np.float32), GW.astype(np.float32)), False),
    ("1025 points", scipy.special.roots_legendre(1025), False),
]


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("rule, accepted", [c[1:] for c in GAUSS_RULES], ids=[c[0] for c in GAUSS_RULES])
def test_entries_take_the_gauss_legendre_rule_only(entry, rule, accepted):
    gx, gw = (np.asarray(a, dtype=float) for a in rule)
    if accepted:
        assert np.all(np.isfinite(entry(gx, gw)))
    else:
        with pytest.raises(ValueError, match="^bad Gauss rule$"):
            entry(gx, gw)


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_every_numpy_rule_up_to_64_points_is_taken(entry):
    for ng in range(1, 65):
        assert np.all(np.isfinite(entry(*np.polynomial.legendre.leggauss(ng)))), ng
