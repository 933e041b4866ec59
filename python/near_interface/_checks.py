"""Argument checks of the front door: every message names the argument and its value."""
from __future__ import annotations

import cmath
import math
import numbers
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._memory import check_pairs_fit

Reals = npt.NDArray[np.float64]

# Requested accuracies the error model covers: below 1e-13 rounding in the sums dominates,
# above 1e-2 the result is not worth a quadrature.
TOL_MIN = 1e-13
TOL_MAX = 1e-2


# dtype kinds that hold no numbers, though NumPy converts some of them to floats (a datetime64
# to its count of days, True to 1.0, a string "1e-8" to 1e-8).
NOT_NUMBER_KINDS = {"b": "bool", "M": "datetime64", "m": "timedelta64", "U": "str", "S": "bytes",
                    "V": "structured (void)"}


def _not_a_number(value: Any) -> str | None:
    """What makes a scalar argument no number (a bool, a string, a datetime, ...), or None."""
    if isinstance(value, np.ma.MaskedArray):
        return "a masked array (fill or compress first)"
    if isinstance(value, (bool, np.bool_)):
        return f"the bool {value!r}"
    if isinstance(value, (str, bytes)):
        return f"the string {value!r}"
    dtype = getattr(value, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind in NOT_NUMBER_KINDS:
        return f"a {NOT_NUMBER_KINDS[dtype.kind]} value {value!r}"
    return None


def _real(name: str, value: Any, what: str = "a real number") -> float:
    """value as a float (an int past the float range is infinite); complex values and
    non-numbers (bools and strings included) are refused by name."""
    odd = _not_a_number(value)
    if odd is not None:
        raise TypeError(f"{name} must be {what}, got {odd}")
    if _holds_complex(value):
        raise TypeError(f"{name} must be {what}, got the complex value {value!r}")
    try:
        return float(value)
    except OverflowError:
        return math.inf
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be {what}, got {value!r}") from None


def check_wavenumbers(k_p: Any, k_m: Any) -> tuple[float, complex]:
    kp = _real("k_p", k_p)
    if not (math.isfinite(kp) and kp > 0):
        raise ValueError(f"k_p must be finite and > 0 (the upper medium's real wavenumber), got {k_p!r}")
    odd = _not_a_number(k_m)
    if odd is not None:
        raise TypeError(f"k_m must be a complex number, got {odd}")
    try:
        km = complex(k_m)
    except OverflowError:
        km = complex(math.inf)
    except (TypeError, ValueError):
        raise TypeError(f"k_m must be a complex number, got {k_m!r}") from None
    if not cmath.isfinite(km):
        raise ValueError(f"k_m must be finite, got {k_m!r}")
    if km.imag > 0:
        raise ValueError(
            f"k_m = {km} has Im k_m > 0. The time convention here is e^(+jwt), in which a lossy "
            f"ground has Im k_m <= 0: k_m = k_p*sqrt(eps_r*(1 - j*tan_delta)) (see ground_wavenumbers). "
            f"A k_m written for e^(-iwt) is the conjugate of that: pass k_m = {km.conjugate()} and "
            f"conjugate the results.")
    if not km.real > 0:
        raise ValueError(f"k_m must have Re k_m > 0 (a physical ground's wavenumber), got {k_m!r}")
    return kp, km


def check_tol(tol: Any) -> float:
    t = _real("tol", tol)
    if not TOL_MIN <= t <= TOL_MAX:  # also refuses NaN
        raise ValueError(f"tol must be in [{TOL_MIN:g}, {TOL_MAX:g}], got {tol!r}")
    return t


def _holds_complex(values: Any) -> bool:
    """True for a complex scalar, or an array-like holding one (a complex dtype, or complex
    objects in a list or an object array), which a float conversion would truncate."""
    kind = getattr(getattr(values, "dtype", None), "kind", None)
    if kind is not None and kind != "O":
        return bool(kind == "c")
    if isinstance(values, (complex, np.complexfloating)):
        return True
    if isinstance(values, (str, bytes, int, float)):
        return False
    try:
        probe = np.asarray(values)
    except (TypeError, ValueError):
        return False  # not an array of numbers: the float conversion names the argument
    if probe.dtype.kind == "O":
        return any(isinstance(v, (complex, np.complexfloating)) for v in probe.flat)
    return bool(probe.dtype.kind == "c")


def _as_reals(name: str, values: Any) -> Reals:
    """A private float64 copy of an array-like of real numbers: the checks and the module see
    this copy only, whatever happens to the caller's array meanwhile. Complex values, masked
    arrays and arrays of non-numbers (bools, strings, datetimes, records) are refused by name."""
    if isinstance(values, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array, whose mask would be ignored here: fill or compress first "
                        f"(np.ma.filled({name}, value) or {name}.compressed())")
    if _holds_complex(values):
        raise TypeError(f"{name} must hold real numbers, got complex values: pass the real part explicitly "
                        f"if that is what is meant")
    try:
        raw = np.asarray(values)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{name} must be an array-like of real numbers ({e})") from None
    if raw.dtype.kind in NOT_NUMBER_KINDS:
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {raw.dtype} "
                        f"({NOT_NUMBER_KINDS[raw.dtype.kind]})")
    if raw.dtype.kind == "O":
        for i, v in enumerate(raw.flat):
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
                at = ", ".join(map(str, np.unravel_index(i, raw.shape))) if raw.ndim else ""
                raise TypeError(f"{name}[{at}] = {v!r} is not a real number" if raw.ndim else
                                f"{name} must be a real number, got {v!r}")
    try:
        return np.array(raw, dtype=np.float64, copy=True)
    except OverflowError:
        raise ValueError(f"{name} holds an integer too large for a float: it is not finite") from None
    except (TypeError, ValueError) as e:
        raise TypeError(f"{name} must be an array-like of real numbers ({e})") from None


