"""The member loop in every variant usable here (scalar; AVX2 and AVX-512 with libmvec
or with the own vector math; NEON with the own math) on hand-built scratches: the
blocks and the skip, bit for bit alike in every variant; sums within a few ulp of each
term; a group's members get their own bits; the own exp, sin and cos against mpmath;
the variant the public call picks, with libmvec present and hidden."""

import os
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import mpmath
import numpy as np
import pytest

import _near_interface_accel as nia
import _nia_testkit as tk

GX, GW = np.polynomial.legendre.leggauss(8)
USABLE, PICKED = tk.member_isas()
LOOPS = USABLE                                   # "scalar" first
VECTOR = [isa for isa in USABLE if isa != "scalar"]
OWN = [isa for isa in USABLE if isa.endswith("_own")]
# Preference of the public call: libmvec's widest, then the own math's widest.
PREFERENCE = ["avx512", "avx2", "avx512_own", "avx2_own", "neon_own", "scalar"]
needs_vector = pytest.mark.skipif(not VECTOR, reason="no vector member loop usable here")
needs_own = pytest.mark.skipif(not OWN, reason="no own vector math usable here")


def member(isa, exponents, fac):
    """Member (z, zp) = (1, 0): node i's real exponent is exactly exponents[i]."""
    n = len(exponents)
    gp = np.array([complex(-e, 0.0) for e in exponents])
    return tk.column_member_isa(gp, np.full(n, 0.5 + 0.5j), np.asarray(fac, dtype=complex).reshape(6, n), 1.0, 0.0,
                                isa)


def blocks(n, high, inf_at=()):
    """Exponents -1000 except 0 at the `high` nodes; factors 1, inf at `inf_at`."""
    e = np.full(n, -1000.0)
    e[list(high)] = 0.0
    fac = np.ones((6, n), dtype=complex)
    fac[:, list(inf_at)] = np.inf
    return e, fac


BELOW = np.nextafter(-746.0, -np.inf)
# Exact rows (sums of ones, or nothing), the same bits in every variant. Infinite factors
# show which blocks were evaluated: an evaluated node whose exponential underflows gives
# inf * 0 = NaN (the plain product), a skipped one gives nothing.
MEMBER_CASES = [
    # (name, exponents, factors, expected row: "zero", "nan" or a number)
    ("n = 0", [], np.zeros((6, 0)), "zero"),
    ("max exactly -746 is evaluated", np.full(64, -746.0), np.full((6, 64), np.inf), "nan"),
    ("max below -746 is skipped", np.full(64, BELOW), np.full((6, 64), np.inf), "zero"),
    ("all-NaN exponents are skipped", np.full(10, np.nan), np.ones((6, 10)), "zero"),
    ("a NaN never raises the maximum", np.r_[np.full(5, np.nan), np.full(4, BELOW)], np.full((6, 9), np.inf), "zero"),
    ("n = 64 is one block", *blocks(64, high=[0], inf_at=[63]), "nan"),
    ("nodes 64..127 are one block", *blocks(130, high=[127], inf_at=[64]), "nan"),
    ("n = 65: first block skipped", *blocks(65, high=[64], inf_at=range(64)), 1.0),
    ("n = 65: last node skipped", *blocks(65, high=range(64), inf_at=[64]), 64.0),
    ("n = 128: block 2 only", *blocks(128, high=[64], inf_at=range(64)), 1.0),
    ("n = 128: cut exactly at 64", *blocks(128, high=[63], inf_at=range(64, 128)), 1.0),
    ("underflow inside an evaluated block", *blocks(64, high=[3], inf_at=[5]), "nan"),
    ("partial last vector, high node in its last lane", *blocks(71, high=[70], inf_at=range(64)), 1.0),
    ("n = 3, all in one masked vector", *blocks(3, high=[2]), 1.0),
]


@pytest.mark.parametrize("isa", LOOPS)
@pytest.mark.parametrize("exponents, fac, expected", [c[1:] for c in MEMBER_CASES], ids=[c[0] for c in MEMBER_CASES])
def test_blocks_and_skip(isa, exponents, fac, expected):
    got = member(isa, exponents, fac)
    if expected == "zero":
        assert got.tobytes() == np.zeros(6, dtype=complex).tobytes()  # +0.0 parts
    elif expected == "nan":
        assert np.all(np.isnan(got.real))
    else:
        assert got.tobytes() == np.full(6, expected, dtype=complex).tobytes()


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


