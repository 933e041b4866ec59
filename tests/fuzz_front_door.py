"""Fuzzing cases for the front door, near_interface.six_integrals and six_integrals_grid, run
by the worker of tests/fuzz_harness.py like the entry points' cases.

A case is ("front", args, style): the five pair arguments and the keywords as plain data. The
arrays take any shape that broadcasts (or does not), any dtype and memory layout; tol,
n_threads and the wavenumbers take the IEEE specials and odd types; client is None, a live
in-process cluster of the worker, a closed client, an address string or some other object,
with timeouts from NaN and -5 to 1e-9 and 1e300. Properties:

* a return is a new C-contiguous complex128 array of the broadcast shape plus an axis of 6,
  all finite, sharing no memory with the inputs; with return_error, (rows, estimate) with a
  finite estimate >= 0;
* the same call again, locally on one thread without progress bar, gives the same bytes
  (NaNs aside: there are none) - so a cluster fill is checked against a local one;
* an error is one of FRONT_ERRORS with a message;
* no ComplexWarning: a complex value is refused, never truncated; no RuntimeWarning either;
* a grid's rows are six_integrals' rows on the same pairs, to the bit;
* the inputs are left as they were.
"""

import math
import warnings

from hypothesis import strategies as st

import fuzz_harness as fh

nan, inf = math.nan, math.inf

FRONT_ARGS = ("k_p", "k_m", "rho", "z", "zp")
GRID_ARGS = ("k_p", "k_m", "obs", "src")
# RuntimeError covers WorkerSetupError; TimeoutError comes only with a live client.
FRONT_ERRORS = ("ValueError", "TypeError", "RuntimeError", "MemoryError", "TimeoutError", "WorkerSetupError")
TOL_SPECIAL = [0.0, -0.0, nan, inf, -inf, -1e-6, 5e-324, 1e-14, 1e-13, 1e-2, 0.05, 1.0]
THREADS = [0, 0, 1, 2, -1, -(2**31), fh.INT32_MAX]
CLIENTS = [None] * 16 + ["live", "live", "live", "closed", "address", "object"]
TIMEOUTS = [None] * 4 + [30.0, 30.0, nan, -5.0, 0.0, inf, -inf, 1e-9, 1e300, "30", True, 1 + 0j]


@st.composite
def _values(draw, n, pool, lo, hi):
    return draw(st.lists(fh._floats(pool, lo, hi), min_size=n, max_size=n))


@st.composite
def front_case(draw):
    rough = draw(st.integers(0, 3)) == 0  # odd types and layouts in one case in four
    n_r = draw(st.integers(0, 4))
    n_z = draw(st.integers(0, 4))
    rho, z, zp = draw(fh.heights(n_r, fh.RHO_SPECIAL + [1e5], 10.0))
    _, z, zp = draw(fh.heights(n_z, [0.0], 1.0))
    # flat: one length; grid: rho a column against rows of z and zp; scalar: one of them 0-d;
    # ragged: lengths that do not broadcast (unless one is 1)
    mode = draw(st.sampled_from(["flat", "flat", "grid", "scalar", "ragged"]))
    if mode == "flat":
        z, zp = z[:n_r] + [0.5] * (n_r - len(z)), zp[:n_r] + [-0.5] * (n_r - len(zp))
    shapes = {"rho": None, "z": None, "zp": None}
    if mode == "grid":
        shapes["rho"] = (len(rho), 1)
    elif mode == "scalar":
        shapes[draw(st.sampled_from(FRONT_ARGS[2:]))] = ()

    def array(name, values):
        dtype = draw(st.sampled_from(fh.ARRAY_DTYPES)) if fh._odd(draw, rough) else "float64"
        layout = draw(st.sampled_from(fh.LAYOUTS))
        return ("array", list(values), dtype, shapes[name], layout)

    k_m = ("py", complex(draw(st.floats(0.5, 40.0)), -draw(st.floats(0.0, 40.0))))
    if draw(st.integers(0, 3)) == 0:
        k_m = draw(fh.complex_scalar(rough))
    k_p = ("py", draw(st.floats(0.2, 3.0)))
    if draw(st.integers(0, 4)) == 0:
        k_p = draw(fh.real_scalar(rough, fh.K_SPECIAL, 0.2, 3.0))
    client = draw(st.sampled_from(CLIENTS))
    # a timeout mostly with a client (without one it is refused whatever its value)
    timeout = draw(st.sampled_from(TIMEOUTS)) if client or draw(st.integers(0, 9)) == 0 else None
    args = {
        "k_p": k_p,
        "k_m": k_m,
        "rho": array("rho", rho),
        "z": array("z", z),
        "zp": array("zp", zp),
        "tol": draw(fh.real_scalar(rough, TOL_SPECIAL, 1e-10, 1e-2)),
        "n_threads": draw(fh.int_scalar(rough, st.sampled_from(THREADS))),
        "return_error": ("py", draw(st.booleans())),
        "progress": ("py", draw(st.integers(0, 4)) == 0),
        "client": ("client", client),
        "timeout": ("py", timeout),
    }
    if draw(st.integers(0, 5)) == 0:  # the same pairs in another length unit, at and past its limits
        args = _in_unit(args, draw(st.sampled_from(UNIT_SCALES)))
    style = draw(fh.call_style(rough, FRONT_ARGS))
    return ("front", args, style)


