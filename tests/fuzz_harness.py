"""Fuzzing harness for the native entry points: case strategies, a worker process that runs
the calls, and the parent's side of the pipe. The front door's cases (tests/fuzz_front_door.py)
run in the same worker.

A case is plain data (tuples, lists, numbers, strings), so it pickles, prints and replays
as it stands; the worker turns it into the actual call (NumPy arrays with the requested
dtype and memory layout) and checks the outcome:

* a return must be a new C-contiguous complex128 array of shape (n, 6), n = len(rho) for
  the batch, len(z) for the columns entries and the sum of the columns' len(z) * len(zp)
  for the grid entry, and a second call, made over differently
  poisoned free memory, must give the same bytes (rows left unwritten would carry the
  poison);
* an error must be ValueError, TypeError, RuntimeError or MemoryError with a message;
* the call must leave its input arrays as they were.

The parent sends one case at a time and waits with a timeout: a worker that dies is a
crash, one that does not answer in time is a hang; either way it is replaced.

Run as a script, this file is the worker: it reads length-prefixed pickled cases on
stdin and writes length-prefixed pickled outcomes on stdout.
"""

import math
import os
import pickle
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

from hypothesis import strategies as st

nan, inf = math.nan, math.inf
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

BATCH_ARGS = ("k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw")
COLUMNS_ARGS = ("k_p", "k_m", "rho", "offsets", "z", "zp", "lam_mult", "p", "detour", "n_threads", "gx", "gw")
SHAPE_ARGS = ("ray_decay", "ray_step", "branch_seeds")
FAST_ARGS = COLUMNS_ARGS + SHAPE_ARGS
BAND_ARGS = COLUMNS_ARGS + ("bands",) + SHAPE_ARGS
GRID_ARGS = ("k_p", "k_m", "rho", "z_offsets", "z", "zp_offsets", "zp", "lam_mult", "p", "detour", "n_threads", "gx",
             "gw") + SHAPE_ARGS
# Each kind of case: the module's function and its arguments in order.
ENTRIES = {
    "batch": ("near_interface_six_batch", BATCH_ARGS),
    "columns": ("near_interface_six_columns", COLUMNS_ARGS),
    "fast": ("near_interface_six_columns_fast", FAST_ARGS),
    "band": ("near_interface_six_columns_band", BAND_ARGS),
    "grid": ("near_interface_six_grid", GRID_ARGS),
}
ALLOWED_ERRORS = ("ValueError", "TypeError", "RuntimeError", "MemoryError")

# ---------------------------------------------------------------------------------------------
# Value pools. Every pool mixes the IEEE specials with ordinary values. The columns pools
# leave out the large-but-finite middle (rho or k around 1e4 .. 1e16) on purpose: there a
# rule is legitimately millions of nodes, which is a slow call, not a fault.

F_SPECIAL = [0.0, -0.0, nan, inf, -inf, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, -1e-300,
             1e300, -1e300, 1.7976931348623157e308, -1.7976931348623157e308]
RHO_SPECIAL = [0.0, -0.0, nan, inf, 5e-324, 1e-300, 1e-12, 1e300, 1.7976931348623157e308]
Z_SPECIAL = [0.0, -0.0, 5e-324, 1e-300, 1e-12, 20.0, 1e300, 1.7976931348623157e308, inf]
K_SPECIAL = [0.0, -0.0, nan, inf, -inf, 5e-324, 1e-300, 1e-12, -1.0, 1e300, 1.7976931348623157e308]
LAM_SPECIAL = [0.0, -0.0, nan, inf, -inf, -1.0, 5e-324, 1e-300, 1.0, 1.1, 1e300, 1.7976931348623157e308]
RTOL_SPECIAL = [0.0, -0.0, nan, inf, -inf, -1.0, 5e-324, 1e-300, 1e-16, 1e-12, 1e-8, 1e-4, 0.5, 1.0, 1e300]
# Elements that fail a geometry check, or pass it oddly.
BAD_ELEMENT = [nan, -1.0, -inf, inf, -5e-324, 1.0, -1e300, 1e300]
INT_SPECIAL = [INT32_MIN, INT32_MIN + 1, -1, 0, 1, 2, 3, 20, 21, 64, INT32_MAX]
INT_OUT_OF_RANGE = [INT32_MAX + 1, INT32_MIN - 1, INT64_MAX, INT64_MIN, 2**64, 10**30]
ARRAY_DTYPES = ["float64", "float32", "float16", "int32", "int64", "uint64", "bool", "complex128", "object", "str"]
LAYOUTS = ["c", "c", "c", "c", "strided", "reversed", "readonly", "byteswapped", "unaligned", "broadcast", "list"]


