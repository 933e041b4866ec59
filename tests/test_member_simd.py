"""The vectorised member loop (AVX2, AVX-512 with libmvec) against the scalar loop: the
same blocks and skip decisions, bit for bit, and sums within a few ulp of each term; the
public columns call runs the widest loop the CPU offers."""

from fractions import Fraction

import numpy as np
import pytest

import _near_interface_accel as nia
import _nia_testkit as tk

GX, GW = np.polynomial.legendre.leggauss(8)
USABLE, PICKED = tk.member_isas()
VECTOR_ISAS = [isa for isa in ("avx2", "avx512") if isa in USABLE]
# On a CPU without AVX2 or without libmvec the vector cases have nothing to compare.
needs_vector = pytest.mark.skipif(not VECTOR_ISAS, reason="no vector member loop usable here")
ISAS = VECTOR_ISAS or ["scalar"]


def member(isa, exponents, fac, gm=0.5 + 0.5j):
    """Member (z, zp) = (1, 0): node i's real exponent is exactly exponents[i]."""
    n = len(exponents)
    gp = np.array([complex(-e, 0.0) for e in exponents])
    return tk.column_member_isa(gp, np.full(n, gm), np.asarray(fac, dtype=complex).reshape(6, n), 1.0, 0.0, isa)


def blocks(n, high, inf_at=()):
    """Exponents -1000 except 0 at the `high` nodes; factors 1, inf at `inf_at`."""
    e = np.full(n, -1000.0)
    e[list(high)] = 0.0
    fac = np.ones((6, n), dtype=complex)
    fac[:, list(inf_at)] = np.inf
    return e, fac


BELOW = np.nextafter(-746.0, -np.inf)
# Rows are exact here (sums of ones), so every loop must give the same bits. Infinite
# factors show which blocks were evaluated: inf * exp(-1000) = inf * 0 gives NaN.
SKIP_CASES = [
    ("n = 0", [], np.zeros((6, 0))),
    ("max exactly -746 is evaluated", np.full(64, -746.0), np.full((6, 64), np.inf)),
    ("max below -746 is skipped", np.full(64, BELOW), np.full((6, 64), np.inf)),
    ("all-NaN exponents are skipped", np.full(10, np.nan), np.ones((6, 10))),
    ("a NaN never raises the maximum", np.r_[np.full(5, np.nan), np.full(4, BELOW)], np.full((6, 9), np.inf)),
    ("n = 65: first block skipped", *blocks(65, high=[64], inf_at=range(64))),
    ("n = 65: last node skipped", *blocks(65, high=range(64), inf_at=[64])),
    ("n = 128: cut exactly at 64", *blocks(128, high=[63], inf_at=range(64, 128))),
    ("partial last vector, high node in its last lane", *blocks(71, high=[70], inf_at=range(64))),
    ("n = 3, all in one masked vector", *blocks(3, high=[2])),
]


@needs_vector
@pytest.mark.parametrize("isa", VECTOR_ISAS)
@pytest.mark.parametrize("exponents, fac", [c[1:] for c in SKIP_CASES], ids=[c[0] for c in SKIP_CASES])
def test_vector_loop_skips_exactly_the_scalar_blocks(isa, exponents, fac):
    want = member("scalar", exponents, fac)
    got = member(isa, exponents, fac)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert got[~np.isnan(got)].tobytes() == want[~np.isnan(want)].tobytes()


def exponent_straddles(seed):
    """(gm_re, zp, gp_re) with the member (z, zp) = (1, zp), whose fused exponent
    fma(gm_re, zp, -gp_re) and unfused gm_re*zp - gp_re fall on opposite sides of -746."""
    rng = np.random.default_rng(seed)
    found = {}
    while len(found) < 2:
        gm, zp = rng.uniform(600.0, 900.0), -rng.uniform(1.1, 1.6)
        prod = gm * zp
        gp = (prod + 746.0) + rng.integers(-3, 4) * np.spacing(254.0)
        fused = float(Fraction(gm) * Fraction(zp) - Fraction(gp))  # correctly rounded
        plain = prod - gp
        if (fused < -746.0) != (plain < -746.0):
            found.setdefault("skip" if fused < -746.0 else "evaluate", (gm, zp, gp))
    return found


@pytest.mark.parametrize("isa", ISAS + ["scalar"] if VECTOR_ISAS else ["scalar"])
def test_skip_uses_the_fused_exponent(isa):
    # One block of 9 nodes (a full vector and a masked lane): only where the single-rounding
    # exponent says "evaluate" may the infinite factors show up as NaN.
    for expect, (gm, zp, gp) in exponent_straddles(7).items():
        n = 9
        gp_v = np.full(n, complex(gp, 0.0))
        gm_v = np.full(n, complex(gm, 0.0))
        got = tk.column_member_isa(gp_v, gm_v, np.full((6, n), np.inf, dtype=complex), 1.0, zp, isa)
        if expect == "skip":
            assert got.tobytes() == np.zeros(6, dtype=complex).tobytes()
        else:
            assert np.all(np.isnan(got.real))


