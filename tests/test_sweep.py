"""Sweeps: one set of pairs at several frequencies in one call (k_p and k_m as 1-d arrays),
each frequency's rows those of a call at that frequency alone, and the refusals of a sweep."""
from __future__ import annotations

import numpy as np
import pytest

import near_interface as ni
from near_interface import _fill
from references import homogeneous_closed_form, row_relative_error

EPS_0, C_0 = 8.8541878128e-12, 299792458.0


def _wire_fill():
    """A horizontal wire over a buried one, in metres: distances from hypot, some repeated."""
    x = np.linspace(-3.0, 3.0, 13)
    xo, xs = np.meshgrid(x, x[::2], indexing="ij")
    rho = np.hypot(xo - xs, 0.4)
    return rho, np.full(rho.shape, 1.5), np.full(rho.shape, -0.3)


def _broadcast_fill():
    """rho (n, 1) against z and zp (m,): a product layout, every pair repeated twice."""
    rho = np.geomspace(0.05, 12.0, 9)[:, None]
    z = np.tile([0.0, 0.4, 1.1], 2)
    return rho, z, -0.5 * z[::-1]


def _merging_fill():
    """Two distances 5e-6 apart: one column at k_max < 1, two columns at k_max = 3 (tol 1e-2),
    so the frequencies of a sweep group these pairs differently."""
    return np.array([1.0, 1.0 + 5e-6, 2.0]), np.array([0.3, 0.3, 0.5]), np.array([-0.2, -0.2, 0.0])


def _recurring_fill():
    """Two (z, zp) pairs over 400 distances: interpolated in rho at k_m = 2 - 0.5j, computed
    directly at 4 - 0.1j."""
    return np.repeat(np.linspace(0.5, 30.0, 400), 2), np.tile([0.1, 0.5], 400), np.full(800, -0.1)


def _every_block_fill():
    """Pairs of every block, points on the interface among them, in metres: a horizontal wire
    over ground against itself, a buried one against itself, and the two against each other."""
    x = np.linspace(-3.0, 3.0, 9)
    h = np.concatenate([np.full(9, 1.5), np.full(9, -0.3), [0.0, 0.0]])
    xx = np.concatenate([x, x + 0.2, [0.4, -1.1]])
    return np.abs(xx[:, None] - xx[None, :]) + 0.01, h[:, None], h[None, :]


# (fill, k_p per frequency, k_m per frequency, tol)
SWEEPS = {
    "every block, 5 frequencies, in metres": (_every_block_fill,
                                              *ni.ground_wavenumbers(13, 5e-3, np.linspace(1e6, 9e6, 5)), 1e-6),
    "wires, 7 frequencies, in metres": (_wire_fill, *ni.ground_wavenumbers(13, 5e-3, np.linspace(1e6, 9e6, 7)),
                                        1e-6),
    "broadcast shape, k_p a number": (_broadcast_fill, 1.0, np.array([2 - 0.5j, 4 - 0.1j, 2 - 0.5j]), 1e-8),
    "interpolated at one frequency only": (_recurring_fill, 1.0, np.array([2 - 0.5j, 4 - 0.1j]), 1e-6),
    "merges differ, and come back": (_merging_fill, np.array([0.5, 1.0, 0.5, 0.5]),
                                     np.array([0.6 - 0.1j, 3.0 - 0.2j, 0.7 - 0.1j, 0.6 - 0.1j]), 1e-2),
}


@pytest.mark.parametrize("name", SWEEPS)
def test_each_frequency_is_its_own_call_bit_for_bit(name):
    make, k_p, k_m, tol = SWEEPS[name]
    rho, z, zp = make()
    rows, estimates = ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, return_error=True)
    k_p, k_m = np.broadcast_arrays(k_p, k_m)
    shape = np.broadcast_shapes(np.shape(rho), np.shape(z), np.shape(zp))
    assert rows.shape == (k_p.size,) + shape + (6,) and estimates.shape == (k_p.size,)
    for f in range(k_p.size):
        alone, estimate = ni.six_integrals(float(k_p[f]), complex(k_m[f]), rho, z, zp, tol=tol, return_error=True)
        assert rows[f].tobytes() == alone.tobytes()
        assert estimates[f] == estimate


