"""near_interface_six_columns: agreement with the batch path, argument checks, rules that could
not finish or fit, scheduling (the physics both entry points share is in test_six_paths.py)."""

import numpy as np
import pytest

import _near_interface_accel as nia
from references import row_relative_error

GX, GW = np.polynomial.legendre.leggauss(8)
BASE = dict(k_p=1.0, k_m=2 + 0.5j, rho=[0.3, 1.0], offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp=[-0.5, -0.2, 0.0],
            lam_mult=40.0, p=2, detour=0.1, n_threads=1, gx=GX, gw=GW)
ARG_ORDER = list(BASE)


def six_columns(**overrides):
    args = {**BASE, **overrides}
    return nia.near_interface_six_columns(*(args[name] for name in ARG_ORDER))


def concat(columns):
    """[(rho, [(z, zp), ...]), ...] -> dict(rho, offsets, z, zp) of concatenated columns."""
    rho = [float(r) for r, _ in columns]
    offsets = np.cumsum([0] + [len(m) for _, m in columns])
    z = [h[0] for _, m in columns for h in m]
    zp = [h[1] for _, m in columns for h in m]
    return dict(rho=np.array(rho), offsets=offsets, z=np.array(z, dtype=float), zp=np.array(zp, dtype=float))


# ---------------------------------------------------------------------------------------------
# The two paths on the same triples: columns on the fixed rule at p = 4, batch adaptive at
# rtol 1e-11. Measured worst row difference 1.1e-12 (both k_m, rho = 5, z - zp = 0.05).

AGREEMENT_KM = [2 + 0.5j, 2 - 0.5j]
AGREEMENT_RHO = [0.0, 0.1, 0.3, 1.0, 2.5, 5.0]
AGREEMENT_HEIGHTS = [(0.5, -0.5), (0.0, -0.2), (1.3, 0.0), (0.1, -2.0), (0.0, -6.0), (0.02, -0.03)]
AGREEMENT_TOL = 1e-9


@pytest.mark.skipif(not hasattr(nia, "near_interface_six_batch"), reason="batch path not built")
@pytest.mark.parametrize("k_m", AGREEMENT_KM)
def test_columns_agree_with_batch(k_m):
    args = concat([(rho, AGREEMENT_HEIGHTS) for rho in AGREEMENT_RHO])
    got = six_columns(k_m=k_m, p=4, n_threads=0, **args)
    rho = np.repeat(args["rho"], np.diff(args["offsets"]))
    want = nia.near_interface_six_batch(1.0, k_m, rho, args["z"], args["zp"], 1e-11, 40.0, 30, 0.1, GX, GW)
    err = row_relative_error(got, want)
    worst = int(np.argmax(err))
    assert err[worst] <= AGREEMENT_TOL, f"(rho, z, zp) = {(rho[worst], args['z'][worst], args['zp'][worst])}"


# ---------------------------------------------------------------------------------------------
# Argument checks: the first failing check wins, in the order dimensions, offsets, lengths,
# Gauss rule, p, members (columns and members in order; z, zp, then R), then the settings and
# columns whose rules could not finish.

