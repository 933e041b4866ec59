#pragma once
// Size of a vector of complex values: the largest modulus, each by hypot, with a
// NaN modulus counted as 0 so that a NaN component never drives a decision.
#include <cmath>
#include <complex>

namespace kv_contour {

using cplx = std::complex<double>;

/// hypot(Re v, Im v), or 0 when that is NaN.
inline double modulus_or_zero(const cplx& v) {
    const double m = std::hypot(v.real(), v.imag());
    return m == m ? m : 0.0;
}

/// Largest modulus of v[0..N-1]; NaN moduli count as 0, an all-NaN vector gives 0.
template <int N>
inline double max_modulus(const cplx* v) {
    double best = 0.0;
    for (int k = 0; k < N; ++k) {
        const double m = std::hypot(v[k].real(), v[k].imag());
        if (m > best) best = m;  // NaN never wins
    }
    return best;
}

}  // namespace kv_contour