def _points():
    """A vertical wire in the air and three buried rods, one of them under the wire."""
    wire = np.column_stack([np.zeros(5), np.zeros(5), np.linspace(0.2, 2.0, 5)])
    rods = np.array([[x, y, h] for x, y in ((0.0, 0.0), (1.5, 0.0), (0.0, -2.5)) for h in (-0.1, -0.6, -1.2)])
    return wire, rods


# (obs, src) of each grid: the two cross layouts, each block alone, and every block at once
GRIDS = {
    "obs in the air": lambda wire, rods: (wire, rods),
    "obs in the ground": lambda wire, rods: (rods, wire),
    "air-air": lambda wire, rods: (wire, wire[::-1] + [0.05, 0.0, 0.0]),
    "ground-ground": lambda wire, rods: (rods, rods),
    "every block": lambda wire, rods: (np.concatenate([wire, rods]), np.concatenate([rods, wire, [[0.7, 0.0, 0.0]]])),
}


@pytest.mark.parametrize("layout", GRIDS)
def test_grid_sweep_is_each_frequency_bit_for_bit(layout):
    obs, src = GRIDS[layout](*_points())
    k_p, k_m = ni.ground_wavenumbers(15, 1e-2, np.array([2e6, 5e6, 30e6]))
    rows, estimates = ni.six_integrals_grid(k_p, k_m, obs, src, tol=1e-7, return_error=True)
    assert rows.shape == (3, obs.shape[0], src.shape[0], 6)
    for f in range(3):
        alone, estimate = ni.six_integrals_grid(k_p[f], k_m[f], obs, src, tol=1e-7, return_error=True)
        assert rows[f].tobytes() == alone.tobytes() and estimates[f] == estimate


def test_homogeneous_sweep_meets_the_closed_form():
    # k_m = k_p: every frequency's rows against e^(-jkR)/R and its derivatives, in units where
    # k_p = 1 (the row error the tol bounds); the 1.5 covers the closed form's own rounding.
    k = np.array([0.4, 1.0, 2.5])
    rho, z, zp = np.array([0.3, 2.0, 5.0, 0.0]), np.array([0.5, 0.0, 1.0, 0.7]), np.array([-0.2, -1.0, 0.0, -0.1])
    tol = 1e-8
    rows = ni.six_integrals(k, k.astype(complex), rho, z, zp, tol=tol)
    for f, kf in enumerate(k):
        unit = np.array([1 / kf, kf, 1.0, 1 / kf, 1 / kf, 1 / kf])
        want = homogeneous_closed_form(kf, rho, z - zp)
        assert np.all(row_relative_error(rows[f] * unit, want * unit) <= 1.5 * tol)


def test_ground_wavenumbers_of_frequencies():
    freqs = np.array([1e5, 7e6, 3e8])
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, freqs)
    assert k_p.dtype == np.float64 and k_m.dtype == np.complex128 and k_p.shape == k_m.shape == (3,)
    for f, hz in enumerate(freqs):  # each that of its frequency alone, bit for bit
        assert (k_p[f], k_m[f]) == ni.ground_wavenumbers(13, 5e-3, float(hz))
    w = 2 * np.pi * freqs  # and the textbook formula
    np.testing.assert_allclose(k_m, w / C_0 * np.sqrt(13 * (1 - 1j * 5e-3 / (w * EPS_0 * 13))), rtol=1e-14)
    k_p, k_m = ni.ground_wavenumbers(4, freq_hz=[1e6, 2e6], tan_delta=0.1)
    np.testing.assert_allclose(k_m / k_p, np.sqrt(4 * (1 - 0.1j)), rtol=1e-15)


def test_empty_sweep_and_empty_pairs():
    assert ni.six_integrals(np.zeros(0), np.zeros(0, complex), [1.0, 2.0], 0.5, -0.5).shape == (0, 2, 6)
    assert ni.six_integrals([1.0, 2.0], [2 - 1j, 3 - 1j], np.zeros(0), 0.5, -0.5).shape == (2, 0, 6)
    wire, _ = _points()
    rows, estimates = ni.six_integrals_grid([1.0, 2.0], [2 - 1j, 3 - 1j], wire, np.zeros((0, 3)), return_error=True)
    assert rows.shape == (2, 5, 0, 6) and estimates.tolist() == [0.0, 0.0]


