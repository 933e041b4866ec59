#pragma once
// The six spectral kernels of a point pair (observation height z >= 0, source depth
// zp <= 0) at a complex spectral point lambda: the kernel factors (kernel_factors.hpp)
// over the numerator T = 2*X*lambda, X = exp(g_m*zp - g_p*z).
#include <cmath>
#include <complex>
#include <limits>

#include "contour/special/bessel_j0_j1.hpp"
#include "contour/branch.hpp"
#include "contour/kernel_factors.hpp"

namespace kv680 {

using cplx = std::complex<double>;

/// exp(E) with explicit handling of the cases where the library exponential's rules matter.
inline cplx exp_of_exponent(double re, double im) {
    if (im == 0.0) return {std::exp(re), im};
    if (re == -HUGE_VAL) {
        const double y = std::isfinite(im) ? im : 1.0;
        const double e = std::exp(re);
        return {e * std::cos(y), e * std::sin(y)};
    }
    if (re == HUGE_VAL && !std::isfinite(im)) return {HUGE_VAL, std::numeric_limits<double>::quiet_NaN()};
    const double e = std::exp(re);
    return {e * std::cos(im), e * std::sin(im)};
}

/// The six bare kernels of one point pair.
struct CoreSix {
    double z;
    double zp;
    cplx k_p;
    cplx k_m;
    cplx k_p2;
    cplx k_m2;

    void operator()(const cplx& lambda, cplx* out) const {
        const cplx gp = kv_branch::vertical_wavenumber(lambda, k_p);
        const cplx gm = kv_branch::vertical_wavenumber(lambda, k_m);
        const double e_re = gm.real() * zp - gp.real() * z;
        const double e_im = gm.imag() * zp - gp.imag() * z;
        const cplx X = exp_of_exponent(e_re, e_im);
        kv_contour::kernel_factors((2.0 * X) * lambda, gp, gm, k_p2, k_m2, out);
    }
};

/// The six kernels times J0(lambda*rho); `core` is not owned.
struct J0Core {
    const CoreSix* core;
    double rho;

    void operator()(const cplx& lambda, cplx* out) const {
        (*core)(lambda, out);
        const cplx zeta(lambda.real() * rho, lambda.imag() * rho);
        const cplx j0 = kv_contour::bessel_j0(zeta);
        for (int i = 0; i < 6; ++i) out[i] = out[i] * j0;
    }
};

}  // namespace kv680