@st.composite
def _floats(draw, special, lo, hi):
    """A special value one time in three, otherwise an ordinary one in [lo, hi]."""
    if draw(st.integers(0, 2)) == 0:
        return draw(st.sampled_from(special))
    return draw(st.floats(lo, hi, allow_nan=False, allow_infinity=False))


ODD_SCALARS = st.sampled_from([("py", None), ("py", "1.0"), ("py", [1.0]), ("py", 2**80), ("py", 10**400),
                               ("py", 1 + 1j), ("py", True), ("np", "float32", 0.5), ("np", "int64", 3),
                               ("np", "complex128", 1 - 1j), ("py", b"x")])
ODD_INTS = st.sampled_from([("py", 2.0), ("py", nan), ("py", None), ("np", "int32", 2), ("np", "float64", 1.0),
                            ("py", "3"), ("py", True)])


def _odd(draw, rough):
    """Whether a rough case makes this argument odd (one in six)."""
    return rough and draw(st.integers(0, 5)) == 0


@st.composite
def real_scalar(draw, rough, special, lo, hi):
    """A double argument; in a rough case now and then something that is not a plain float."""
    if _odd(draw, rough):
        return draw(ODD_SCALARS)
    return ("py", draw(_floats(special, lo, hi)))


@st.composite
def complex_scalar(draw, rough):
    if _odd(draw, rough):
        return draw(ODD_SCALARS)
    return ("py", complex(draw(_floats(K_SPECIAL, -5.0, 5.0)), draw(_floats(K_SPECIAL, -5.0, 5.0))))


@st.composite
def int_scalar(draw, rough, ordinary):
    """An int argument; in a rough case also out-of-range ints, floats and other objects."""
    if _odd(draw, rough):
        return draw(st.one_of(ODD_INTS, st.sampled_from(INT_OUT_OF_RANGE).map(lambda v: ("py", v))))
    return ("py", draw(ordinary))