@pytest.mark.parametrize("isa", LOOPS)
def test_skip_uses_the_fused_exponent(isa):
    # One block of 9 nodes (whole vectors and a masked lane): only where the single-rounding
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


def random_rule(n, seed):
    rng = np.random.default_rng(seed)
    gp = rng.uniform(0, 40, n) + 1j * rng.uniform(-40, 40, n)
    gm = rng.uniform(0, 40, n) + 1j * rng.uniform(-40, 40, n)
    fac = rng.normal(size=(6, n)) + 1j * rng.normal(size=(6, n))
    return gp, gm, fac


# Random scratches with every block tail length that the masks must handle.
SIZES = [1, 5, 8, 13, 63, 64, 65, 100, 129, 300]
HEIGHTS = [(0.0, 0.0), (0.3, -0.2), (2.0, -30.0), (0.0, -12.0)]
# Every variant's exp, sin and cos are within 4 ulp of the C library's (libmvec's by its
# documentation, the own math measured at 1 ulp), and the vector sums run in another
# order: each term moves by a few ulp of its own size, so the error is bounded by a small
# multiple of eps * sum |F||X|. Measured worst: 1.6e-16.
SUM_TOL = 1e-14


@pytest.mark.parametrize("isa", LOOPS)
@pytest.mark.parametrize("n", SIZES)
def test_sums_match_numpy_and_the_scalar_loop(isa, n):
    gp, gm, fac = random_rule(n, n)
    for z, zp in HEIGHTS:
        e = gm * zp - gp * z
        x = np.exp(e)
        scale = np.abs(fac) @ np.abs(x)
        got = tk.column_member_isa(gp, gm, fac, z, zp, isa)
        assert np.all(np.abs(got - tk.column_member(gp, gm, fac, z, zp)) <= SUM_TOL * scale)
        # NumPy forms the exponent with two roundings: its X carries |E| * eps more.
        assert np.all(np.abs(got - fac @ x) <= SUM_TOL * (np.abs(fac) @ (np.abs(x) * (1 + np.abs(e)))))


@pytest.mark.parametrize("isa", LOOPS)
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


# ---------------------------------------------------------------------------------------------
# The own exp, sin and cos against mpmath, in ulp of the exact value, over the arguments the
# member loop meets: real exponents from the skip line to 0 (and the whole finite range),
# phases up to 2^28 (beyond, the C library's sin and cos take over), near multiples of pi/2.

