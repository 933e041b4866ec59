"""Settings from a requested accuracy: the columns path's rule from the measured error model,
or the adaptive path where no measured rule meets the accuracy."""
from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Literal

from . import _model_table as table

# A rule is chosen only when its worst measured row error, times this, is within tol: the
# measurements sample grounds and geometries, unseen ones may sit a little above them.
MODEL_MARGIN = 10.0
# The adaptive path's rtol bounds each piece of the contour, not the row (pieces add up, and a
# loose rtol can be exceeded several times over), so it runs well below tol.
ADAPTIVE_RTOL_FRACTION = 1e-3
ADAPTIVE_RTOL_MIN = 1e-14
ADAPTIVE_DEPTH = 40
ADAPTIVE_DETOUR = 0.1
ADAPTIVE_LAM_MULT = 40.0
ADAPTIVE_NG = 8
# Largest resolution the self-check raises a rule to (every step doubles the rule's nodes);
# a part still above tol there goes to the adaptive path.
P_MAX = 7

# The native entry a part runs on: near_interface_six_columns or near_interface_six_batch.
Path = Literal["columns", "adaptive"]


@dataclass(frozen=True)
class Settings:
    """One path's settings: 'columns' (ng, p, detour, lam_mult) or 'adaptive' (rtol, ng)."""

    path: Path
    ng: int
    p: int = 0
    detour: float = ADAPTIVE_DETOUR
    lam_mult: float = ADAPTIVE_LAM_MULT
    rtol: float = 0.0

    def finer(self) -> Settings:
        """The same rule with every panel halved (p + 1)."""
        return replace(self, p=self.p + 1)


def band_of(krho: float) -> int:
    """Index of the model's distance band holding k_max * rho, k_max = max(|k_m|, k_p) (the
    last band holds all beyond)."""
    for i, top in enumerate(table.BANDS):
        if krho <= top:
            return i
    return len(table.BANDS) - 1


def adaptive_settings(tol: float) -> Settings:
    return Settings(path="adaptive", ng=ADAPTIVE_NG, rtol=max(tol * ADAPTIVE_RTOL_FRACTION, ADAPTIVE_RTOL_MIN))


def settings_for(tol: float, band: int) -> Settings:
    """The cheapest measured rule whose worst error in the band, with margin, is within tol;
    where none is, the most accurate one (the self-check then refines it)."""
    rules = [(ng, p, detour, lam_mult, cost, errors[band])
             for (ng, p, detour, lam_mult), cost, errors in zip(table.CANDIDATES, table.COSTS, table.ERRORS)]
    meeting = [r for r in rules if r[5] * MODEL_MARGIN <= tol]
    ng, p, detour, lam_mult, _, _ = min(meeting, key=lambda r: r[4]) if meeting else min(rules, key=lambda r: (r[5], r[4]))
    return Settings(path="columns", ng=ng, p=p, detour=detour, lam_mult=lam_mult)
