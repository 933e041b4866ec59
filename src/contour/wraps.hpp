#pragma once
// Real-variable wrappers of a complex-argument integrand.
//
// Head: x in [0, a] runs along the sine arch of height delta (contour_geometry.hpp), which
// lifts the nodes off the real axis near the upper branch point; the values carry the
// Jacobian dlambda/dx.
// Tail: lambda = x + j*(+0), Jacobian 1.
#include <complex>

#include "contour/contour_geometry.hpp"

namespace kv_contour {

/// Sine-arch head of height delta over [0, a]; f is not owned.
template <int N, class F>
struct HeadWrap {
    const F* f;
    double a;
    double delta;
    /// The Jacobian's slope factor, formed once from a and delta.
    double slope = arch_slope(a, delta);

    void operator()(double x, std::complex<double>* out) const {
        const ArchPoint p = arch_point(x, a, delta, slope);
        const std::complex<double> jac(1.0, p.jac_im);
        (*f)(p.lambda, out);
        for (int k = 0; k < N; ++k) out[k] = out[k] * jac;
    }
};

/// Real-axis tail; the integrand always sees a +0 imaginary part.
template <int N, class F>
struct TailWrap {
    const F* f;

    void operator()(double x, std::complex<double>* out) const {
        (*f)(std::complex<double>(x, +0.0), out);
    }
};

}  // namespace kv_contour
