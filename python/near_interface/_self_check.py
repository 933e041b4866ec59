"""The self-check: a band's error estimated on a sample of its columns as the change from the
fill's rows to a rule twice as fine, and the band's rule raised until the estimate is small."""
from __future__ import annotations

from dataclasses import replace

import numpy as np

from . import _model
from ._errors import worst_row_error
from ._grouping import Columns
from ._model import Settings
from ._plan import Part, column_calls
from ._types import Indices, Rows

# The self-check raises p while its estimate exceeds tol / SELF_CHECK_MARGIN: the estimate is
# the change from the fill's rows at p to p + 1, about the error at p when the rule converges.
SELF_CHECK_MARGIN = 3.0
# Members of a sampled column that the self-check recomputes: the closest pair (it sets the
# column's extents, so the sample's rule is the column's own), the farthest and the middle one.
SAMPLE_MEMBERS = 3
# Each band samples its farthest and its hardest column, and its nearest one once it has this
# many columns (each sampled column costs about two rule builds of the fill's).
SAMPLE_BOTH_ENDS = 64


def _sample_columns(k_p: float, cols: Columns, part: Part) -> list[int]:
    """Columns of the part that the self-check recomputes: the farthest one, the one whose
    closest pair is hardest (far out and near the interface: largest k rho / (1 + k dz)), and
    in a band of many columns also the nearest one."""
    columns = part.columns
    # every column holds at least one member, so each reduceat segment is non-empty
    dz_min = np.minimum.reduceat(cols.z - cols.zp, cols.offsets[:-1])[columns]
    picks = {int(columns[-1]), int(columns[int(np.argmax(k_p * cols.rho[columns] / (1.0 + k_p * dz_min)))])}
    if columns.size >= SAMPLE_BOTH_ENDS:
        picks.add(int(columns[0]))
    return sorted(picks)


def _sample_members(cols: Columns, c: int) -> Indices:
    lo, hi = int(cols.offsets[c]), int(cols.offsets[c + 1])
    order = np.argsort(cols.z[lo:hi] - cols.zp[lo:hi], kind="stable")
    pick = order[np.unique(np.linspace(0, order.size - 1, min(SAMPLE_MEMBERS, order.size)).round().astype(int))]
    members: Indices = (lo + pick).astype(np.int64)
    return members


def self_check(k_p: float, k_m: complex, cols: Columns, part: Part, tol: float, n_threads: int,
               rows: Rows) -> Part:
    """The part on the settings its sample asks for, with their error estimate.

    The estimate is the change from the fill's rows (at p) to p + 1 on the part's sample; p
    rises (on the whole part) while it exceeds tol / SELF_CHECK_MARGIN, up to P_MAX, and past
    that the part goes to the adaptive path. Where the returned settings differ from the
    part's, its rows must be computed again. An adaptive part is returned as it is.
    """
    if part.settings.path != "columns":
        return part
    picks = _sample_columns(k_p, cols, part)
    members = [_sample_members(cols, c) for c in picks]
    columns = np.array(picks, dtype=np.int64)
    order = np.concatenate(members)

    def run(settings: Settings) -> Rows:
        (call,) = column_calls(k_p, k_m, cols, columns, settings, n_threads, 1, members)
        return call.fn(*call.args)

    settings, coarse = part.settings, rows[order]
    while True:
        fine = run(settings.finer())
        estimate = worst_row_error(coarse, fine, k_p)
        if estimate <= tol / SELF_CHECK_MARGIN or settings.p >= _model.P_MAX:
            break
        settings, coarse = settings.finer(), fine
    if estimate > tol / SELF_CHECK_MARGIN:
        # The columns path cannot meet tol here: the adaptive path, at an rtol below tol,
        # unless the module refuses its work as too large (then the finest rule stays).
        try:
            adaptive = run(_model.adaptive_settings(tol))
        except ValueError:
            pass
        else:
            settings, estimate = _model.adaptive_settings(tol), worst_row_error(fine, adaptive, k_p)
    return replace(part, settings=settings, estimate=estimate)
