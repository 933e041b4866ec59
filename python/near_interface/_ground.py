"""Wavenumbers of the two media from physical constants of the ground."""
from __future__ import annotations

import cmath
import math
from typing import Any, overload

import numpy as np
import numpy.typing as npt

from ._checks import _as_reals, _real

# SI constants: speed of light in vacuum (exact) and the vacuum permittivity (CODATA 2018).
C_0 = 299792458.0
EPS_0 = 8.8541878128e-12


def _positive(name: str, value: Any) -> float:
    v = _real(name, value, "a real number")
    if not (math.isfinite(v) and v > 0):
        raise ValueError(f"{name} must be a finite number > 0, got {value!r}")
    return v


def _frequencies(value: Any) -> npt.NDArray[np.float64]:
    """An array of frequencies (a sweep) as a 1-d float64 array, checked value by value (each
    bad one named by its index)."""
    f = _as_reals("freq_hz", value)
    if f.ndim != 1:
        raise ValueError(f"freq_hz must be a number or a 1-d array of frequencies, got shape {f.shape}")
    bad = ~(np.isfinite(f) & (f > 0))
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"freq_hz[{i}] = {float(f[i])!r} must be a finite number > 0 (Hz)")
    return f


@overload
def ground_wavenumbers(eps_r: float, sigma: float, freq_hz: float) -> tuple[float, complex]: ...


@overload
def ground_wavenumbers(eps_r: float, *, freq_hz: float, tan_delta: float) -> tuple[float, complex]: ...


@overload
def ground_wavenumbers(eps_r: float, sigma: float, freq_hz: npt.NDArray[Any] | list[float]
                       ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.complex128]]: ...


@overload
def ground_wavenumbers(eps_r: float, *, freq_hz: npt.NDArray[Any] | list[float], tan_delta: float
                       ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.complex128]]: ...


def ground_wavenumbers(eps_r: float, sigma: float | None = None, freq_hz: Any = None, *,
                       tan_delta: float | None = None) -> Any:
    """Wavenumbers (k_p, k_m) in rad/m of free space above and a lossy ground below.

    Time convention e^(+jwt): k_p = w / c_0 is real and positive, and
    k_m = k_p * sqrt(eps_r * (1 - j tan_delta)) with tan_delta = sigma / (w eps_0 eps_r) and
    the principal square root, so Im k_m <= 0 (< 0 for any loss). This is the k_m that
    six_integrals expects; a k_m written for e^(-iwt) is its complex conjugate.

    Parameters
    ----------
    eps_r : float
        Relative permittivity of the ground, > 0.
    sigma : float
        Conductivity of the ground in S/m, >= 0. Give either sigma or tan_delta.
    freq_hz : float, or 1-d array of F floats
        Frequency in Hz, > 0. An array gives arrays k_p, k_m of length F (a sweep for
        six_integrals), each pair that of its frequency alone.
    tan_delta : float, keyword only
        Loss tangent of the ground, >= 0, in place of sigma.

    Returns
    -------
    k_p : float, or ndarray of float64 (F,)
        Wavenumber of free space, rad/m.
    k_m : complex, or ndarray of complex128 (F,)
        Wavenumber of the ground, rad/m, Im k_m <= 0.

    Raises
    ------
    TypeError
        freq_hz missing, or not exactly one of sigma and tan_delta given; a value that is no
        number (a bool, a string, ...).
    ValueError
        A value out of its range (named with its value; in an array of frequencies, by its
        index).

    Examples
    --------
    >>> import near_interface as ni
    >>> k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)                 # conductivity
    >>> k_p, k_m = ni.ground_wavenumbers(13, freq_hz=7e6, tan_delta=0.99)
    >>> round(k_p, 6)
    0.146709
    """
    eps = _positive("eps_r", eps_r)
    if freq_hz is None:
        raise TypeError("ground_wavenumbers needs freq_hz (the frequency in Hz)")
    if np.ndim(freq_hz) and not isinstance(freq_hz, (str, bytes)):
        freqs = _frequencies(freq_hz)
        each = [_wavenumbers(eps, sigma, f, tan_delta) for f in freqs.tolist()]
        if not each:  # the loss is still checked
            _wavenumbers(eps, sigma, 1.0, tan_delta)
        return (np.array([k[0] for k in each], dtype=np.float64).reshape(freqs.shape),
                np.array([k[1] for k in each], dtype=np.complex128).reshape(freqs.shape))
    return _wavenumbers(eps, sigma, _positive("freq_hz", freq_hz), tan_delta)


def _wavenumbers(eps: float, sigma: float | None, f: float, tan_delta: float | None) -> tuple[float, complex]:
    """ground_wavenumbers at one checked eps_r and frequency."""
    omega = 2.0 * math.pi * f
    if sigma is not None and tan_delta is None:
        s = _real("sigma", sigma)
        if not (math.isfinite(s) and s >= 0):
            raise ValueError(f"sigma must be a finite number >= 0 (S/m), got {sigma!r}")
        loss = s / (omega * EPS_0 * eps)
    elif tan_delta is not None and sigma is None:
        loss = _real("tan_delta", tan_delta)
        if not (math.isfinite(loss) and loss >= 0):
            raise ValueError(f"tan_delta must be a finite number >= 0, got {tan_delta!r}")
    else:
        raise TypeError("give exactly one of sigma (S/m) and tan_delta")
    k_p = omega / C_0
    return k_p, k_p * cmath.sqrt(eps * complex(1.0, -loss))
