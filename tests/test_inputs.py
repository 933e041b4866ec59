"""What the front door takes as input: every argument that is not a number of its kind is
refused by name before any work, the checks and the module see private copies of the
caller's arrays, no NumPy warning reaches the caller, and wavenumbers past what doubles
hold unit-free are refused with their limit."""

import re
import warnings
from fractions import Fraction

import numpy as np
import pytest

import near_interface as ni
from near_interface import _checks, _domain, _grid
from near_interface._errors import worst_row_error

K_P, K_M = 1.0, 3 - 0.2j
PAIRS = dict(rho=[0.5, 1.0, 2.0], z=[0.1, 0.0, 0.3], zp=[-0.1, -0.2, 0.0])
OBS = np.array([[0.0, 0.0, 0.5], [0.0, 0.0, 1.0]])
SRC = np.array([[1.0, 0.0, -0.2], [2.0, 0.5, -0.4]])


def pairs_call(**change):
    call = {"k_p": K_P, "k_m": K_M, **PAIRS, **change}
    return lambda: ni.six_integrals(call.pop("k_p"), call.pop("k_m"), call.pop("rho"), call.pop("z"),
                                    call.pop("zp"), **call)


def grid_call(**change):
    call = {"k_p": K_P, "k_m": K_M, "obs": OBS, "src": SRC, **change}
    return lambda: ni.six_integrals_grid(call.pop("k_p"), call.pop("k_m"), call.pop("obs"), call.pop("src"), **call)


def ground_call(*args, **kwargs):
    return lambda: ni.ground_wavenumbers(*args, **kwargs)