# Wavenumber scales: the limits of the length unit (k_max <= 5e12, k_p >= 1e-100) and past them.
UNIT_SCALES = [1e-105, 1e-101, 1e-100, 1e-60, 1e6, 1e12, 4e12, 1e13, 1e17, 1e18]


def _in_unit(args, scale):
    """args with the wavenumbers times scale and the lengths over it (where they are numbers)."""
    out = dict(args)
    for name in ("k_p", "k_m"):
        spec = args[name]
        if spec[0] == "py" and isinstance(spec[1], (float, complex)):
            out[name] = ("py", spec[1] * scale)
    for name in FRONT_ARGS[2:]:
        kind, values, *rest = args[name]
        out[name] = (kind, [v / scale for v in values], *rest)
    return out


@st.composite
def _points(draw, n, low, high, rough):
    """n points (x, y, z) with heights mostly in [low, high] (one side of the interface), as
    an array spec of shape (n, 3), now and then of another shape, dtype or layout."""
    values = []
    for _ in range(n):
        values += [draw(fh._floats(fh.F_SPECIAL[:10], -5.0, 5.0)), draw(fh._floats([0.0, 1e-300], -5.0, 5.0)),
                   draw(fh._floats([0.0, -0.0, 5e-324, -5e-324, 1e-300, nan, inf, 2000.0], low, high))]
    shape = (n, 3)
    if fh._odd(draw, rough):
        shape = draw(st.sampled_from([(3 * n,), (1, 3 * n), (n, 3, 1)]))
    dtype = draw(st.sampled_from(fh.ARRAY_DTYPES)) if fh._odd(draw, rough) else "float64"
    return ("array", values, dtype, shape, draw(st.sampled_from(fh.LAYOUTS)))


@st.composite
def front_grid_case(draw):
    """six_integrals_grid: obs in the air and src in the ground, or the reverse, now and then
    both on one side or a set on both; the keywords as for six_integrals."""
    _, args, _ = draw(front_case())
    rough = draw(st.integers(0, 3)) == 0
    n, m = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    sides = draw(st.sampled_from([(0.0, 3.0, -3.0, 0.0)] * 3 + [(-3.0, 0.0, 0.0, 3.0), (0.0, 3.0, 0.0, 3.0),
                                                                 (-3.0, 3.0, -3.0, 0.0)]))
    args = {k: v for k, v in args.items() if k not in FRONT_ARGS[2:]}
    args["obs"] = draw(_points(n, sides[0], sides[1], rough))
    args["src"] = draw(_points(m, sides[2], sides[3], rough))
    return ("front_grid", args, draw(fh.call_style(rough, GRID_ARGS)))


# The worker's clients, made on first use: a live in-process cluster of one single-threaded
# worker, and a client of it that is closed.
_CLIENTS = {}


def _client(kind):
    if kind in (None, "address", "object"):
        return {None: None, "address": "tcp://127.0.0.1:8786", "object": object()}[kind]
    if "live" not in _CLIENTS:
        from dask.distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None)
        _CLIENTS["cluster"] = cluster
        _CLIENTS["live"] = Client(cluster)
        closed = Client(cluster)
        closed.close()
        _CLIENTS["closed"] = closed
    return _CLIENTS[kind]


def _materialize(spec):
    return _client(spec[1]) if spec[0] == "client" else fh.materialize(spec)


def _build(case, replace=None):
    which, specs, style = case
    import numpy as np

    names = GRID_ARGS if which == "front_grid" else FRONT_ARGS
    with np.errstate(all="ignore"):
        values = {name: _materialize(spec) for name, spec in specs.items()}
    values.update(replace or {})
    keywords = {k: v for k, v in values.items() if k not in names}
    if style[0] == "positional":
        return [values[n] for n in names], keywords
    if style[0] == "keywords":
        return [], {**{n: values[n] for n in style[1]}, **keywords}
    if style[0] == "missing":
        return [], {**{n: values[n] for n in names if n != style[1]}, **keywords}
    return [values[n] for n in names] + [1e-6], keywords  # tol passed positionally too


