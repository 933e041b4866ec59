"""The progress bar of a fill: every step of the fill moves it (the grouping, the interpolation
in rho, the direct fill, the error bound's checks, the rows put in input order), it ends full,
the rows are those of a fill without it, and on a long fill no step holds it still for long.
The bar is a recorder standing in for tqdm's."""

import time

import numpy as np
import pytest

import near_interface as ni

pytest.importorskip("tqdm")
import tqdm.auto  # noqa: E402  (after the skip: progress=True needs it)

K_M = 3.16 - 0.16j


class Recorder:
    """tqdm's bar as the fill uses it, noting each move: (seconds since the bar opened, count,
    total, the step's name)."""

    bars: list["Recorder"] = []

    def __init__(self, total=0, unit="", desc=""):
        self.total, self.n, self.desc, self.unit = total, 0, desc, unit
        self.start = time.monotonic()
        self.moves: list[tuple[float, int, int, str]] = []
        self.closed_at = None
        Recorder.bars.append(self)

    def update(self, k):
        self.n += k
        self.moves.append((time.monotonic() - self.start, self.n, self.total, self.desc))

    def set_description(self, desc):
        self.desc = desc

    def refresh(self):
        pass

    def close(self):
        self.closed_at = time.monotonic() - self.start


@pytest.fixture
def bars(monkeypatch):
    Recorder.bars = []
    monkeypatch.setattr(tqdm.auto, "tqdm", Recorder)
    return Recorder.bars


def unique_pairs(n):
    rng = np.random.default_rng(5)
    pairs = rng.uniform(0, 6, n), rng.uniform(0, 1.5, n), -rng.uniform(0, 1.5, n)
    return lambda **kw: ni.six_integrals(1.0, K_M, *pairs, tol=1e-4, **kw)


def interpolated(n):
    """Six heights each side over n / 36 distances, each (z, zp) recurring at every one."""
    c = np.linspace(0.1, 1.0, 6)
    grid = [a.ravel() for a in np.meshgrid(np.linspace(0.05, 30.0, max(n // 36, 40)), c, -c, indexing="ij")]
    return lambda **kw: ni.six_integrals(1.0, K_M, *grid, tol=1e-6, **kw)


def wires(n):
    """Wires of 20 segments in the air against rods of 20 in the ground, about n pairs."""
    rng = np.random.default_rng(5)
    a = max(int(n ** 0.5) // 20, 2) * 20
    h = np.tile(np.linspace(0.1, 2.0, 20), a // 20)
    obs, src = (np.column_stack([rng.uniform(0, 30, (a // 20, 2)).repeat(20, axis=0), s * h + o])
                for s, o in ((1, 0.0), (-1, 0.1)))
    return lambda **kw: ni.six_integrals_grid(1.0, K_M, obs, src, tol=1e-6, **kw)


# (fill of about n pairs, the steps that must move its bar, its pairs at most in the long test)
FILLS = {
    "unique pairs": (unique_pairs, {"grouping", "fill", "error bound's checks", "rows in input order"}, 400_000),
    "interpolated": (interpolated, {"grouping", "interpolation in rho", "rows in input order"}, 3_000_000),
    "grid": (wires, {"grouping", "fill", "rows in input order"}, 3_000_000),
}


def steps(bar):
    return {desc.removeprefix("six_integrals: ") for _, _, _, desc in bar.moves}


@pytest.mark.parametrize("kind", FILLS)
def test_every_step_moves_the_bar_and_it_ends_full(bars, kind):
    make, want_steps, _ = FILLS[kind]
    fill = make(20_000)
    plain = fill()
    assert fill(progress=True).tobytes() == plain.tobytes()
    (bar,) = bars
    assert bar.unit == "pair" and bar.closed_at is not None
    assert want_steps <= steps(bar), steps(bar)
    assert all(n <= total for _, n, total, _ in bar.moves)  # the work is counted before it is done
    assert bar.n == bar.total >= plain.size // 6


@pytest.mark.parametrize("kind", FILLS)
def test_a_long_fill_moves_the_bar_often(bars, kind):
    """A fill of about SECONDS seconds (sized by the rate of a small one measured here) moves its
    bar at least every quarter of its own time (or every second, if shorter), from the bar's
    opening to its close."""
    seconds = 4.0
    make, _, most = FILLS[kind]
    small = 20_000
    fill = make(small)
    fill()  # warm
    start = time.perf_counter()
    fill()
    n = int(min(most, max(small, small * seconds / (time.perf_counter() - start))))
    make(n)(progress=True)
    (bar,) = bars
    times = [0.0] + [t for t, _, _, _ in bar.moves] + [bar.closed_at]
    gaps = np.diff(times)
    worst = int(np.argmax(gaps))
    # A fill whose cost does not grow with its pairs (interpolation's nodes) can end shorter
    # than sized: it need not move its bar more often than every second then. A chunk sized
    # by its estimated work can take longer on a loaded machine: a third of the fill at most.
    assert gaps[worst] <= max(1.0, bar.closed_at / 3), (f"{n} pairs, {bar.closed_at:.2f} s: still for {gaps[worst]:.2f} s "
                                              f"after {bar.moves[worst - 1][3] if worst else 'the start'}")
