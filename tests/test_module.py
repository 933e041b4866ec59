"""The module surface: docstring, capability flags, repeated import, interpreter check, and how both
entry points are called (signatures, keywords, the interpreter lock)."""

import importlib
import os
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import _near_interface_accel
from references import python_thread_runs_during

DOC = (
    "kavrel#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks without it."
)


def test_docstring():
    assert _near_interface_accel.__doc__ == DOC


@pytest.mark.parametrize("flag", ["near_interface_680", "near_interface_columns_899"])
def test_flags_are_the_bool_true(flag):
    assert getattr(_near_interface_accel, flag) is True


def test_second_import_returns_the_same_module_untouched():
    m = _near_interface_accel
    marker = object()
    m.near_interface_680 = marker  # a second exec would set it back to True
    try:
        del sys.modules["_near_interface_accel"]
        again = importlib.import_module("_near_interface_accel")
        assert again is m
        assert again.near_interface_680 is marker
        assert sys.modules["_near_interface_accel"] is m
    finally:
        m.near_interface_680 = True
        sys.modules["_near_interface_accel"] = m


# The interpreter check reads Py_GetVersion(). A preloaded library that defines it
# interposes it for the extension (the interpreter binary links libpython
# dynamically); the child process first confirms through ctypes that the fake is the
# one the dynamic linker hands out, and reports 77 otherwise.
SHIM = r"""
#include <stdlib.h>
const char *Py_GetVersion(void) {
    const char *v = getenv("NIA_FAKE_PY_VERSION");
    return v ? v : "";
}
"""
CHILD = r"""
import ctypes, os, sys
get = ctypes.pythonapi.Py_GetVersion
get.restype = ctypes.c_char_p
if get().decode() != os.environ["NIA_FAKE_PY_VERSION"]:
    sys.exit(77)
try:
    import _near_interface_accel
except ImportError as e:
    print(e, end="")
    sys.exit(1)
sys.exit(0)
"""
MESSAGE = "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is incompatible: {}."
# (version string the module sees, accepted): the first four characters must be "3.11"
# and the fifth must not be a digit
VERSIONS = [
    ("3.11.9 (main, Jan 1 2030, 00:00:00) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.12.1 (main, Jan 1 2030, 00:00:00) [GCC 12.2.0]", False),
    ("3.110.0 (main)", False),
    ("3.1", False),
    ("2.11.0", False),
]


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    cc = (sysconfig.get_config_var("CC") or "cc").split()[0]
    if shutil.which(cc) is None:
        pytest.skip("no C compiler to build the Py_GetVersion stand-in")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c")], check=True)
    return folder / "shim.so"


@pytest.mark.parametrize("version, accepted", VERSIONS)
def test_interpreter_version_check(version_shim, version, accepted):
    module_dir = os.path.dirname(_near_interface_accel.__file__)
    # keep what is already preloaded (the sanitizer runtime under tools/sanitize.sh)
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(version_shim)]))
    env = dict(os.environ, LD_PRELOAD=preload, NIA_FAKE_PY_VERSION=version, PYTHONPATH=module_dir)
    child = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True)
    if child.returncode == 77:
        pytest.skip("Py_GetVersion cannot be interposed for this interpreter")
    if accepted:
        assert child.returncode == 0, child.stdout + child.stderr
    else:
        assert child.returncode == 1, child.stderr
        assert child.stdout == MESSAGE.format(version)


# pybind11 renders each signature ahead of the docstring; these are the annotations of the
# pinned pybind11 release for double, complex, int and float64/int64 arrays.
F = "typing.SupportsFloat | typing.SupportsIndex"
C = "complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex"
I = "typing.SupportsInt | typing.SupportsIndex"
A64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
I64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
RESULT = "numpy.typing.NDArray[numpy.complex128]"
# the rule's shape, optional on the fast columns entry and the product entry
SHAPE = [("ray_decay", F + " = 60.0"), ("ray_step", F + " = 0.25"), ("branch_seeds", "bool = True")]
RENDERED = [
    ("near_interface_six_batch",
     [("k_p", F), ("k_m", C), ("rho", A64), ("z", A64), ("zp", A64), ("rtol", F), ("lam_mult", F),
      ("depth", I), ("detour", F), ("gx", A64), ("gw", A64)],
     "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived (k_medium keeps "
     "the branch choice); the U1 memo layer in Python hands this UNIQUE triples only."),
    ("near_interface_six_columns",
     [("k_p", F), ("k_m", C), ("rho", A64), ("offsets", I64), ("z", A64), ("zp", A64), ("lam_mult", F),
      ("p", I), ("detour", F), ("n_threads", I), ("gx", A64), ("gw", A64)],
     "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members offsets[c]..offsets[c+1], "
     "all at rho[c]; the answer keeps the members' order. Parallel over columns, and over the MEMBERS of any "
     "column too big to be a unit, so a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes "
     "OpenMP's own count and is never raised above it. No rtol: the fixed rule's resolution is `p` and its "
     "extents the e^{-60} dead range."),
    ("near_interface_six_columns_fast",
     [("k_p", F), ("k_m", C), ("rho", A64), ("offsets", I64), ("z", A64), ("zp", A64), ("lam_mult", F),
      ("p", I), ("detour", F), ("n_threads", I), ("gx", A64), ("gw", A64), *SHAPE],
     _near_interface_accel.near_interface_six_columns_fast.__doc__.split("\n\n", 1)[1].rstrip("\n")),
    ("near_interface_six_columns_band",
     [("k_p", F), ("k_m", C), ("rho", A64), ("offsets", I64), ("z", A64), ("zp", A64), ("lam_mult", F),
      ("p", I), ("detour", F), ("n_threads", I), ("gx", A64), ("gw", A64), ("bands", I64), *SHAPE],
     _near_interface_accel.near_interface_six_columns_band.__doc__.split("\n\n", 1)[1].rstrip("\n")),
    ("near_interface_six_grid",
     [("k_p", F), ("k_m", C), ("rho", A64), ("z_offsets", I64), ("z", A64), ("zp_offsets", I64), ("zp", A64),
      ("lam_mult", F), ("p", I), ("detour", F), ("n_threads", I), ("gx", A64), ("gw", A64), *SHAPE],
     _near_interface_accel.near_interface_six_grid.__doc__.split("\n\n", 1)[1].rstrip("\n")),
]


