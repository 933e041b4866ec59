"""near_interface_six_columns_band: one rule shared by each band of columns. A band of one column
is the fast columns entry to the bit; wider bands agree with the fast entry and the adaptive path
as closely as each column's own rule does; rows depend on the bands only; bad bands are refused.
The front door's bands: whole bands per call, chunked fills bitwise one call, rows within tol."""

import re

import numpy as np
import pytest

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _errors, _fill, _grouping, _model, _plan
from references import row_relative_error

GX, GW = np.polynomial.legendre.leggauss(8)
GROUNDS = {"dry sand": np.sqrt(3 - 0.18j), "average": np.sqrt(15 * (1 - 0.6j)), "sea water": np.sqrt(81 * (1 - 158j))}
# Bands that straddle rho -> 0 (rho = 0 and 1e-305 are laid out as the limit, one ray), a
# middle band, and bands at large k*rho (up to 1.7e4 over sea water).
BANDS = [[0.0, 1e-305, 1e-3, 0.01, 0.03], [0.3, 0.35, 0.4, 0.45], [2.0, 2.4, 2.8], [100.0, 110.0, 130.0, 150.0]]
SHAPES = {"full": (), "coarse": (30.0, 1.0, False)}


def layout(bands, seed=5, most=3):
    """Columns at the bands' rho with 1..most random members each; z - zp down to 0.05."""
    rng = np.random.default_rng(seed)
    rho = np.array([r for b in bands for r in b])
    sizes = rng.integers(1, most + 1, rho.size)
    offsets = np.concatenate(([0], np.cumsum(sizes)))
    z, zp = rng.uniform(0, 0.5, offsets[-1]), -rng.uniform(0, 0.5, offsets[-1])
    z[0], zp[0] = 0.0, -0.05
    return rho, offsets, z, zp, np.concatenate(([0], np.cumsum([len(b) for b in bands])))


def call(entry, k_m, rho, offsets, z, zp, *extra, p=3, n_threads=1, shape=()):
    return entry(1.0, k_m, rho, offsets, z, zp, 1.5, p, 3.0, n_threads, GX, GW, *extra, *shape)


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES)
@pytest.mark.parametrize("k_m", GROUNDS.values(), ids=GROUNDS)
def test_band_of_one_column_is_the_fast_entry(k_m, shape):
    rho, offsets, z, zp, _ = layout(BANDS)
    got = call(nia.near_interface_six_columns_band, k_m, rho, offsets, z, zp, np.arange(rho.size + 1), shape=shape)
    want = call(nia.near_interface_six_columns_fast, k_m, rho, offsets, z, zp, shape=shape)
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("k_m", GROUNDS.values(), ids=GROUNDS)
def test_bands_agree_with_the_fast_entry_and_the_adaptive_path(k_m):
    # Per band, the shared rule's worst row error against the adaptive path at rtol 1e-13 is
    # about the columns' own rules' (the bound leaves room for rounding).
    rho, offsets, z, zp, bands = layout(BANDS)
    got = call(nia.near_interface_six_columns_band, k_m, rho, offsets, z, zp, bands, p=4, n_threads=0)
    own = call(nia.near_interface_six_columns_fast, k_m, rho, offsets, z, zp, p=4, n_threads=0)
    sizes = np.diff(offsets)
    adaptive = nia.near_interface_six_batch(1.0, k_m, np.repeat(rho, sizes), z, zp, 1e-13, 40.0, 40, 0.5, GX, GW)
    band_err, own_err = row_relative_error(got, adaptive), row_relative_error(own, adaptive)
    for a, b in zip(offsets[bands[:-1]], offsets[bands[1:]]):
        assert band_err[a:b].max() <= 5 * own_err[a:b].max() + 2e-11
        assert row_relative_error(got[a:b], own[a:b]).max() <= 5 * own_err[a:b].max() + 2e-11


def test_rows_depend_on_the_bands_only():
    # A band holding a column of 3000 members: on two threads its columns are shared out and
    # that column's members too; one thread, other thread counts and one call per band agree.
    rho, offsets, z, zp, bands = layout(BANDS[1:3], seed=8)
    rng = np.random.default_rng(9)
    big_z, big_zp = rng.uniform(0, 2, 3000), -rng.uniform(0.01, 2, 3000)
    z, zp = np.concatenate((z[:1], big_z, z[1:])), np.concatenate((zp[:1], big_zp, zp[1:]))
    offsets = np.concatenate(([0], offsets[1:] + 3000))
    runs = [call(nia.near_interface_six_columns_band, GROUNDS["average"], rho, offsets, z, zp, bands, n_threads=t)
            for t in (1, 2, 0, -1)]
    assert all(r.tobytes() == runs[0].tobytes() for r in runs[1:])
    apart = []
    for a, b in zip(bands[:-1], bands[1:]):
        o = offsets[a:b + 1]
        apart.append(call(nia.near_interface_six_columns_band, GROUNDS["average"], rho[a:b], o - o[0],
                          z[o[0]:o[-1]], zp[o[0]:o[-1]], [0, b - a], n_threads=2))
    assert np.concatenate(apart).tobytes() == runs[0].tobytes()
    assert np.all(np.isfinite(runs[0]))