DAYS = np.array(["2020-01-01", "2020-01-02", "2020-01-03"], dtype="datetime64[D]")
MASKED = np.ma.masked_array([0.5, -5.0, 2.0], mask=[False, True, False])
# (case, the call, exception, message pattern: the argument by name, and what is wrong)
BAD_INPUTS = [
    ("datetime", pairs_call(rho=DAYS), TypeError, r"^rho must hold real numbers, got an array of dtype datetime64"),
    ("timedelta", pairs_call(z=np.array([1, 0, 3], dtype="timedelta64[s]")), TypeError,
     r"^z must hold real numbers, got an array of dtype timedelta64"),
    ("str array", pairs_call(zp=np.array(["-0.1", "-0.2", "0"])), TypeError,
     r"^zp must hold real numbers, got an array of dtype <U\d+ \(str\)"),
    ("bytes array", pairs_call(zp=np.array([b"-1"] * 3)), TypeError, r"^zp must hold real numbers, got .* \(bytes\)"),
    ("str list", pairs_call(rho=["0.5", "1", "2"]), TypeError, r"^rho must hold real numbers, got an array of dtype <U"),
    ("structured", pairs_call(rho=np.zeros(3, dtype=[("x", "f8")])), TypeError,
     r"^rho must hold real numbers, got .* \(structured \(void\)\)"),
    ("bool array", pairs_call(z=np.array([True, False, True])), TypeError,
     r"^z must hold real numbers, got an array of dtype bool"),
    ("object str", pairs_call(rho=np.array([0.5, "1", 2.0], dtype=object)), TypeError,
     r"^rho\[1\] = '1' is not a real number"),
    ("object bool", pairs_call(z=np.array([0.1, True, 0.3], dtype=object)), TypeError,
     r"^z\[1\] = True is not a real number"),
    ("masked", pairs_call(rho=MASKED), TypeError, r"^rho is a masked array.*: fill or compress first"),
    ("k_p bool", pairs_call(k_p=True), TypeError, r"^k_p must be a real number, got the bool True"),
    ("k_p np.bool", pairs_call(k_p=np.bool_(True)), TypeError, r"^k_p must be a real number, got the bool"),
    ("k_p str", pairs_call(k_p="1.0"), TypeError, r"^k_p must be a real number, got the string '1\.0'"),
    ("k_p datetime", pairs_call(k_p=np.datetime64("2020-01-01")), TypeError,
     r"^k_p must be a real number, got a datetime64 value"),
    ("k_m str", pairs_call(k_m="3-1j"), TypeError, r"^k_m must be a complex number, got the string '3-1j'"),
    ("k_m bool", pairs_call(k_m=True), TypeError, r"^k_m must be a complex number, got the bool True"),
    ("tol str", pairs_call(tol="1e-8"), TypeError, r"^tol must be a real number, got the string '1e-8'"),
    ("tol bool", pairs_call(tol=True), TypeError, r"^tol must be a real number, got the bool True"),
    ("tol timedelta", pairs_call(tol=np.timedelta64(1, "s")), TypeError, r"^tol must be a real number, got a timedelta"),
    ("grid str", grid_call(obs=OBS.astype(str)), TypeError, r"^obs must hold real numbers, got an array of dtype <U"),
    ("grid bool", grid_call(src=SRC != 0), TypeError, r"^src must hold real numbers, got an array of dtype bool"),
    ("grid masked", grid_call(src=np.ma.masked_array(SRC, mask=SRC > 1)), TypeError,
     r"^src is a masked array.*: fill or compress first"),
    ("grid k_m str", grid_call(k_m="3-1j"), TypeError, r"^k_m must be a complex number, got the string"),
    ("grid far", grid_call(src=[[6000.0, 0.0, -1.0]]), ValueError,
     r"^rho \(from obs\[0\] to src\[0\]\) = 6000\.0 is outside the domain"),
    ("grid deep", grid_call(src=[[1.0, 0.0, -0.5], [1.0, 0.0, -2000.0]]), ValueError,
     r"^zp \(the height of src\[1\]\) = -2000\.0 is outside the domain"),
    ("grid high obs below", grid_call(obs=-OBS, src=[[1.0, 0.0, 0.5], [1.0, 0.0, 2000.0]]), ValueError,
     r"^z \(the height of src\[1\]\) = 2000\.0 is outside the domain"),
    ("grid close", grid_call(obs=[[0.0, 0.0, 0.0]], src=[[1e-12, 0.0, -0.0]]), ValueError,
     r"^pair obs\[0\] and src\[0\] \(rho = 1e-12, z = 0\.0, zp = -0\.0\) is outside the domain"),
    # products past the float range are infinite and refused as such, without a warning
    ("huge rho", pairs_call(rho=[1.7976931348623157e308, 1e-12, 1.0]), ValueError,
     r"^rho\[0\] = 1\.79\d*e\+308 is outside the domain: k_max\*rho = inf"),
    ("huge z", pairs_call(z=[0.1, 1e308, 0.3], k_p=3.0, k_m=3.5), ValueError, r"^z\[1\] = 1e\+308 is outside the domain"),
    ("huge span", grid_call(obs=[[1.7e308, 0.0, 1.0]], src=[[-1.7e308, 1.7e308, -1.0]]), ValueError,
     r"^rho \(from obs\[0\] to src\[0\]\) = inf is outside the domain"),
    ("freq array bad", ground_call(13, 5e-3, np.array([1e6, -2e6])), ValueError,
     r"^freq_hz\[1\] = -2000000\.0 must be a finite number > 0"),
    ("freq array nan", ground_call(13, 5e-3, [1e6, np.nan]), ValueError, r"^freq_hz\[1\] = nan must be"),
    ("freq array str", ground_call(13, 5e-3, np.array(["1e6"])), TypeError, r"^freq_hz must hold real numbers"),
    ("freq str", ground_call(13, 5e-3, "1e6"), TypeError, r"^freq_hz must be a real number, got the string"),
    ("eps_r bool", ground_call(True, 5e-3, 1e6), TypeError, r"^eps_r must be a real number, got the bool"),
    ("sigma str", ground_call(13, "5e-3", 1e6), TypeError, r"^sigma must be a real number, got the string"),
    ("tan_delta bool", ground_call(13, freq_hz=1e6, tan_delta=True), TypeError,
     r"^tan_delta must be a real number, got the bool"),
]