@st.composite
def array_spec(draw, rough, values, dtype="float64"):
    """An array argument: values in any memory layout; in a rough case also another dtype or
    a wrong number of dimensions."""
    shape = None
    if _odd(draw, rough):
        dtype = draw(st.sampled_from(ARRAY_DTYPES))
    if _odd(draw, rough):
        pick = draw(st.integers(0, 2))
        if pick == 0:
            shape = ()  # a 0-d array of the first value (or of 0.0)
        elif pick == 1 and values:
            shape = (1, len(values))
        elif len(values) % 2 == 0 and values:
            shape = (2, len(values) // 2)
    return ("array", list(values), dtype, shape, draw(st.sampled_from(LAYOUTS)))


@st.composite
def rule_of_p(draw, rough):
    """p (now and then at or past its limits) and the Gauss rule for it. p = 20 is cheap only
    when the call is refused: with 8 or more Gauss points a column needs at least 2^23 * 9
    nodes, past any scratch budget."""
    p_edge = draw(st.integers(0, 7)) == 0
    p = draw(int_scalar(rough, st.sampled_from([INT32_MIN, -1, 20, 21, INT32_MAX]) if p_edge else st.integers(0, 3)))
    big_p = p[0] == "py" and isinstance(p[1], int) and 3 < p[1] <= 20
    return p, draw(gauss_rule(rough, ng_min=8, ng_max=12) if big_p else gauss_rule(rough))


# ---------------------------------------------------------------------------------------------
# Batch cases: n triples (rho, z, zp), mostly valid so that the numerical path runs, with a
# bad element, a wrong length or a wrong shape mixed in now and then.

@st.composite
def gauss_rule(draw, rough, ng_min=1, ng_max=8):
    """(gx, gw) specs: a Legendre rule, a rule of arbitrary numbers, or a broken pair."""
    pick = draw(st.integers(0, 11)) if rough else 3
    ng = draw(st.integers(ng_min, ng_max))
    if pick == 0:
        gx = draw(st.lists(_floats(F_SPECIAL, -1.0, 1.0), min_size=ng, max_size=ng))
        gw = draw(st.lists(_floats(F_SPECIAL, 0.0, 2.0), min_size=ng, max_size=ng))
        return (draw(array_spec(rough, gx)), draw(array_spec(rough, gw)))
    if pick == 1:
        return (draw(array_spec(rough, [])), draw(array_spec(rough, [])))
    if pick == 2:
        return (("rule", "leggauss-x", ng, "c"), ("rule", "leggauss-w", ng + draw(st.sampled_from([-1, 1])), "c"))
    return (("rule", "leggauss-x", ng, draw(st.sampled_from(LAYOUTS))),
            ("rule", "leggauss-w", ng, draw(st.sampled_from(LAYOUTS))))


@st.composite
def heights(draw, n, rho_pool, rho_hi, low=0.0):
    """rho, z and zp lists of n valid entries, one of them now and then replaced by a bad one.
    Ordinary values lie in [low, hi]; smaller ones come from the special pools only."""
    rho = draw(st.lists(_floats(rho_pool, low, rho_hi), min_size=n, max_size=n))
    z = draw(st.lists(_floats(Z_SPECIAL, low, 5.0), min_size=n, max_size=n))
    zp = draw(st.lists(_floats([-v for v in Z_SPECIAL], -5.0, -low), min_size=n, max_size=n))
    arrays = [rho, z, zp]
    if n and draw(st.integers(0, 3)) == 0:
        which = draw(st.integers(0, 2))
        arrays[which][draw(st.integers(0, n - 1))] = draw(st.sampled_from(BAD_ELEMENT))
    return arrays


@st.composite
def batch_case(draw):
    rough = draw(st.integers(0, 3)) == 0  # one case in four also gets odd types and shapes
    n = draw(st.integers(0, 4))
    rho, z, zp = draw(heights(n, RHO_SPECIAL + [1e8], 10.0))
    if draw(st.integers(0, 9)) == 0:  # one array a different length
        which = draw(st.sampled_from([rho, z, zp]))
        if which:
            which.pop()
        else:
            which.append(0.5)
    rtol = draw(real_scalar(rough, RTOL_SPECIAL, 1e-12, 1e-2))
    # The adaptive cost doubles with each level of depth, so the caller bounds it there: depth
    # stays small, except for the largest int paired with a tolerance every segment meets.
    depth = draw(int_scalar(rough, st.sampled_from([INT32_MIN, -1, 0, 1, 2, 3, 4])))
    if draw(st.integers(0, 11)) == 0:
        rtol, depth = ("py", 1e300), ("py", INT32_MAX)
    gx, gw = draw(gauss_rule(rough))
    args = {
        "k_p": draw(real_scalar(rough, K_SPECIAL, -1.0, 5.0)),
        "k_m": draw(complex_scalar(rough)),
        "rho": draw(array_spec(rough, rho)),
        "z": draw(array_spec(rough, z)),
        "zp": draw(array_spec(rough, zp)),
        "rtol": rtol,
        "lam_mult": draw(real_scalar(rough, LAM_SPECIAL, 1.05, 60.0)),
        "depth": depth,
        "detour": draw(real_scalar(rough, F_SPECIAL, -1.0, 1.0)),
        "gx": gx,
        "gw": gw,
    }
    return ("batch", args, draw(call_style(rough, BATCH_ARGS)))


# ---------------------------------------------------------------------------------------------
# Columns cases: up to four columns of up to four members, empty columns included, with
# offsets that now and then decrease, overflow or point past len(z).

OFFSET_TRICKS = ["decrease", "past_end", "int64_max", "int64_min", "wrap", "floats", "whole_floats", "short",
                 "start"]


@st.composite
def columns_case(draw):
    rough = draw(st.integers(0, 3)) == 0
    n_cols = draw(st.integers(0, 4))
    counts = draw(st.lists(st.integers(0, 4), min_size=n_cols, max_size=n_cols))
    n = sum(counts)
    # A column's rule has about rho * L / (2 pi) intervals, and where the dead-range clamp sets
    # L = 60 / min(z - zp), a small height difference with a huge wavenumber or lam_mult gives
    # a legitimately large (slow) rule. Ordinary rho and heights therefore stay above 0.01;
    # the special pools still bring 0, the subnormals, 1e-300 and 1e-12, whose products with
    # the other extremes are either tiny or far past the scratch budget.
    rho = draw(st.lists(_floats(RHO_SPECIAL + [-1.0], 0.01, 10.0), min_size=n_cols, max_size=n_cols))
    _, z, zp = draw(heights(n, [0.0], 1.0, low=0.01))
    if draw(st.integers(0, 19)) == 0:  # z and zp of different lengths
        (z if draw(st.booleans()) else zp).append(0.0)
    offsets = [0]
    for c in counts:
        offsets.append(offsets[-1] + c)
    offsets_spec = draw(array_spec(rough, offsets, "int64"))
    if draw(st.integers(0, 5)) == 0:
        offsets_spec = ("offsets", draw(st.sampled_from(OFFSET_TRICKS)), offsets, draw(st.integers(0, n_cols)))
    p, (gx, gw) = draw(rule_of_p(rough))
    args = {
        "k_p": draw(real_scalar(rough, K_SPECIAL, -1.0, 5.0)),
        "k_m": draw(complex_scalar(rough)),
        "rho": draw(array_spec(rough, rho)),
        "offsets": offsets_spec,
        "z": draw(array_spec(rough, z)),
        "zp": draw(array_spec(rough, zp)),
        "lam_mult": draw(real_scalar(rough, LAM_SPECIAL, 1.05, 60.0)),
        "p": p,
        "detour": draw(real_scalar(rough, F_SPECIAL, -1.0, 1.0)),
        "n_threads": draw(int_scalar(rough, st.sampled_from(INT_SPECIAL))),
        "gx": gx,
        "gw": gw,
    }
    return ("columns", args, draw(call_style(rough, COLUMNS_ARGS)))


RAY_DECAY_SPECIAL = [0.0, -0.0, nan, inf, -1.0, 5e-324, 1e-300, 1.0, 700.0, 700.0000000000001, 1e300]
RAY_STEP_SPECIAL = [0.0, -0.0, nan, inf, -1.0, 5e-324, 1e-300, 1e-3, 64.0, 64.00000000000001, 1e300]
ODD_BOOLS = st.sampled_from([("py", 1), ("py", 0), ("py", "yes"), ("py", None), ("np", "bool", True),
                             ("py", 1.0)])


@st.composite
def rule_shape(draw, rough):
    """The optional rule shape of the fast, band and grid entries: left out (the defaults), or
    ray_decay, ray_step and branch_seeds, now and then out of range or of another type."""
    if draw(st.integers(0, 2)) == 0:
        return {}
    seeds = draw(ODD_BOOLS) if _odd(draw, rough) else ("py", draw(st.booleans()))
    return {"ray_decay": draw(real_scalar(rough, RAY_DECAY_SPECIAL, 8.0, 60.0)),
            "ray_step": draw(real_scalar(rough, RAY_STEP_SPECIAL, 0.05, 2.0)),
            "branch_seeds": seeds}


@st.composite
def fast_case(draw):
    """The columns entry's cases on the fast entry, with a rule shape."""
    _, args, _ = draw(columns_case())
    rough = draw(st.integers(0, 3)) == 0
    args = {**args, **draw(rule_shape(rough))}
    return ("fast", args, draw(call_style(rough, [n for n in FAST_ARGS if n in args])))


BAND_TRICKS = ["decrease", "past_end", "short_end", "int64_max", "int64_min", "floats", "empty", "start"]


@st.composite
def band_case(draw):
    """The columns entry's cases on the band entry: the columns cut into bands, now and then
    bands that do not span the columns or overflow."""
    _, args, _ = draw(columns_case())
    rough = draw(st.integers(0, 3)) == 0
    n_cols = len(args["rho"][1]) if args["rho"][0] == "array" else 0
    cuts = sorted(set(draw(st.lists(st.integers(1, max(n_cols - 1, 1)), max_size=3)))) if n_cols > 1 else []
    bands = [0] + [c for c in cuts if 0 < c < n_cols] + [n_cols]
    spec = draw(array_spec(rough, bands, "int64"))
    if draw(st.integers(0, 5)) == 0:
        spec = ("bands", draw(st.sampled_from(BAND_TRICKS)), bands, draw(st.integers(0, max(len(bands) - 1, 0))))
    args = {**args, "bands": spec, **draw(rule_shape(rough))}
    return ("band", args, draw(call_style(rough, [n for n in BAND_ARGS if n in args])))


@st.composite
def grid_case(draw):
    """Up to four columns, each a grid of up to three z against up to three zp; offsets that
    now and then break the rules (as the columns cases' do), on either side."""
    rough = draw(st.integers(0, 3)) == 0
    n_cols = draw(st.integers(0, 4))
    nz = draw(st.lists(st.integers(0, 3), min_size=n_cols, max_size=n_cols))
    nzp = draw(st.lists(st.integers(0, 3), min_size=n_cols, max_size=n_cols))
    rho = draw(st.lists(_floats(RHO_SPECIAL + [-1.0], 0.01, 10.0), min_size=n_cols, max_size=n_cols))
    _, z, _ = draw(heights(sum(nz), [0.0], 1.0, low=0.01))
    _, _, zp = draw(heights(sum(nzp), [0.0], 1.0, low=0.01))

    def offsets_of(counts):
        o = [0]
        for c in counts:
            o.append(o[-1] + c)
        spec = draw(array_spec(rough, o, "int64"))
        if draw(st.integers(0, 7)) == 0:
            spec = ("offsets", draw(st.sampled_from(OFFSET_TRICKS)), o, draw(st.integers(0, n_cols)))
        return spec

    p, (gx, gw) = draw(rule_of_p(rough))
    args = {
        "k_p": draw(real_scalar(rough, K_SPECIAL, -1.0, 5.0)),
        "k_m": draw(complex_scalar(rough)),
        "rho": draw(array_spec(rough, rho)),
        "z_offsets": offsets_of(nz),
        "z": draw(array_spec(rough, z)),
        "zp_offsets": offsets_of(nzp),
        "zp": draw(array_spec(rough, zp)),
        "lam_mult": draw(real_scalar(rough, LAM_SPECIAL, 1.05, 60.0)),
        "p": p,
        "detour": draw(real_scalar(rough, F_SPECIAL, -1.0, 1.0)),
        "n_threads": draw(int_scalar(rough, st.sampled_from(INT_SPECIAL))),
        "gx": gx,
        "gw": gw,
        **draw(rule_shape(rough)),
    }
    return ("grid", args, draw(call_style(rough, [n for n in GRID_ARGS if n in args])))


# The cases of each native entry.
NATIVE_CASES = {"batch": batch_case, "columns": columns_case, "fast": fast_case, "band": band_case,
                "grid": grid_case}


@st.composite
def call_style(draw, rough, names):
    """Positional or keyword arguments; in a rough case also one missing or one extra."""
    pick = draw(st.integers(0, 9))
    if rough and pick == 0:
        return ("missing", draw(st.sampled_from(names)))
    if rough and pick == 1:
        return ("extra",)
    if pick < 5:
        return ("keywords", draw(st.permutations(names)))
    return ("positional",)


# ---------------------------------------------------------------------------------------------
# Worker side: turning a case into a call and checking what the call did.

def _leggauss(kind, ng):
    import numpy as np

    x, w = np.polynomial.legendre.leggauss(max(ng, 1))
    return (x if kind == "leggauss-x" else w)[:max(ng, 0)]


def _filler(a):
    """A value that must never be read: NaN, or the extreme of an integer type."""
    import numpy as np

    if a.dtype.kind in "fc":
        return np.nan
    if a.dtype.kind == "i":
        return np.iinfo(a.dtype).min
    if a.dtype.kind == "u":
        return np.iinfo(a.dtype).max
    return None


def _with_layout(a, layout):
    import numpy as np

    if layout == "list":
        return a.tolist()
    if a.ndim == 0 or a.dtype.kind not in "biufc":
        return a
    if layout == "strided":  # every other element, the gaps filled with junk
        big = np.empty(a.shape[:-1] + (2 * a.shape[-1],), dtype=a.dtype)
        filler = _filler(a)
        if filler is not None:
            big[..., 1::2] = filler
        big[..., 0::2] = a
        return big[..., 0::2]
    if layout == "reversed":  # negative stride, same order of values
        return a[::-1].copy()[::-1]
    if layout == "readonly":
        a.flags.writeable = False
        return a
    if layout == "byteswapped":
        return a.byteswap().view(a.dtype.newbyteorder())
    if layout == "unaligned" and a.ndim == 1:
        buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
        b = buf[1:].view(a.dtype)
        b[...] = a
        return b
    if layout == "broadcast" and a.ndim == 1 and a.size and np.all(a.view(np.uint8) == a[:1].view(np.uint8)[0]):
        return np.broadcast_to(a[:1], a.shape)  # zero stride, read-only
    return a


def _array(values, dtype, shape, layout):
    import numpy as np

    if dtype == "object":
        a = np.empty(len(values), dtype=object)
        a[:] = values
    elif dtype == "str":
        a = np.array([repr(v) for v in values], dtype=str)
    elif values:
        a = np.array(values).astype(dtype)
    else:
        a = np.zeros(0, dtype=dtype)
    if shape == ():
        a = a[:1].reshape(()) if a.size else np.zeros((), dtype=a.dtype)
    elif shape is not None:
        a = a.reshape(shape)
    return _with_layout(a, layout)


def _offsets(trick, offsets, where):
    """Offsets that break the rules: decreasing, past len(z), int64 extremes, floats, ..."""
    import numpy as np

    o = list(offsets)
    k = min(where, len(o) - 1)
    if trick == "decrease" and len(o) > 2:
        k = max(k, 1)
        o[k] = o[k - 1] - 1
    elif trick == "past_end":
        o[k] = o[-1] + 1
    elif trick == "int64_max":
        o[k] = INT64_MAX
    elif trick == "int64_min":
        o[k] = INT64_MIN
    elif trick == "wrap":  # steps whose differences overflow int64
        o[1:-1] = [INT64_MAX if i % 2 == 0 else INT64_MIN for i in range(len(o) - 2)]
    elif trick == "floats":
        return np.array(o, dtype=float) + 0.5
    elif trick == "whole_floats":  # integral values as floats are accepted
        return np.array(o, dtype=float)
    elif trick == "short":
        o = o[:-1]
    elif trick == "start":
        o[0] = -1
    return np.array(o, dtype=np.int64)


def _bands(trick, bands, where):
    """Bands that break the rules: the offsets' tricks, bands ending short of the columns, none."""
    import numpy as np

    if trick == "short_end":
        return np.array(bands[:-1] + [max(bands[-1] - 1, 0)], dtype=np.int64) if len(bands) > 1 else \
            np.array([0, 1], dtype=np.int64)
    if trick == "empty":
        return np.zeros(0, dtype=np.int64)
    return _offsets(trick, bands, where)


def materialize(spec):
    """The Python object an argument spec stands for."""
    import numpy as np

    kind = spec[0]
    if kind == "py":
        return spec[1]
    if kind == "np":
        return np.dtype(spec[1]).type(spec[2])
    if kind == "array":
        return _array(*spec[1:])
    if kind == "rule":
        return _with_layout(_leggauss(spec[1], spec[2]), spec[3])
    if kind == "offsets":
        return _offsets(*spec[1:])
    if kind == "bands":
        return _bands(*spec[1:])
    raise AssertionError(f"unknown argument spec {spec!r}")


def build_call(case, replace=None):
    """(function name, positional args, keyword args) of a case; `replace` overrides values."""
    import numpy as np

    which, specs, style = case
    fname, names = ENTRIES[which]
    names = [n for n in names if n in specs]  # the rule shape may be left to its defaults
    with np.errstate(all="ignore"):
        values = {name: materialize(specs[name]) for name in names}
    values.update(replace or {})
    if style[0] == "positional":
        return fname, [values[n] for n in names], {}
    if style[0] == "keywords":
        return fname, [], {n: values[n] for n in style[1]}
    if style[0] == "missing":
        return fname, [], {n: values[n] for n in names if n != style[1]}
    return fname, [values[n] for n in names] + [0.0], {}


def _result_rows(case):
    """Rows a successful call must return: len(rho) for the batch, len(z) for the columns."""
    import numpy as np

    try:
        if case[0] == "grid":  # every z of a column against every zp
            zo, zpo = ([int(v) for v in np.asarray(materialize(case[1][k])).reshape(-1)]
                       for k in ("z_offsets", "zp_offsets"))
            counts = [(b - a) * (d - c) for a, b, c, d in zip(zo, zo[1:], zpo, zpo[1:])]
            # offsets that decrease or overflow: no call may succeed
            return sum(counts) if all(0 <= n <= 2**31 for n in counts) else None
        spec = case[1]["rho" if case[0] == "batch" else "z"]
        return np.asarray(materialize(spec), dtype=np.float64).shape[0]
    except Exception:  # noqa: BLE001 - not convertible: no call may succeed
        return None


def _poison(rows, value):
    """Leaves freed memory of the result's size filled with `value`."""
    import numpy as np

    for _ in range(3):
        buf = np.empty((rows or 0, 6), dtype=np.complex128)
        buf.fill(value)
        del buf


def _canonical(result):
    """The bits of each part, with every NaN made the same NaN: the sign and payload of a
    NaN depend on the operand order the compiler picked, which is no difference in value."""
    import numpy as np

    parts = result.view(np.float64).copy()
    parts[np.isnan(parts)] = np.nan
    return parts.view(np.uint64)


def _call(module, case, rows, poison, replace=None):
    fname, args, kwargs = build_call(case, replace)
    _poison(rows, poison)
    return getattr(module, fname)(*args, **kwargs)


def run_case(module, case):
    """Outcome of one case: ("ok", shape) | ("raised", type, message) | ("violation", text)."""
    import warnings

    import numpy as np

    if case[0] == "selftest":
        module, case = _Misbehaving(case[1]), SELF_TEST_CASE
    if case[0] in ("front", "front_grid"):
        from fuzz_front_door import run_front_case

        return run_front_case(case)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows = _result_rows(case)
        fname, args, kwargs = build_call(case)
        inputs = [a for a in list(args) + list(kwargs.values()) if isinstance(a, np.ndarray)]
        before = [a.tobytes() for a in inputs]
        _poison(rows, complex(1.0e300, -7.0e-300))
        try:
            got = getattr(module, fname)(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - classified below
            name = type(e).__name__
            if name not in ALLOWED_ERRORS:
                return ("violation", f"raised {name}: {e}")
            if not str(e).strip():
                return ("violation", f"{name} without a message")
            outcome = ("raised", name, str(e))
        else:
            if not isinstance(got, np.ndarray):
                return ("violation", f"returned {type(got).__name__}")
            if got.dtype != np.complex128 or got.shape != (rows, 6):
                return ("violation", f"returned dtype {got.dtype} shape {got.shape}, expected ({rows}, 6)")
            if not (got.flags.c_contiguous and got.flags.owndata):
                return ("violation", "result is not a new C-contiguous array")
            outcome = ("ok", got.shape)
            # Again over other poison (and, for the columns, on one thread): unwritten rows
            # would show the poison, a race or a schedule effect a different value.
            replace = {"n_threads": 1} if case[0] != "batch" else None
            try:
                again = _call(module, case, rows, complex(-3.0e-300, 5.0e299), replace)
            except BaseException as e:  # noqa: BLE001
                return ("violation", f"the same call raised {type(e).__name__} the second time: {e}")
            same = _canonical(again) == _canonical(got)
            if not same.all():
                bad = np.nonzero(~same.reshape(rows, -1).all(axis=1))[0].tolist()
                return ("violation", f"rows {bad} differ between two calls with the same input")
        for a, raw in zip(inputs, before):
            if a.tobytes() != raw:
                return ("violation", "the call modified an input array")
    return outcome


class _Misbehaving:
    """A stand-in module whose batch function misbehaves on request, so that the tests can
    see the harness report each kind of failure."""

    def __init__(self, action):
        self.action = action

    def near_interface_six_batch(self, k_p, k_m, rho, z, zp, *rest):
        import numpy as np

        if self.action == "abort":
            os.abort()
        if self.action == "sleep":
            time.sleep(3600)
        if self.action == "raise":
            return {}["no such key"]
        if self.action == "shape":
            return np.zeros(len(rho), dtype=np.complex128)
        if self.action == "unwritten":
            return np.empty((len(rho), 6), dtype=np.complex128)
        if self.action == "modify":
            rho[0] = 7.0
        return np.zeros((len(rho), 6), dtype=np.complex128)


SELF_TEST_CASE = ("batch", {"k_p": ("py", 1.0), "k_m": ("py", 2 - 0.5j), "rho": ("array", [0.3, 1.0], "float64", None, "c"),
                            "z": ("array", [0.5, 0.0], "float64", None, "c"),
                            "zp": ("array", [-0.5, -1.0], "float64", None, "c"), "rtol": ("py", 1e-6),
                            "lam_mult": ("py", 40.0), "depth": ("py", 4), "detour": ("py", 0.1),
                            "gx": ("rule", "leggauss-x", 4, "c"), "gw": ("rule", "leggauss-w", 4, "c")},
                  ("positional",))


def _limit_memory():
    """Caps the worker's address space so a runaway allocation fails fast (not under ASan,
    whose shadow memory needs terabytes of address space)."""
    import resource

    from references import running_under_asan

    if running_under_asan():
        return
    cap = int(os.environ.get("NIA_FUZZ_AS_BYTES", 6 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))


def _read_exact(fd, n, deadline=None):
    chunks, got = [], 0
    while got < n:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError
        chunk = os.read(fd, n - got)
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def _send(fd, obj):
    data = pickle.dumps(obj)
    os.write(fd, struct.pack("<I", len(data)) + data)


def _receive(fd, deadline=None):
    (size,) = struct.unpack("<I", _read_exact(fd, 4, deadline))
    return pickle.loads(_read_exact(fd, size, deadline))


def worker_main():
    import _near_interface_accel as module

    _limit_memory()
    inp = sys.stdin.fileno()
    # Outcomes travel on the original stdout; anything else printed there goes to stderr.
    out = os.dup(1)
    os.dup2(2, 1)
    _send(out, ("ready",))  # the imports are done: the parent's clock for a case starts now
    while True:
        try:
            case = _receive(inp)
        except EOFError:
            return
        _send(out, run_case(module, case))


# ---------------------------------------------------------------------------------------------
# Parent side.

# Seconds a worker may take to start (interpreter, NumPy and the module): on a busy machine
# this alone can exceed a case's timeout, which should measure the case only.
WORKER_START_TIMEOUT = 300.0


class Worker:
    """One worker process; `run` gives the outcome of a case, or ("crash", ...) / ("hang", ...)."""

    def __init__(self, timeout):
        self.timeout = timeout
        self.proc = None
        self.stderr = None

    def _start(self):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=dict(os.environ, PYTHONFAULTHANDLER="1"))
        _receive(self.proc.stdout.fileno(), time.monotonic() + WORKER_START_TIMEOUT)

    def _stderr_tail(self, limit=4000):
        """The worker's last words: from the first sanitizer or fatal-error line if there is
        one (the top of its report), otherwise the end."""
        self.stderr.seek(0)
        text = self.stderr.read().decode(errors="replace")
        for mark in ("runtime error:", "ERROR: AddressSanitizer", "AddressSanitizer:", "Fatal Python error"):
            at = text.find(mark)
            if at >= 0:
                return text[text.rfind("\n", 0, at) + 1:][:limit]
        return text[-limit:]

    def run(self, case):
        try:
            if self.proc is None:
                self._start()
            _send(self.proc.stdin.fileno(), case)
            return _receive(self.proc.stdout.fileno(), time.monotonic() + self.timeout)
        except TimeoutError:
            self.close()
            return ("hang", f"no answer within {self.timeout} s")
        except (EOFError, BrokenPipeError):
            code = self.proc.wait()
            how = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
            tail = self._stderr_tail()
            self.close()
            return ("crash", f"worker died ({how}); stderr tail:\n{tail}")

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.stderr.close()
            self.proc = None


def is_failure(outcome):
    return outcome[0] in ("violation", "crash", "hang")


if __name__ == "__main__" and sys.argv[1:] == ["--worker"]:
    worker_main()
