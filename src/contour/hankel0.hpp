#pragma once
// Order-0 Hankel function H0^(m)(zeta), m = 1 or 2, through the AMOS routine of xsf.
//
// Failures become NaN: a NaN argument, H0^(2)(0) (returned as (NaN, +inf) without a
// call), and the routine's input-error, overflow, total-loss and no-convergence codes.
// A partial loss of accuracy (code 3) and an underflow keep the routine's value.
#include <cmath>
#include <complex>
#include <limits>

#include <xsf/amos/amos.h>

namespace kv_contour {

/// H0^(m)(zeta) with the NaN rules above.
inline std::complex<double> hankel0(const std::complex<double>& zeta, int m) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(zeta.real()) || std::isnan(zeta.imag())) return {nan, nan};
    if (m == 2 && zeta.real() == 0.0 && zeta.imag() == 0.0)
        return {nan, std::numeric_limits<double>::infinity()};
    std::complex<double> slot(nan, nan);
    int ierr = 0;
    const int nz = xsf::amos::besh(zeta, 0.0, 1, m, 1, &slot, &ierr);
    if (nz == 0 && (ierr == 1 || ierr == 2 || ierr == 4 || ierr == 5)) return {nan, nan};
    return slot;
}

}  // namespace kv_contour