LAM_MSG = "lam_mult must be finite and > 1"
K_MSG = "k_p and k_m must be finite"
KMAX_MSG = "need max(|k_m|, k_p) > 0"
KP_MSG = "k_p must be > 0 and not subnormal"
KM_MSG = "k_m must have Re k_m >= 0"
INT_MSG = "offsets must be integers"
REJECTED = [
    ("rho 2-D", dict(rho=[[0.3, 1.0]]), "rho, offsets, z and zp must be 1-D"),
    ("offsets 2-D", dict(offsets=[[0, 2, 3]]), "rho, offsets, z and zp must be 1-D"),
    ("z 2-D", dict(z=[[0.5, 0.0, 1.0]]), "rho, offsets, z and zp must be 1-D"),
    ("zp 2-D", dict(zp=[[-0.5, -0.2, 0.0]]), "rho, offsets, z and zp must be 1-D"),
    ("offsets 1.7", dict(offsets=[0, 1.7, 3]), INT_MSG),
    ("offsets float array", dict(offsets=np.array([0.0, 2.5, 3.0])), INT_MSG),
    ("offsets NaN", dict(offsets=[0, np.nan, 3]), INT_MSG),
    ("offsets inf", dict(offsets=[0, 2, np.inf]), INT_MSG),
    ("1-D before integers", dict(offsets=[[0, 1.5, 3]]), "rho, offsets, z and zp must be 1-D"),
    ("integers before length", dict(offsets=[0, 1.5]), INT_MSG),
    ("offsets length", dict(offsets=[0, 3]), "offsets must have len(rho) + 1 entries"),
    ("zp length", dict(zp=[-0.5, -0.2]), "z and zp must have the same length"),
    ("offsets start", dict(offsets=[1, 2, 3]), "offsets must span 0 .. len(z)"),
    ("offsets end", dict(offsets=[0, 2, 2]), "offsets must span 0 .. len(z)"),
    ("offsets dip and recover", dict(rho=[0.3, 1.0, 2.0], offsets=[0, 3, 1, 3]), "offsets must be non-decreasing"),
    ("gx 2-D", dict(gx=GX[None, :]), "bad Gauss rule"),
    ("gx gw lengths", dict(gw=GW[:4]), "bad Gauss rule"),
    ("empty rule", dict(gx=[], gw=[]), "bad Gauss rule"),
    ("node just past 1", dict(gx=np.r_[GX[:-1], 1.0 + 2.0**-52]), "bad Gauss rule"),
    ("NaN node", dict(gx=np.r_[np.nan, GX[1:]]), "bad Gauss rule"),
    ("zero weights", dict(gw=0 * GW), "bad Gauss rule"),
    ("doubled weights", dict(gw=2 * GW), "bad Gauss rule"),
    ("inf weight", dict(gw=np.r_[GW[:-1], np.inf]), "bad Gauss rule"),
    ("p = -1", dict(p=-1), "column p out of range"),
    ("p = 21", dict(p=21), "column p out of range"),
    ("z < 0", dict(z=[0.5, -1.0, 1.0]), "need z >= 0 >= zp"),
    ("z NaN", dict(z=[np.nan, 0.0, 1.0]), "need z >= 0 >= zp"),
    ("zp > 0", dict(zp=[-0.5, -0.2, 0.1]), "need z >= 0 >= zp"),
    ("zp NaN", dict(zp=[-0.5, np.nan, 0.0]), "need z >= 0 >= zp"),
    ("rho < 0", dict(rho=[0.3, -1.0]), "need R > 0"),
    ("R = 0", dict(rho=[0.0, 1.0], z=[0.0, 0.0, 1.0], zp=[-0.0, -0.2, 0.0]), "need R > 0"),
    # two failing checks: the earlier one speaks
    ("1-D before lengths", dict(rho=[[0.3, 1.0]], zp=[-0.5]), "rho, offsets, z and zp must be 1-D"),
    ("offsets length before z/zp length", dict(offsets=[0, 3], zp=[-0.5]), "offsets must have len(rho) + 1 entries"),
    ("span before order", dict(rho=[0.3, 1.0, 2.0], offsets=[0, 3, 1, 2]), "offsets must span 0 .. len(z)"),
    ("order before Gauss", dict(rho=[0.3, 1.0, 2.0], offsets=[0, 3, 1, 3], gx=[]), "offsets must be non-decreasing"),
    ("Gauss before p", dict(gx=[], p=21), "bad Gauss rule"),
    ("p before members", dict(p=21, z=[-1.0, 0.0, 1.0]), "column p out of range"),
    ("z before rho in a member", dict(rho=[-1.0, 1.0], z=[-1.0, 0.0, 1.0]), "need z >= 0 >= zp"),
    ("columns in order", dict(rho=[-1.0, 1.0], z=[0.5, 0.0, -1.0]), "need R > 0"),
    ("members before settings", dict(z=[-1.0, 0.0, 1.0], lam_mult=np.nan, k_p=np.inf), "need z >= 0 >= zp"),
    # rules that would never finish
    ("lam_mult 1", dict(lam_mult=1.0), LAM_MSG),
    ("lam_mult 0.9", dict(lam_mult=0.9), LAM_MSG),
    ("lam_mult 0", dict(lam_mult=0.0), LAM_MSG),
    ("lam_mult < 0", dict(lam_mult=-40.0), LAM_MSG),
    ("lam_mult inf", dict(lam_mult=np.inf), LAM_MSG),
    ("lam_mult NaN", dict(lam_mult=np.nan), LAM_MSG),
    ("k_p NaN", dict(k_p=np.nan), K_MSG),
    ("k_p inf", dict(k_p=np.inf), K_MSG),
    ("k_m NaN", dict(k_m=complex(np.nan, 0.5)), K_MSG),
    ("k_m imag inf", dict(k_m=complex(2.0, -np.inf)), K_MSG),
    ("zero wavenumbers", dict(k_p=0.0, k_m=0j), KMAX_MSG),
    ("negative k_p, zero k_m", dict(k_p=-1.0, k_m=0j), KMAX_MSG),
    ("negative k_p", dict(k_p=-1.0), KP_MSG),
    ("k_p 0", dict(k_p=0.0), KP_MSG),
    ("subnormal k_p", dict(k_p=1e-310), KP_MSG),
    ("Re k_m < 0", dict(k_m=-2 + 0.5j), KM_MSG),
    ("lam_mult before wavenumbers", dict(lam_mult=0.0, k_p=np.nan), LAM_MSG),
    ("L overflows", dict(lam_mult=1e308, k_m=10 + 0j), "lam_mult * max(|k_m|, k_p) must be finite"),
    ("rho inf", dict(rho=[0.3, np.inf]), "column 1: rho must be finite"),
    ("rho NaN", dict(rho=[0.3, np.nan]), "column 1: rho must be finite"),
    ("k_p 1e300", dict(k_p=1e300), "column 0: lam_mult * max(|k_m|, k_p) = 4.0000000000000002e+301 is too large "
     "for the column rule at rho = 0.29999999999999999 (a 2*pi/rho step no longer moves a breakpoint)"),
    ("|k_m| 1e30", dict(k_m=1e30 + 0j), "column 0: lam_mult * max(|k_m|, k_p) = 3.9999999999999999e+31 is too "
     "large for the column rule at rho = 0.29999999999999999 (a 2*pi/rho step no longer moves a breakpoint)"),
    ("rho huge", dict(rho=[0.3, 1e300]), "column 1: rho = 1.0000000000000001e+300 is too large for the column "
     "rule (a 2*pi/rho step no longer moves a breakpoint)"),
]


