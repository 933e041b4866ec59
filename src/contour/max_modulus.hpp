#pragma once
// Size of a vector of complex values: the largest modulus, each by hypot, with a
// NaN modulus counted as 0 so that a NaN component never drives a decision; and the
// two decisions on sizes (segment tolerance, quiet ray panel) taken without a hypot per
// component where the squared moduli already settle them.
//
// When every part is finite and every squared modulus x^2 + y^2 is 0 (both parts 0) or
// lies in [2^-1000, 2^1000], sqrt(max_k (x_k^2 + y_k^2)) is within a few ulp of the
// largest hypot modulus. A comparison whose two sides are then more than a relative
// 1e-13 apart has the outcome it would have with the hypot moduli; anything closer, and
// any non-finite or extreme part, is decided with hypot itself.
#include <cmath>
#include <complex>

namespace kv_contour {

using cplx = std::complex<double>;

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

namespace detail_modulus {

/// Relative margin around the squared-modulus estimates (their error is below 1e-15).
inline constexpr double KV_MODULUS_MARGIN = 1e-13;

// Largest x^2 + y^2 over v[0..N-1] into s; false when some part is not finite or some
// squared modulus is outside the range where sqrt(x^2 + y^2) tracks hypot.
template <int N>
inline bool max_square(const cplx* v, double& s) {
    double best = 0.0;
    for (int k = 0; k < N; ++k) {
        const double x = v[k].real(), y = v[k].imag();
        const double q = x * x + y * y;
        if (q == 0.0) {
            if (x != 0.0 || y != 0.0) return false;  // both parts underflowed
        } else if (!(q >= 0x1p-1000 && q <= 0x1p1000)) {
            return false;  // tiny, huge, infinite or NaN
        }
        if (q > best) best = q;
    }
    s = best;
    return true;
}

}  // namespace detail_modulus

/// Whether max_k |d_k| <= rtol * ref, ref = max(scale, max_k |r_k|) floored at 1e-300,
/// with hypot moduli and NaN moduli counted as 0 (the adaptive segment's test).
template <int N>
inline bool within_tolerance(const cplx* r, const cplx* d, double rtol, double scale) {
    // ref as the segment test forms it from a given M: max(scale, M), then the floor
    const auto reference = [scale](double M) {
        double ref = scale;
        if (M > ref) ref = M;
        if (!(ref >= 1e-300)) ref = 1e-300;
        return ref;
    };
    double sr, sd;
    if (rtol > 0.0 && rtol < HUGE_VAL && detail_modulus::max_square<N>(r, sr) &&
        detail_modulus::max_square<N>(d, sd)) {
        constexpr double lo = 1.0 - detail_modulus::KV_MODULUS_MARGIN;
        constexpr double hi = 1.0 + detail_modulus::KV_MODULUS_MARGIN;
        const double M = std::sqrt(sr), E = std::sqrt(sd);
        if (E * hi <= rtol * reference(M * lo)) return true;
        if (E * lo > rtol * reference(M * hi)) return false;
    }
    const double M = max_modulus<N>(r);
    const double E = max_modulus<N>(d);
    return E <= rtol * reference(M);  // equality passes; a NaN threshold fails
}

/// Whether a ray panel is quiet: max_k |t_k| = 0, or max_k |p_k| < rtol * max_k |t_k|
/// (hypot moduli, NaN as 0; a NaN product is not quiet).
template <int N>
inline bool quiet_panel(const cplx* total, const cplx* panel, double rtol) {
    double st, sp;
    if (rtol > 0.0 && rtol < HUGE_VAL && detail_modulus::max_square<N>(total, st) &&
        detail_modulus::max_square<N>(panel, sp)) {
        if (st == 0.0) return true;
        constexpr double lo = 1.0 - detail_modulus::KV_MODULUS_MARGIN;
        constexpr double hi = 1.0 + detail_modulus::KV_MODULUS_MARGIN;
        const double T = std::sqrt(st), P = std::sqrt(sp);
        if (P * hi < rtol * (T * lo)) return true;
        if (P * lo >= rtol * (T * hi)) return false;
    }
    const double m_tot = max_modulus<N>(total);
    const double m_pan = max_modulus<N>(panel);
    return m_tot == 0.0 || m_pan < rtol * m_tot;
}

}  // namespace kv_contour