@pytest.mark.parametrize("name, args, doc", RENDERED, ids=[r[0] for r in RENDERED])
def test_rendered_signature_and_docstring(name, args, doc):
    signature = f"{name}(" + ", ".join(f"{a}: {t}" for a, t in args) + f") -> {RESULT}"
    assert getattr(_near_interface_accel, name).__doc__ == signature + "\n\n" + doc + "\n"


# Every entry, each with a small call (keywords) and a long one (the lock): long(k) is k times
# the work of long(1), the last block of heights repeated k times.
GX, GW = np.polynomial.legendre.leggauss(8)
RNG = np.random.default_rng(7)
N_LONG = 1000
LONG_RHO = np.where(RNG.random(N_LONG) < 0.2, 0.0, RNG.uniform(0.0, 5.0, N_LONG))
LONG_Z, LONG_ZP = RNG.uniform(0.0, 2.0, 3020), -RNG.uniform(0.01, 3.0, 3020)


def long_heights(heights, k):
    return np.concatenate([heights[:20], np.tile(heights[20:], k)])


CALLS = {
    "near_interface_six_batch": (
        dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.0, 0.3, 2.0], z=[0.5, 0.0, 1.0], zp=[-0.5, -2.0, 0.0], rtol=1e-10,
             lam_mult=40.0, depth=30, detour=0.1, gx=GX, gw=GW),
        lambda k: dict(rho=np.tile(LONG_RHO, k), z=np.tile(LONG_Z[:N_LONG], k), zp=np.tile(LONG_ZP[:N_LONG], k))),
    "near_interface_six_columns": (
        dict(k_p=1.0, k_m=2 + 0.5j, rho=[0.3, 1.0], offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp=[-0.5, -0.2, 0.0],
             lam_mult=40.0, p=2, detour=0.1, n_threads=1, gx=GX, gw=GW),
        # a small column and a big one, whose members are shared out
        lambda k: dict(rho=[0.2, 0.7], offsets=[0, 20, 20 + 3000 * k], z=long_heights(LONG_Z, k),
                       zp=long_heights(LONG_ZP, k), p=3, n_threads=0)),
    "near_interface_six_columns_fast": (
        dict(k_p=1.0, k_m=2 + 0.5j, rho=[0.3, 1.0], offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp=[-0.5, -0.2, 0.0],
             lam_mult=40.0, p=2, detour=0.1, n_threads=1, gx=GX, gw=GW),
        lambda k: dict(rho=[0.2, 0.7], offsets=[0, 20, 20 + 3000 * k], z=long_heights(LONG_Z, k),
                       zp=long_heights(LONG_ZP, k), p=3, n_threads=0)),
    "near_interface_six_columns_band": (
        dict(k_p=1.0, k_m=2 + 0.5j, rho=[0.3, 1.0], offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp=[-0.5, -0.2, 0.0],
             lam_mult=40.0, p=2, detour=0.1, n_threads=1, gx=GX, gw=GW, bands=[0, 2]),
        # a band of a small column and a big one, whose members are shared out
        lambda k: dict(rho=[0.2, 0.7], offsets=[0, 20, 20 + 3000 * k], z=long_heights(LONG_Z, k),
                       zp=long_heights(LONG_ZP, k), p=3, n_threads=0)),
    "near_interface_six_grid": (
        dict(k_p=1.0, k_m=2 + 0.5j, rho=[0.3, 1.0], z_offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp_offsets=[0, 1, 3],
             zp=[-0.5, -0.2, 0.0], lam_mult=40.0, p=2, detour=0.1, n_threads=1, gx=GX, gw=GW),
        # a grid of many blocks of heights
        lambda k: dict(rho=[0.2, 0.7], z_offsets=[0, 20, 20 + 3000 * k], z=long_heights(LONG_Z, k),
                       zp_offsets=[0, 20, 60], zp=LONG_ZP[:60], p=3, n_threads=0)),
}


@pytest.mark.parametrize("name", CALLS)
def test_keyword_call_equals_positional_call(name):
    entry, (args, _) = getattr(_near_interface_accel, name), CALLS[name]
    positional = entry(*args.values())
    keyword = entry(**dict(reversed(args.items())))
    assert positional.tobytes() == keyword.tobytes()


@pytest.mark.parametrize("name", CALLS)
def test_other_python_threads_run_during_a_call(name):
    entry, (args, long_call) = getattr(_near_interface_accel, name), CALLS[name]
    assert python_thread_runs_during(lambda k: lambda: entry(**{**args, **long_call(k)}))