@pytest.mark.parametrize("overrides, message", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected_arguments(overrides, message):
    with pytest.raises(ValueError) as info:
        six_columns(**overrides)
    assert str(info.value) == message


NO_MEMBERS = concat([(np.nan, []), (-1.0, [])])
ACCEPTED = [
    ("no columns", dict(rho=[], offsets=[0], z=[], zp=[]), (0, 6)),
    ("only empty columns, any rho and settings", dict(**NO_MEMBERS, k_p=np.nan, lam_mult=0.0, p=20), (0, 6)),
    ("empty column with rho -1 and inf", concat([(-1.0, []), (0.3, [(0.5, -0.5)]), (np.inf, [])]), (1, 6)),
    ("p = 0", dict(p=0), (3, 6)),
    ("z = -0.0 and zp = +0.0 at rho > 0", concat([(0.3, [(-0.0, 0.0)])]), (1, 6)),
    ("lam_mult below 1.1, real segment backwards", dict(lam_mult=1.05, **concat([(0.3, [(0.0, 0.0)])])), (1, 6)),
    ("integral float offsets", dict(offsets=[0.0, 2.0, 3.0]), (3, 6)),
    ("int32 offsets, one column", dict(rho=[0.3], offsets=np.array([0, 3], np.int32), z=[0.5, 0.0, 1.0]), (3, 6)),
    ("k_m = 0", dict(k_m=0j), (3, 6)),
    ("int32 and list input", dict(rho=np.array([1, 2], np.int32), offsets=[0, 1, 2], z=[1, 0], zp=[0, -1]), (2, 6)),
]


@pytest.mark.parametrize("overrides, shape", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_arguments(overrides, shape):
    got = six_columns(**overrides)
    assert got.shape == shape and got.dtype == np.complex128 and got.flags.c_contiguous and got.flags.owndata
    assert np.all(np.isfinite(got))


@pytest.mark.parametrize("offsets", [[0.0, 2.0, 3.0], np.array([0, 2, 3], np.uint8), (0, 2, 3)],
                         ids=["floats", "uint8", "tuple"])
def test_integral_offsets_of_any_type_give_the_same_rows(offsets):
    assert six_columns(offsets=offsets).tobytes() == six_columns().tobytes()


def test_empty_columns_add_nothing():
    members = [(0.5, -0.5), (0.0, -2.0)]
    plain = six_columns(**concat([(0.3, members), (2.0, members[:1])]))
    padded = six_columns(**concat([(-5.0, []), (0.3, members), (np.nan, []), (np.inf, []), (2.0, members[:1]),
                                   (-1.0, [])]))
    assert padded.tobytes() == plain.tobytes()


# ---------------------------------------------------------------------------------------------
# Rules too large for memory are refused before any work, naming the column and its count,
# and the process carries on.

TOO_LARGE = [
    # 2*pi/rho steps over [0, L = 60]: ~9.5e9 intervals of 8 * 2^2 nodes
    ("rho = 1e9", dict(rho=[0.3, 1e9]), "column 1 needs about 3.06e+11 quadrature nodes"),
    # at least 16 intervals of 8 * 2^20 nodes
    ("p = 20", dict(p=20), "column 0 needs "),
]


@pytest.mark.parametrize("overrides, start", [c[1:] for c in TOO_LARGE], ids=[c[0] for c in TOO_LARGE])
def test_rule_too_large_raises_memory_error(overrides, start):
    with pytest.raises(MemoryError) as info:
        six_columns(**overrides)
    assert str(info.value).startswith(start) and "column scratch budget" in str(info.value)
    assert np.all(np.isfinite(six_columns()))


# ---------------------------------------------------------------------------------------------
# Scheduling: n_threads 1, 2, 0 and -1 give bitwise the same array, whether the columns are
# all small (each one work item), one big column (members shared out), or a mix.

RNG = np.random.default_rng(7)


def _heights(n):
    return list(zip(RNG.uniform(0.0, 1.5, n), -RNG.uniform(0.0, 1.5, n)))


LAYOUTS = [
    ("only small", concat([(rho, _heights(3)) for rho in np.linspace(0.0, 4.0, 12)])),
    ("one big", concat([(0.7, _heights(150))])),
    ("mixed", concat([(0.2, _heights(2)), (0.0, _heights(90)), (1.5, []), (3.0, _heights(5)), (0.9, _heights(70))])),
]


@pytest.mark.parametrize("layout", [c[1] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_thread_count_does_not_change_a_bit(layout):
    results = [six_columns(n_threads=t, **layout) for t in (1, 2, 0, -1)]
    assert all(r.tobytes() == results[0].tobytes() for r in results[1:])
    assert np.all(np.isfinite(results[0]))


# ---------------------------------------------------------------------------------------------
# near_interface_six_columns_fast: the same call with the fast Hankel value on the rays and the
# own vector math in the member loop. Rows within a few ulp of the row's size of six_columns
# (measured 3.6e-15 over 400 one-member columns, rho 0.01 .. 60).

FAST_GROUNDS = [2 + 0.5j, np.sqrt(15 * (1 - 0.6j)), np.sqrt(81 * (1 - 158j))]


@pytest.mark.parametrize("k_m", FAST_GROUNDS, ids=["2+0.5j", "average", "sea water"])
def test_fast_entry_against_six_columns(k_m):
    rng = np.random.default_rng(11)
    cols = [(r, [(float(rng.uniform(0, 1)), -float(rng.uniform(0, 1))) for _ in range(int(rng.integers(1, 9)))])
            for r in [0.0, 1e-4, 0.05, 0.7, 3.0, 20.0, 150.0]]
    cols.append((2.0, [(0.0, 0.0), (0.3, -0.1)]))  # a member on the interface
    args = {**BASE, **concat(cols), "k_m": k_m, "lam_mult": 1.5, "detour": 3.0}
    want = six_columns(**args)
    got = nia.near_interface_six_columns_fast(*(args[name] for name in ARG_ORDER))
    assert row_relative_error(got, want).max() <= 1e-13
    for threads in (2, 0):
        again = nia.near_interface_six_columns_fast(*(({**args, "n_threads": threads})[name] for name in ARG_ORDER))
        assert again.tobytes() == got.tobytes()


def test_fast_entry_checks_like_six_columns():
    for bad in (dict(p=21), dict(offsets=[0, 1, 1]), dict(z=[0.5, -1.0, 1.0])):
        args = {**BASE, **bad}
        with pytest.raises(ValueError) as want:
            six_columns(**bad)
        with pytest.raises(ValueError, match="^" + str(want.value).replace("(", r"\(").replace(")", r"\)")
                           .replace("+", r"\+").replace(".", r"\.") + "$"):
            nia.near_interface_six_columns_fast(*(args[name] for name in ARG_ORDER))
