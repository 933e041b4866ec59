"""near_interface: the six interface integrals at a requested accuracy.

    import near_interface as ni
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)           # rad/m, e^(+jwt): Im k_m <= 0
    rows = ni.six_integrals(k_p, k_m, rho, z, zp, tol=1e-6)    # (n, 6) complex128, input order
    pot = ni.reflected_potentials(k_p, k_m, rho, z, zp)         # hx, hz, vz, phi and each pair's block

z and zp are the observation and source heights, each of either sign: a pair across the
interface, two points in the air or two in the ground (pair_blocks tells which).

Pairs are given in any order and may repeat; the front door groups them into columns,
picks the quadrature from the requested accuracy, checks every column against a finer rule, and
calls the native module _near_interface_accel.
"""
from ._openmp import load_module as _load_module

_load_module()  # before any module of the package imports it

from ._blocks import pair_blocks  # noqa: E402
from ._executors import WorkerSetupError  # noqa: E402
from ._fill import six_integrals  # noqa: E402
from ._grid import six_integrals_grid  # noqa: E402
from ._ground import ground_wavenumbers  # noqa: E402
from ._potentials import Parts, Potentials, reflected_potentials  # noqa: E402

__version__ = "0.1.0"
__all__ = ["Parts", "Potentials", "WorkerSetupError", "__version__", "ground_wavenumbers", "pair_blocks",
           "reflected_potentials", "six_integrals", "six_integrals_grid"]
