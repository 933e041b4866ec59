#pragma once
// Real-variable wrappers of a complex-argument integrand.
//
// Head: x in [0, a] runs along the sine arch lambda(x) = x + j*delta*sin(pi*x/a), which
// lifts the nodes off the real axis near the upper branch point; the values carry the
// Jacobian dlambda/dx = 1 + j*delta*(pi/a)*cos(pi*x/a).
// Tail: lambda = x + j*(+0), Jacobian 1.
#include <cmath>
#include <complex>

namespace kv_contour {

/// Sine-arch head of height delta over [0, a]; f is not owned.
template <int N, class F>
struct HeadWrap {
    const F* f;
    double a;
    double delta;
    /// (pi/a)*delta, the slope factor of the Jacobian, formed once from a and delta.
    double slope = (3.141592653589793 / a) * delta;

    void operator()(double x, std::complex<double>* out) const {
        constexpr double pi = 3.141592653589793;
        const double t = (x * pi) / a;
        const double s = std::sin(t);
        const double c = std::cos(t);
        const std::complex<double> lambda(x, delta * s);
        const std::complex<double> jac(1.0, c * slope);
        (*f)(lambda, out);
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
