"""Wavenumbers of the two media from physical constants of the ground."""
from __future__ import annotations

import cmath
import math
from typing import Any, overload

import numpy as np

from ._checks import _as_reals, _real

# SI constants: speed of light in vacuum (exact) and the vacuum permittivity (CODATA 2018).
C_0 = 299792458.0
EPS_0 = 8.8541878128e-12


def _positive(name: str, value: Any) -> float:
    v = _real(name, value, "a real number")
    if not (math.isfinite(v) and v > 0):
        raise ValueError(f"{name} must be a finite number > 0, got {value!r}")
    return v


def _frequency(value: Any) -> float:
    """freq_hz as a float; an array of frequencies is checked value by value (each bad one
    named by its index) and then refused: one frequency per call."""
    if np.ndim(value) == 0 or isinstance(value, (str, bytes)):
        return _positive("freq_hz", value)
    f = _as_reals("freq_hz", value).reshape(-1)
    bad = ~(np.isfinite(f) & (f > 0))
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"freq_hz[{i}] = {float(f[i])!r} must be a finite number > 0 (Hz)")
    raise TypeError(f"freq_hz must be one frequency in Hz, got an array of shape {np.shape(value)}: "
                    f"call once per frequency")


@overload
def ground_wavenumbers(eps_r: float, sigma: float, freq_hz: float) -> tuple[float, complex]: ...


@overload
def ground_wavenumbers(eps_r: float, *, freq_hz: float, tan_delta: float) -> tuple[float, complex]: ...


def ground_wavenumbers(eps_r: float, sigma: float | None = None, freq_hz: float | None = None, *,
                       tan_delta: float | None = None) -> tuple[float, complex]:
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
    freq_hz : float
        Frequency in Hz, > 0.
    tan_delta : float, keyword only
        Loss tangent of the ground, >= 0, in place of sigma.

    Returns
    -------
    k_p : float
        Wavenumber of free space, rad/m.
    k_m : complex
        Wavenumber of the ground, rad/m, Im k_m <= 0.

    Raises
    ------
    TypeError
        freq_hz missing, or not exactly one of sigma and tan_delta given; a value that is no
        number (a bool, a string, ...); an array of frequencies (one per call).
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
    f = _frequency(freq_hz)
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