def _expected_shape(args, kwargs):
    """The broadcast shape of rho, z and zp as float arrays, or None where none exists."""
    import numpy as np

    named = dict(zip(FRONT_ARGS, args), **kwargs)
    try:
        arrays = [np.asarray(named[n], dtype=np.float64) for n in FRONT_ARGS[2:]]
        return np.broadcast_shapes(*(a.shape for a in arrays))
    except Exception:  # noqa: BLE001 - no success allowed
        return None


def _grid_shape(args, kwargs):
    """(N, M) of obs and src as (n, 3) float arrays, or None where a success is not allowed."""
    import numpy as np

    named = dict(zip(GRID_ARGS, args), **kwargs)
    try:
        arrays = [np.asarray(named[n], dtype=np.float64) for n in GRID_ARGS[2:]]
    except Exception:  # noqa: BLE001 - no success allowed
        return None
    if any(a.ndim != 2 or a.shape[1] != 3 for a in arrays):
        return None
    return (arrays[0].shape[0], arrays[1].shape[0])


def _grid_pairs(kwargs):
    """The rows six_integrals gives on the grid's pairs (air height as z, ground height as
    zp), which the grid call must give to the bit."""
    import numpy as np

    import near_interface as ni

    obs, src = (np.asarray(kwargs[n], dtype=np.float64) for n in ("obs", "src"))
    obs_in_air = bool((obs[:, 2] > 0).any() or (src[:, 2] < 0).any() or not (obs[:, 2] != 0).any()
                      and not (src[:, 2] != 0).any())
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1])
    h_obs, h_src = np.broadcast_arrays(obs[:, None, 2], src[None, :, 2])
    z, zp = (h_obs, h_src) if obs_in_air else (h_src, h_obs)
    return ni.six_integrals(kwargs["k_p"], kwargs["k_m"], rho, z, zp, tol=kwargs.get("tol", 1e-8), n_threads=1)


def run_front_case(case):
    """Outcome of one front-door case (six_integrals or six_integrals_grid), as
    fuzz_harness.run_case gives it."""
    import numpy as np

    import near_interface as ni

    grid = case[0] == "front_grid"
    call = ni.six_integrals_grid if grid else ni.six_integrals
    args, kwargs = _build(case)
    inputs = [a for a in list(args) + list(kwargs.values()) if isinstance(a, np.ndarray)]
    before = [a.tobytes() for a in inputs]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        shape = _grid_shape(args, kwargs) if grid else _expected_shape(args, kwargs)
        caught.clear()
        try:
            got = call(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - classified below
            name = type(e).__name__
            if name not in FRONT_ERRORS:
                return ("violation", f"raised {name}: {e}")
            if not str(e).strip():
                return ("violation", f"{name} without a message")
            outcome = ("raised", name, str(e))
        else:
            rows, estimate = got if kwargs.get("return_error") else (got, 0.0)
            if not isinstance(rows, np.ndarray) or rows.dtype != np.complex128 or shape is None \
                    or rows.shape != shape + (6,):
                return ("violation", f"returned {type(rows).__name__} {getattr(rows, 'shape', '')} "
                                     f"{getattr(rows, 'dtype', '')}, expected {shape} + (6,)")
            if not rows.flags.c_contiguous or any(np.shares_memory(rows, a) for a in inputs):
                return ("violation", "the rows are not a new C-contiguous array")
            if not np.isfinite(rows).all():
                return ("violation", "rows that are not finite")
            if not (isinstance(estimate, float) and math.isfinite(estimate) and estimate >= 0):
                return ("violation", f"error estimate {estimate!r}")
            local_args, local_kwargs = _build(case, {"client": None, "timeout": None, "n_threads": 1,
                                                     "progress": False, "return_error": False})
            again = call(*local_args, **local_kwargs)
            if again.tobytes() != rows.tobytes():
                return ("violation", "the same pairs gave other rows the second time (locally, on one thread)")
            if grid and rows.size:
                named = dict(zip(GRID_ARGS, local_args), **local_kwargs)
                if _grid_pairs(named).tobytes() != rows.tobytes():
                    return ("violation", "the grid's rows differ from six_integrals' on the same pairs")
            outcome = ("ok", rows.shape)
        truncated = [str(w.message) for w in caught if issubclass(w.category, np.exceptions.ComplexWarning)]
        if truncated:
            return ("violation", f"a complex value was truncated: {truncated[0]}")
        leaked = [f"{w.category.__name__}: {w.message}" for w in caught if issubclass(w.category, RuntimeWarning)]
        if leaked:
            return ("violation", f"a NumPy warning reached the caller: {leaked[0]}")
    for a, raw in zip(inputs, before):
        if a.tobytes() != raw:
            return ("violation", "the call modified an input array")
    return outcome