@pytest.mark.parametrize("call, exc, match", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_bad_inputs_are_refused_by_name(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_good_numbers_of_any_numeric_kind_are_taken():
    want = pairs_call()()
    same = [pairs_call(rho=np.array([0.5, 1.0, 2.0], dtype=np.float32)),
            pairs_call(rho=np.array([Fraction(1, 2), 1, np.float32(2.0)], dtype=object), k_p=1,
                       tol=np.float64(1e-8)),
            pairs_call(k_p=np.int64(1), k_m=np.complex128(3 - 0.2j)),
            pairs_call(rho=np.ma.masked_array([0.5, 1.0, 2.0]).filled())]
    for call in same:
        np.testing.assert_array_equal(call(), want)


@pytest.mark.parametrize("where", ["pairs", "grid"])
def test_a_change_to_the_callers_arrays_during_a_call_does_not_reach_the_module(monkeypatch, where):
    """Another thread writing to the caller's arrays while the call runs (here: once they are
    read, before they are checked) changes nothing: the checks and the module work on copies."""
    rho, z, zp = (np.array(PAIRS[k]) for k in ("rho", "z", "zp"))
    obs, src = OBS.copy(), SRC.copy()
    want = ni.six_integrals(K_P, K_M, rho, z, zp) if where == "pairs" else ni.six_integrals_grid(K_P, K_M, obs, src)
    module, name = (_checks, "check_pairs_fit") if where == "pairs" else (_grid, "check_pairs_fit")
    original = getattr(module, name)

    def meddle(*args, **kwargs):
        rho[:] = 1e6  # outside the domain
        z[:] = np.nan
        obs[:, 2] = -1.0  # the wrong side
        src[:] = np.nan
        return original(*args, **kwargs)

    monkeypatch.setattr(module, name, meddle)
    got = ni.six_integrals(K_P, K_M, rho, z, zp) if where == "pairs" else ni.six_integrals_grid(K_P, K_M, obs, src)
    np.testing.assert_array_equal(got, want)


# Subnormal heights and separations: 60/dz_min overflows, and no warning may leak.
SUBNORMAL = [
    ("z", dict(rho=[1.0, 2.0], z=[5e-324, 0.0], zp=[-0.5, -5e-324])),
    ("z and zp", dict(rho=[1.0, 1.0], z=[5e-324, 0.0], zp=[-5e-324, -5e-324])),
    ("rho", dict(rho=[5e-324, 1.0], z=[0.5, 1e-300], zp=[-0.5, -1e-300])),
]


@pytest.mark.parametrize("pairs", [c[1] for c in SUBNORMAL], ids=[c[0] for c in SUBNORMAL])
def test_subnormal_inputs_warn_of_nothing_and_match_their_zero_limit(pairs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = ni.six_integrals(K_P, K_M, pairs["rho"], pairs["z"], pairs["zp"])
        flushed = {k: np.where(np.abs(v) < 1e-290, 0.0, v) for k, v in pairs.items()}
        want = ni.six_integrals(K_P, K_M, flushed["rho"], flushed["z"], flushed["zp"])
        obs = np.column_stack([np.zeros(2), np.zeros(2), pairs["z"]])
        src = np.column_stack([pairs["rho"], np.zeros(2), pairs["zp"]])
        grid = ni.six_integrals_grid(K_P, K_M, obs, src)
    assert worst_row_error(got, want, K_P) < 1e-7
    assert worst_row_error(grid[[0, 1], [0, 1]], want, K_P) < 1e-7


# The same pairs in units where k_p = 1, at wavenumbers scaled by `scale`.
SCALED_PAIRS = (np.array([0.0, 0.5, 2.0, 30.0]), np.array([0.3, 1e-3, 0.0, 0.1]), np.array([-0.2, -1e-3, -1e-9, -0.1]))


@pytest.mark.parametrize("k_p, k_m, name", [(1e13, 2e13 - 1e12j, r"\|k_m\|"), (3e15, 3e15 + 0j, "k_p"),
                                             (1e17, 5e17 - 1j, r"\|k_m\|"), (1e18, 2e18 - 2e17j, r"\|k_m\|"),
                                             (1e-101, 2e-101 - 1e-102j, "k_p"), (1e-105, 1e-105 + 0j, "k_p")])
def test_wavenumbers_past_what_doubles_hold_are_refused_by_limit_at_every_tol(k_p, k_m, name):
    rho, z, zp = (a / k_p for a in SCALED_PAIRS)
    limit = re.escape(f"above {_domain.K_MAX_MAX:g}" if k_p > 1 else f"below {_domain.K_P_MIN:g}")
    messages = set()
    for tol in (1e-2, 1e-6, 1e-10, 1e-13):
        with pytest.raises(ValueError, match=rf"^{name} = .* is {limit} rad per unit length") as e:
            ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol)
        messages.add(str(e.value))
    assert len(messages) == 1  # the same refusal whatever the tol
    with pytest.raises(ValueError, match=rf"^{name} = .* is {limit}"):
        ni.six_integrals_grid(k_p, k_m, [[0, 0, z[0]]], [[rho[1], 0, zp[1]]])


@pytest.mark.parametrize("k_p, ratio", [(_domain.K_MAX_MAX / 4, 3.0), (_domain.K_MAX_MAX / 1.0001, 1.0),
                                        (_domain.K_P_MIN, 3.0), (_domain.K_P_MIN, 3000.0)])
def test_wavenumbers_at_the_limits_give_the_rows_of_unit_wavenumbers(k_p, ratio):
    """The integrals scale with the length unit: at k_p the rows, in units where k_p = 1, are
    those of k_p = 1 on the same pairs in that unit."""
    k_m = ratio * (1 - 0.1j) / abs(1 - 0.1j)
    rho, z, zp = SCALED_PAIRS
    rho = rho / ratio  # k_max*rho within the domain
    for tol in (1e-4, 1e-10):
        want = ni.six_integrals(1.0, k_m, rho, z, zp, tol=tol)
        got = ni.six_integrals(k_p, k_p * k_m, rho / k_p, z / k_p, zp / k_p, tol=tol)
        assert worst_row_error(got, want * ni._errors.unit_scale(k_p) ** -1, k_p) < max(tol, 1e-11)