def test_empty_columns_and_bands_add_nothing():
    rho, offsets, z, zp, bands = layout(BANDS[1:2])
    plain = call(nia.near_interface_six_columns_band, 2 + 0.5j, rho, offsets, z, zp, bands)
    rho2 = np.concatenate(([np.nan], rho[:2], [np.inf], rho[2:]))
    offsets2 = np.concatenate(([0], offsets[:3], offsets[2:]))
    padded = call(nia.near_interface_six_columns_band, 2 + 0.5j, rho2, offsets2, z, zp, [0, 0, 1, 6, 6])
    assert padded.tobytes() == plain.tobytes()


BAD_BANDS = [
    ("2-D", [[0, 2]], "bands must be 1-D"),
    ("fraction", [0, 1.5, 2], "bands must be integers"),
    ("empty", [], "bands must span 0 .. len(rho)"),
    ("short", [0, 1], "bands must span 0 .. len(rho)"),
    ("late start", [1, 2], "bands must span 0 .. len(rho)"),
    ("decreasing", [0, 2, 1, 2], "bands must be non-decreasing"),
]


@pytest.mark.parametrize("bands, message", [c[1:] for c in BAD_BANDS], ids=[c[0] for c in BAD_BANDS])
def test_bad_bands_are_refused_by_name(bands, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(nia.near_interface_six_columns_band, 2 + 0.5j, [0.3, 1.0], [0, 2, 3], [0.5, 0.0, 1.0],
             [-0.5, -0.2, 0.0], np.array(bands))


@pytest.mark.parametrize("bad", [dict(p=21), dict(offsets=[0, 1, 1]), dict(z=[0.5, -1.0, 1.0]),
                                 dict(rho=[0.3, np.inf])], ids=["p", "offsets", "z", "rho"])
def test_checks_are_the_columns_entrys(bad):
    args = {**dict(rho=[0.3, 1.0], offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp=[-0.5, -0.2, 0.0], p=2), **bad}
    p = args.pop("p")
    with pytest.raises(ValueError) as want:
        call(nia.near_interface_six_columns_fast, 2 + 0.5j, *args.values(), p=p)
    with pytest.raises(ValueError) as got:
        call(nia.near_interface_six_columns_band, 2 + 0.5j, *args.values(), [0, 2], p=p)
    assert str(got.value) == str(want.value)


def test_band_rule_too_large_raises_memory_error():
    with pytest.raises(MemoryError, match="^band 0 needs .*column scratch budget"):
        call(nia.near_interface_six_columns_band, 2 + 0.5j, [0.3, 1.0], [0, 2, 3], [0.5, 0.0, 1.0],
             [-0.5, -0.2, 0.0], [0, 2], p=20)


# ---------------------------------------------------------------------------------------------
# The front door: rule-dominated columns (few members each) go to the band entry in bands that
# every cut of a chunked fill respects.

def scattered_fill(n=500, seed=2):
    """Random (rho, z, zp) over average ground: one member per rho, nothing recurs."""
    rng = np.random.default_rng(seed)
    return rng.uniform(0.05, 30, n), rng.uniform(0, 2, n), -rng.uniform(0, 2, n)


def test_front_door_cuts_fall_on_band_starts():
    rho, z, zp = scattered_fill()
    k_m = GROUNDS["average"]
    cols = _grouping.group_columns(rho, z, zp, 1e-8, abs(k_m))
    columns = np.arange(cols.n_columns, dtype=np.int64)
    settings = _model.Settings(path="columns", ng=8, p=2)
    one = _plan.column_calls(1.0, k_m, cols, columns, settings, 1)
    assert [c.fn for c in one] == [nia.near_interface_six_columns_band]
    bands = one[0].args[12]
    assert 1 < bands.size - 1 < cols.n_columns
    rows = one[0].fn(*one[0].args)
    chunks = _plan.column_calls(1.0, k_m, cols, columns, settings, 1, n_chunks=7)
    assert len(chunks) > 1
    offsets = one[0].args[3]
    for c in chunks:
        at = np.flatnonzero(np.isin(one[0].members, c.members))
        first, last = np.searchsorted(offsets, [at[0], at[-1]], side="right") - 1
        assert first in bands and last + 1 in bands  # whole bands only
        assert c.fn(*c.args).tobytes() == rows[at].tobytes()


@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_front_door_fill_on_bands_is_within_tol_and_chunks_are_one_call(tol, monkeypatch):
    pytest.importorskip("tqdm")
    rho, z, zp = scattered_fill()
    k_m = GROUNDS["average"]
    done = _fill.fill(1.0, k_m, rho, z, zp, tol=tol)
    assert ni.six_integrals(1.0, k_m, rho, z, zp, tol=tol, progress=True).tobytes() == done.rows.tobytes()
    sample = np.arange(0, rho.size, 5)
    want = nia.near_interface_six_batch(1.0, k_m, rho[sample], z[sample], zp[sample], 1e-13, 40.0, 40, 0.5, GX, GW)
    err = _errors.row_errors(done.rows[sample], want, 1.0)
    assert done.estimate <= tol and np.all(err <= done.row_bounds[sample])
    monkeypatch.setattr(_plan, "BAND_ENTRY", "(no band entry)")  # every column on its own rule
    own = _fill.fill(1.0, k_m, rho, z, zp, tol=tol)
    assert _errors.worst_row_error(done.rows, own.rows, 1.0) <= tol
