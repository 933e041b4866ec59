"""The probes of the error bound's checks: the members of a column that a check recomputes on
its reference rule. The closest member (least z - zp) sets the rule's extents and is the
hardest; the highest and the deepest are the column's other ends, and every other member lies
between them."""
from __future__ import annotations

import numpy as np

from ._grouping import Columns
from ._types import Indices

# Probes are found column by column in columns of this many members or more, and in calls of
# fewer columns than PROBE_LOOP_COLUMNS (three searches cost less than gathering the members).
PROBE_LOOP_SIZE = 512
PROBE_LOOP_COLUMNS = 16


def _first_where(hit: np.ndarray, starts: Indices) -> Indices:
    """Per segment (starting at starts, all non-empty), the position of its first hit."""
    first: Indices = np.minimum.reduceat(np.where(hit, np.arange(hit.size), hit.size), starts)
    return first


def _column_probes(cols: Columns, lo: int, hi: int) -> list[int]:
    z, zp = cols.z[lo:hi], cols.zp[lo:hi]
    return [lo + int(np.argmin(z - zp)), lo + int(np.argmax(z)), lo + int(np.argmin(zp))]


def probes(cols: Columns, columns: Indices) -> tuple[Indices, Indices]:
    """The members of the given columns a check recomputes: per column its closest (least
    z - zp), its highest and its deepest (each the first such, each once, in increasing
    order). Returns them one column after another, and their count per column."""
    lo, hi = cols.offsets[columns], cols.offsets[columns + 1]
    if columns.size < PROBE_LOOP_COLUMNS:
        picked = [sorted(set(_column_probes(cols, a, b))) for a, b in zip(lo.tolist(), hi.tolist())]
        return np.array([m for p in picked for m in p], dtype=np.int64), np.array([len(p) for p in picked])
    # A large column takes three searches of its own, the small ones are taken all at once.
    loop = hi - lo >= PROBE_LOOP_SIZE
    picks = np.empty((columns.size, 3), dtype=np.int64)
    if loop.any():
        picks[loop] = [_column_probes(cols, a, b) for a, b in zip(lo[loop].tolist(), hi[loop].tolist())]
    if not loop.all():
        sizes = (hi - lo)[~loop]
        starts = np.cumsum(sizes) - sizes
        members = np.repeat(lo[~loop] - starts, sizes) + np.arange(int(sizes.sum()))
        z, zp = cols.z[members], cols.zp[members]
        dz = z - zp
        picks[~loop] = members[np.stack([
            _first_where(dz == np.repeat(np.minimum.reduceat(dz, starts), sizes), starts),
            _first_where(z == np.repeat(np.maximum.reduceat(z, starts), sizes), starts),
            _first_where(zp == np.repeat(np.minimum.reduceat(zp, starts), sizes), starts)], axis=1)]
    picks.sort(axis=1)
    once = np.ones(picks.shape, dtype=bool)
    once[:, 1:] = picks[:, 1:] != picks[:, :-1]
    chosen: Indices = picks[once]
    counts: Indices = once.sum(axis=1)
    return chosen, counts