# Random scratches with every block tail length that the masks must handle.
SIZES = [1, 5, 8, 13, 63, 64, 65, 100, 129, 300]
HEIGHTS = [(0.0, 0.0), (0.3, -0.2), (2.0, -30.0), (0.0, -12.0)]
# libmvec's exp, sin and cos are within 4 ulp of glibc's scalar ones, and the vector
# sums run in another order: each term moves by a few ulp of its own size, so the error
# is bounded by a small multiple of eps * sum |F||X|. Measured worst: 1.5e-16.
SUM_TOL = 1e-14


@needs_vector
@pytest.mark.parametrize("isa", VECTOR_ISAS)
@pytest.mark.parametrize("n", SIZES)
def test_vector_sums_match_the_scalar_loop(isa, n):
    rng = np.random.default_rng(n)
    gp = rng.uniform(0, 40, n) + 1j * rng.uniform(-40, 40, n)
    gm = rng.uniform(0, 40, n) + 1j * rng.uniform(-40, 40, n)
    fac = rng.normal(size=(6, n)) + 1j * rng.normal(size=(6, n))
    for z, zp in HEIGHTS:
        x = np.abs(np.exp(gm * zp - gp * z))
        scale = np.abs(fac) @ x
        want = tk.column_member_isa(gp, gm, fac, z, zp, "scalar")
        got = tk.column_member_isa(gp, gm, fac, z, zp, isa)
        assert np.all(np.abs(got - want) <= SUM_TOL * scale)


@pytest.mark.parametrize("isa", ISAS)
@pytest.mark.parametrize("n", [7, 64, 150])
def test_members_in_a_group_get_their_own_bits(isa, n):
    # A group shares the factor loads; each member must come out exactly as alone, also
    # when the members skip different blocks (deep members skip the far ones).
    rng = np.random.default_rng(n)
    gp = np.linspace(0.0, 1200.0, n) + 1j * rng.uniform(-40, 40, n)
    gm = np.linspace(0.0, 900.0, n) + 1j * rng.uniform(-40, 40, n)
    fac = rng.normal(size=(6, n)) + 1j * rng.normal(size=(6, n))
    heights = [(0.0, 0.0), (0.3, -0.2), (1.0, -1.0), (0.0, -0.01), (2.0, -30.0), (0.6, -0.05)]
    for g in range(1, tk.KV_MEMBER_GROUP + 1):
        for first in range(0, len(heights) - g + 1):
            z = np.array([h[0] for h in heights[first:first + g]])
            zp = np.array([h[1] for h in heights[first:first + g]])
            rows = tk.column_group_isa(gp, gm, fac, z, zp, isa)
            for j in range(g):
                assert rows[j].tobytes() == tk.column_member_isa(gp, gm, fac, z[j], zp[j], isa).tobytes()


# Columns of the worked example and a lossy ground; members from touching the interface to
# deep ones whose far blocks are skipped.
COLUMN_CASES = [
    ("worked example", 2 + 0.5j, [0.0, 0.3, 1.0, 5.0]),
    ("lossy ground", 2 - 0.5j, [0.1, 2.5]),
]
MEMBERS = [(0.5, -0.5), (0.0, -0.05), (0.02, -0.1), (1.0, -3.0), (0.0, -40.0)]
# Rows agree with the scalar loop to a few ulp of the row's largest modulus (measured
# worst 2e-14 where the rule's terms cancel to a small sum).
ROW_TOL = 1e-12


@needs_vector
@pytest.mark.parametrize("k_m, rhos", [c[1:] for c in COLUMN_CASES], ids=[c[0] for c in COLUMN_CASES])
def test_public_call_uses_the_widest_loop(k_m, rhos):
    rho = np.array(rhos)
    offsets = np.arange(len(rhos) + 1) * len(MEMBERS)
    z = np.array([m[0] for m in MEMBERS] * len(rhos))
    zp = np.array([m[1] for m in MEMBERS] * len(rhos))
    args = (1.0, k_m, rho, offsets, z, zp, 40.0, 3, 0.1, 2, GX, GW)
    public = nia.near_interface_six_columns(*args)
    assert public.tobytes() == tk.six_columns_isa(*args, PICKED).tobytes()
    assert PICKED == VECTOR_ISAS[-1]
    scalar = tk.six_columns_isa(*args, "scalar")
    err = np.max(np.abs(public - scalar), axis=1) / np.max(np.abs(scalar), axis=1)
    assert np.all(err <= ROW_TOL)