GOOD = dict(rho=[0.5, 1.0], z=0.2, zp=-0.1)
# (k_p, k_m, error, words of the message)
REFUSED = {
    "2-d k_p": (np.ones((2, 2)), 2 - 1j, ValueError, "k_p must be a number or a 1-d array"),
    "lengths differ": ([1.0, 2.0], [2 - 1j] * 3, ValueError, "one length"),
    "bad k_m at 1": ([1.0, 1.0], [2 - 1j, 2 + 1j], ValueError, "at frequency 1 (k_p[1], k_m[1]): k_m = (2+1j) has Im"),
    "NaN k_p at 1": (np.array([1.0, np.nan]), [2 - 1j] * 2, ValueError,
                     "at frequency 1 (k_p[1], k_m[1]): k_p must be finite and > 0 (the upper medium's real "
                     "wavenumber), got nan"),
    "complex k_p at 0": ([1j, 1.0], [2 - 1j, 2 - 1j], TypeError, "at frequency 0 (k_p[0], k_m[0]): k_p must be a real"),
    "ground at 2 out of the domain": ([1.0, 1.0, 1.0], [2 - 1j, 2 - 1j, 0.5 + 0j], ValueError,
                                      "at frequency 2 (k_p[2], k_m[2]): |k_m|/k_p = 0.5"),
    "pair at 1 out of the domain": ([1.0, 2e4], [2 - 1j, 4e4 - 1j], ValueError,
                                    "at frequency 1 (k_p[1], k_m[1]): rho[0] = 0.5 is outside the domain"),
}


@pytest.mark.parametrize("name", REFUSED)
@pytest.mark.parametrize("grid", [False, True], ids=["pairs", "grid"])
def test_refused_sweeps_name_the_frequency_before_any_fill(name, grid, monkeypatch):
    k_p, k_m, error, words = REFUSED[name]
    if grid:
        words = words.replace("rho[0]", "rho (from obs[0] to src[0])")
    filled = []
    fill_columns = _fill.fill_columns
    monkeypatch.setattr("near_interface._fill.fill_columns", lambda *a, **k: filled.append(1) or fill_columns(*a, **k))
    monkeypatch.setattr("near_interface._grid.fill_columns", lambda *a, **k: filled.append(1) or fill_columns(*a, **k))
    with pytest.raises(error) as e:
        if grid:
            ni.six_integrals_grid(k_p, k_m, [[0.0, 0.0, 0.2], [0.0, 0.5, 0.1]], [[0.5, 0.0, -0.1], [1.0, 0.0, -0.1]])
        else:
            ni.six_integrals(k_p, k_m, **GOOD)
    assert words in str(e.value) and not filled


@pytest.mark.parametrize("freq_hz, words", [
    ([1e6, -2.0], "freq_hz[1] = -2.0 must be a finite number > 0"),
    ([[1e6]], "freq_hz must be a number or a 1-d array"),
    ([], "sigma must be a finite number >= 0"),
])
def test_ground_wavenumbers_refuse_bad_frequencies(freq_hz, words):
    with pytest.raises(ValueError, match=words.replace("[", r"\[").replace("]", r"\]")):
        ni.ground_wavenumbers(13, -1.0 if not freq_hz else 5e-3, freq_hz)


def test_a_sweep_checks_the_memory_of_all_its_frequencies(monkeypatch):
    # 1e5 pairs fit alone in 4 GB, not at 1e4 frequencies: refused by size before any fill
    monkeypatch.setattr("near_interface._memory.memory_limit", lambda: 4e9)
    with pytest.raises(MemoryError, match="at 10000 frequencies"):
        ni.six_integrals(np.ones(10**4), np.full(10**4, 2 - 1j), np.linspace(0.1, 1.0, 10**5), 0.2, -0.1)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster, timeout=120) as c:
        yield c


@pytest.mark.parametrize("executor", ["progress", "cluster"])
def test_chunked_and_cluster_sweeps_are_the_local_sweep(executor, request):
    # the chunks of every frequency's fill, and one deadline over the whole sweep
    rho, z, zp = _wire_fill()
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, np.array([2e6, 8e6]))
    local = ni.six_integrals(k_p, k_m, rho, z, zp, tol=1e-7)
    if executor == "progress":
        pytest.importorskip("tqdm")
        kw = dict(progress=True)
    else:
        kw = dict(client=request.getfixturevalue("client"), timeout=120)
    assert ni.six_integrals(k_p, k_m, rho, z, zp, tol=1e-7, **kw).tobytes() == local.tobytes()
