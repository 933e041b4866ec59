#pragma once
// Order-0 Hankel function H0^(m)(zeta), m = 1 or 2, through the AMOS routine of xsf.
//
// Failures become NaN: a NaN argument and H0^(2)(0) (returned as (NaN, +inf)) without a
// call, and the routine's codes by xsf's own mapping (ierr_to_sferr, set_error_and_nan):
// input error, overflow, total loss and no convergence give NaN; a partial loss of
// accuracy and an underflow keep the routine's value.
#include <cmath>
#include <complex>
#include <limits>

#include <xsf/amos.h>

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
    xsf::set_error_and_nan("hankel0", xsf::ierr_to_sferr(nz, ierr), slot);
    return slot;
}

}  // namespace kv_contour