def own_args(kind, n=400, seed=5):
    rng = np.random.default_rng(seed)
    if kind == "exp":
        return np.r_[rng.uniform(-746, 710, n), rng.uniform(-1, 1, n), rng.uniform(-745.2, -708.4, n // 4)]
    near = np.arange(1, n // 4 + 1) * np.pi / 2
    return np.r_[rng.uniform(-10, 10, n), rng.uniform(-1e6, 1e6, n), rng.uniform(-2.0**28, 2.0**28, n // 4),
                 np.nextafter(near, np.inf), np.nextafter(near * 1e5, -np.inf), rng.uniform(2.0**28, 1e12, n // 8)]


def ulps(got, exact):
    """|got - exact| in units of the last place of the double nearest exact (subnormal ulp
    below the normal range)."""
    out = []
    for g, e in zip(got, exact):
        d = float(e)
        ulp = np.spacing(abs(d)) if d != 0 else 2.0**-1074
        out.append(float(abs(mpmath.mpf(g) - e) / ulp))
    return np.array(out)


OWN_ULP = 4  # documented bound; measured worst 1 ulp against the C library on 10^7 arguments


@needs_own
@pytest.mark.parametrize("isa", OWN or ["none"])
def test_own_math_within_4_ulp_of_mpmath(isa):
    mpmath.mp.prec = 120
    x = own_args("exp")
    e, _, _ = tk.own_vector_math(x, isa)
    assert np.max(ulps(e, [mpmath.exp(mpmath.mpf(v)) for v in x])) <= OWN_ULP
    q = own_args("trig")
    _, s, c = tk.own_vector_math(q, isa)
    assert np.max(ulps(s, [mpmath.sin(mpmath.mpf(v)) for v in q])) <= OWN_ULP
    assert np.max(ulps(c, [mpmath.cos(mpmath.mpf(v)) for v in q])) <= OWN_ULP


SPECIAL = np.array([0.0, -0.0, 1e-310, -745.2, -745.1, -1000.0, 709.8, 710.0, 1e308, -1e308, np.inf, -np.inf, np.nan,
                    3e8, -3e8, 1e300])


@needs_own
@pytest.mark.parametrize("isa", OWN or ["none"])
def test_own_math_special_values(isa):
    # exp: 0 below the underflow, inf above the overflow, NaN stays NaN; sin and cos: NaN for
    # infinities, the C library's values beyond the reduction's range.
    e, s, c = tk.own_vector_math(SPECIAL, isa)
    with np.errstate(all="ignore"):
        want = np.exp(SPECIAL), np.sin(SPECIAL), np.cos(SPECIAL)
    for got, ref in zip((e, s, c), want):
        fin = np.isfinite(ref)
        assert np.array_equal(got[~fin], ref[~fin], equal_nan=True)
        assert np.all(np.abs(got[fin] - ref[fin]) <= 4 * np.spacing(np.abs(ref[fin])))


# ---------------------------------------------------------------------------------------------
# The public call: the preferred usable variant, with libmvec present and hidden.

# Columns over k_m = 2 + 0.5j and a lossy ground; members from touching the interface to
# deep ones whose far blocks are skipped.
COLUMN_CASES = [
    ("k_m = 2 + 0.5j", 2 + 0.5j, [0.0, 0.3, 1.0, 5.0]),
    ("lossy ground", 2 - 0.5j, [0.1, 2.5]),
]
MEMBERS = [(0.5, -0.5), (0.0, -0.05), (0.02, -0.1), (1.0, -3.0), (0.0, -40.0)]
# Rows agree with the scalar loop to a few ulp of the row's largest modulus (measured
# worst 2e-14 where the rule's terms cancel to a small sum).
ROW_TOL = 1e-12


def column_args(k_m, rhos):
    rho = np.array(rhos)
    offsets = np.arange(len(rhos) + 1) * len(MEMBERS)
    z = np.array([m[0] for m in MEMBERS] * len(rhos))
    zp = np.array([m[1] for m in MEMBERS] * len(rhos))
    return (1.0, k_m, rho, offsets, z, zp, 40.0, 3, 0.1, 2, GX, GW)


def test_public_call_picks_the_preferred_variant():
    assert PICKED == next(isa for isa in PREFERENCE if isa in USABLE)


@pytest.mark.parametrize("isa", LOOPS)
@pytest.mark.parametrize("k_m, rhos", [c[1:] for c in COLUMN_CASES], ids=[c[0] for c in COLUMN_CASES])
def test_columns_rows_in_every_variant(isa, k_m, rhos):
    args = column_args(k_m, rhos)
    got = tk.six_columns_isa(*args, isa)
    if isa == PICKED:
        assert nia.near_interface_six_columns(*args).tobytes() == got.tobytes()
    scalar = tk.six_columns_isa(*args, "scalar")
    err = np.max(np.abs(got - scalar), axis=1) / np.max(np.abs(scalar), axis=1)
    assert np.all(err <= ROW_TOL)


HIDDEN_SCRIPT = r"""
import sys, numpy as np
import _near_interface_accel as nia, _nia_testkit as tk
usable, picked = tk.member_isas()
args = eval(sys.argv[1], {"np": np, "nan": np.nan})
public = nia.near_interface_six_columns(*args)
print(",".join(usable), picked, public.tobytes() == tk.six_columns_isa(*args, picked).tobytes())
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preload shim is for glibc Linux")
def test_hidden_libmvec_picks_the_own_math():
    shim = Path(tk.__file__).parent / "libnia_hide_libmvec.so"
    if not shim.exists():
        pytest.skip("preload shim not built beside the test kit")
    k_m, rhos = COLUMN_CASES[0][1:]
    rho = np.array(rhos)
    args = f"(1.0, {k_m!r}, np.array({list(rho)}), np.array({list(np.arange(len(rhos) + 1) * len(MEMBERS))}), " \
           f"np.array({[m[0] for m in MEMBERS] * len(rhos)}), np.array({[m[1] for m in MEMBERS] * len(rhos)}), " \
           "40.0, 3, 0.1, 2, *np.polynomial.legendre.leggauss(8))"
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD", ""), str(shim)) if p)  # keep an existing preload
    out = subprocess.run([sys.executable, "-c", HIDDEN_SCRIPT, args], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    usable, picked, same = out[0].split(","), out[1], out[2]
    assert "avx2" not in usable and "avx512" not in usable
    assert picked == next(isa for isa in PREFERENCE[2:] if isa in USABLE)
    assert same == "True"