def _first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.argmax(mask))


@dataclass(frozen=True)
class Pairs:
    """Checked pairs, flattened in C order from their broadcast shape."""

    rho: Reals
    z: Reals
    zp: Reals
    shape: tuple[int, ...]

    def index(self, flat: int) -> str:
        """A flat index written in the broadcast shape: "3" in one dimension, "3, 1" in two."""
        return ", ".join(str(int(k)) for k in np.unravel_index(flat, self.shape)) if self.shape else "0"


def _where(name: str, arr: Reals, flat: int, shape: tuple[int, ...]) -> str:
    """`name[i, j]` for the element at flat index `flat` of arr, as an index of the broadcast
    shape (0 along the axes arr is broadcast over); `name` alone for a scalar."""
    if arr.ndim == 0:
        return name
    own = np.unravel_index(flat, arr.shape)
    lead = len(shape) - arr.ndim
    index = [0] * lead + [int(i) if n > 1 else 0 for i, n in zip(own, arr.shape)]
    return f"{name}[{', '.join(map(str, index))}]"


def check_pairs(rho: Any, z: Any, zp: Any) -> Pairs:
    """rho, z and zp broadcast against each other (NumPy's rules); each bad value is named by
    its index in the broadcast shape. The memory a fill of the broadcast pairs needs is
    checked before they are spread out."""
    arrays = {"rho": _as_reals("rho", rho), "z": _as_reals("z", z), "zp": _as_reals("zp", zp)}
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays.values()))
    except ValueError:
        got = ", ".join(f"{n} {a.shape}" for n, a in arrays.items())
        raise ValueError(f"rho, z and zp must broadcast against each other, got shapes {got}") from None
    n = math.prod(shape)
    check_pairs_fit(n, f"rho, z and zp of broadcast shape {shape}")
    # (sign of the values refused, why)
    rules = {
        "rho": (-1.0, "is negative: rho is a horizontal distance"),
    }
    # Each array's least and largest value carry any NaN or infinity and any value of the
    # wrong sign: the values are searched one by one only where those fail.
    ends = {name: (float(a.min()), float(a.max())) if a.size else (0.0, 0.0) for name, a in arrays.items()}
    for name, arr in arrays.items():
        if math.isfinite(ends[name][0]) and math.isfinite(ends[name][1]):
            continue
        flat = arr.reshape(-1)
        i = _first(~np.isfinite(flat))
        raise ValueError(f"{_where(name, arr, i, shape)} = {float(flat[i])!r} is not finite")
    for name, (sign, what) in rules.items():
        arr = arrays[name]
        if not max(ends[name][0] * sign, ends[name][1] * sign) > 0:
            continue
        flat = arr.reshape(-1)
        i = _first(flat * sign > 0)
        raise ValueError(f"{_where(name, arr, i, shape)} = {float(flat[i])!r} {what}")
    r, zz, zzp = (np.ascontiguousarray(np.broadcast_to(a, shape)).reshape(n) for a in arrays.values())
    at_origin = np.flatnonzero(r == 0)
    both = (zz[at_origin] == 0) & (zzp[at_origin] == 0)
    if both.any():
        i = int(at_origin[_first(both)])
        at = ", ".join(str(int(k)) for k in np.unravel_index(i, shape))
        pair = "the pair" if not shape else f"pair {at}" if len(shape) == 1 else f"pair [{at}]"
        raise ValueError(f"{pair} has rho = z = zp = 0: both points at the origin, where the integrals are "
                         f"singular")
    return Pairs(rho=r, z=zz, zp=zzp, shape=tuple(int(k) for k in shape))


# n_threads reaches the module as a C int.
THREADS_MAX = 2**31 - 1


def check_threads(n_threads: Any) -> int:
    if not isinstance(n_threads, (int, np.integer)) or isinstance(n_threads, bool):
        raise TypeError(f"n_threads must be an int, got {n_threads!r}")
    if n_threads > THREADS_MAX:
        raise ValueError(f"n_threads must be at most {THREADS_MAX} (0: OpenMP's own count), got {n_threads!r}")
    return max(int(n_threads), -THREADS_MAX)


# Longest timeout taken, in seconds (about 116 days): the cluster's waits cannot represent
# much longer ones, and None already means no limit.
TIMEOUT_MAX = 1e7


def check_cluster(client: Any, timeout: Any) -> float | None:
    """The client is a running dask.distributed.Client, and timeout None or seconds > 0,
    given only with a client (the local fill is stopped with Ctrl-C)."""
    if client is not None:
        try:
            from dask.distributed import Client
        except ImportError:
            raise ImportError("client= needs dask.distributed (pip install 'dask[distributed]')") from None
        if isinstance(client, str):
            raise TypeError(f"client must be a dask.distributed.Client, got the string {client!r}: connect "
                            f"first, client=Client({client!r})")
        if not isinstance(client, Client):
            raise TypeError(f"client must be a dask.distributed.Client, got {type(client).__name__}")
        if client.status != "running":
            raise ValueError(f"client is not connected (status {client.status!r}): pass a running client")
    if timeout is None:
        return None
    if client is None:
        raise ValueError(f"timeout={timeout!r} applies to a cluster fill and needs client=: a local fill "
                         f"is stopped with Ctrl-C")
    if isinstance(timeout, (bool, str, bytes)) or _holds_complex(timeout):
        raise TypeError(f"timeout must be a number of seconds, got {timeout!r}")
    t = _real("timeout", timeout, "a number of seconds")
    if not 0 < t <= TIMEOUT_MAX:  # also refuses NaN
        raise ValueError(f"timeout must be seconds in (0, {TIMEOUT_MAX:g}] (None: no limit), got {timeout!r}")
    return t
