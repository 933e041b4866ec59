#pragma once
// J0(z) and J1(z)/z for complex z.
//
// The method is chosen from s = |z|^2 (formed without a square root):
//   s < 1e-12        two-term series      J0 = 1 - z^2/4,  J1/z = 1/2 - z^2/16
//   1e-12 <= s < 64  ascending series     sum of (-z^2/4)^k / (k!)^2 and its J1 twin
//   64 <= s < 625    Miller's backward recurrence, normalised by J0 + 2(J2 + J4 + ...) = 1
//   s >= 625         Hankel's asymptotic expansion P(nu, w), Q(nu, w), nu = 0, 1
// Both functions are even, so the work runs at w = +-z with Re w >= 0; on the real
// axis it runs in real arithmetic at |x| and both outputs get a +0 imaginary part.
// References: Abramowitz & Stegun 9.1.10, 9.1.27 (recurrence), 9.2.5-9.2.10
// (asymptotic expansion); Press et al., Numerical Recipes, 6.5 (Miller's method).
// bessel_j0 runs the same steps for J0 alone: the J1 twin of the power series still
// decides when that series stops, but the J1 side of the other methods and the final
// quotient are left out, so its J0 is bit for bit that of bessel_j0_j1x.
#include <cmath>
#include <complex>

#include "contour/constants.hpp"
#include "contour/special/inv_table.hpp"

namespace kv_contour {

namespace detail_bessel {

using cplx = std::complex<double>;

/// Squared modulus without a square root.
inline double abs2(const cplx& v) { return v.real() * v.real() + v.imag() * v.imag(); }

/// Up to 79 terms after the leading ones, the table reaches KV_INV[80].
inline constexpr int KV_SERIES_TERMS = 79;
/// The asymptotic series diverges; it never uses more than 40 terms.
inline constexpr int KV_ASYMPTOTIC_TERMS = 40;

// Ascending series for J0 and J1/w (s < 64). T holds (-w^2/4)^k/(k!)^2 and U holds
// (-w^2/4)^k/(2 k!(k+1)!); both stop when their terms are 1e-19 of the largest one.
template <class T>
inline void power_series(const T& q, T& j0, T& r) {
    T t = T(1.0), u = T(0.5);
    T s = t, rr = u;
    double mt = 1.0, mu = 0.25;
    for (int k = 1; k <= KV_SERIES_TERMS; ++k) {
        t = t * (q * (KV_INV[k] * KV_INV[k]));
        u = u * (q * (KV_INV[k] * KV_INV[k + 1]));
        s = s + t;
        rr = rr + u;
        const double t2 = abs2(cplx(t));
        const double u2 = abs2(cplx(u));
        if (t2 > mt) mt = t2;
        if (u2 > mu) mu = u2;
        if (t2 <= 1e-38 * mt && u2 <= 1e-38 * mu) break;
    }
    j0 = s;
    r = rr;
}

// Miller's backward recurrence b_{n-1} = (2n/w) b_n - b_{n+1}, from b_N = 1e-280,
// rescaled by 1e-250 whenever a part of b exceeds 1e250 (J1 only when WithJ1).
template <bool WithJ1, class T>
inline void miller(const T& c, double s, T& j0, T& j1) {
    const int n_start = 2 * static_cast<int>(std::floor(16.0 + 0.75 * std::sqrt(s)));
    T b_next = T(0.0);  // b_{n+1}
    T b = T(1e-280);    // b_n
    T sum = T(0.0), B0 = T(0.0), B1 = T(0.0);
    for (int n = n_start; n >= 1; --n) {
        if ((n & 1) == 0) sum = sum + 2.0 * b;
        T b_prev = (static_cast<double>(n) * c) * b - b_next;  // b_{n-1}
        if (WithJ1 && n == 2) B1 = b_prev;
        if (n == 1) B0 = b_prev;
        const cplx bp(b_prev);
        const double big = std::fabs(bp.real()) > std::fabs(bp.imag()) ? std::fabs(bp.real()) : std::fabs(bp.imag());
        if (big > 1e250) {
            b_prev = b_prev * 1e-250;
            b = b * 1e-250;
            sum = sum * 1e-250;
            if (WithJ1) B1 = B1 * 1e-250;
            B0 = B0 * 1e-250;
        }
        b_next = b;
        b = b_prev;
    }
    const T norm = B0 + sum;
    const T f = T(1.0) / norm;
    j0 = B0 * f;
    if (WithJ1) j1 = B1 * f;
}

// Hankel's P(nu, w) and Q(nu, w) with mu = 4 nu^2: t_k = t_{k-1} (mu - (2k-1)^2)/(8k w),
// signs + - on P at k = 0, 2 mod 4 and on Q at k = 1, 3 mod 4. The series stops at the
// first term that does not shrink (dropped) or below 1e-40 in squared modulus.
template <class T>
inline void hankel_pq(double mu, const T& v, T& P, T& Q) {
    T t = T(1.0);
    P = T(1.0);
    Q = T(0.0);
    double prev = HUGE_VAL;
    for (int k = 1; k <= KV_ASYMPTOTIC_TERMS; ++k) {
        const double m2 = static_cast<double>((2 * k - 1) * (2 * k - 1));
        const double ck = KV_INV[k] * ((mu - m2) * 0.125);
        t = t * (ck * v);
        const double e = abs2(cplx(t));
        if (e >= prev) break;
        switch (k & 3) {
            case 0: P = P + t; break;
            case 2: P = P - t; break;
            case 1: Q = Q + t; break;
            default: Q = Q - t; break;
        }
        if (e < 1e-40) break;
        prev = e;
    }
}

// The three non-trivial methods at w (complex, Re w >= 0) or a (real, a >= 0); j1 is
// only formed when WithJ1.
template <bool WithJ1, class T>
inline void j0_j1(const T& w, double s, T& j0, T& j1) {
    if (s < 64.0) {
        T r;
        power_series(T(w * w) * -0.25, j0, r);
        if (WithJ1) j1 = w * r;
    } else if (s < 625.0) {
        miller<WithJ1>(T(2.0) / w, s, j0, j1);
    } else {
        const T v = T(1.0) / w;
        T P0, Q0;
        hankel_pq(0.0, v, P0, Q0);
        const T r = std::sqrt(T(1.0) / (w * KV_PI));
        const T cw = std::cos(w), sw = std::sin(w);
        j0 = r * ((P0 + Q0) * cw + (P0 - Q0) * sw);
        if (WithJ1) {
            T P1, Q1;
            hankel_pq(4.0, v, P1, Q1);
            j1 = r * ((P1 + Q1) * sw + (Q1 - P1) * cw);
        }
    }
}

}  // namespace detail_bessel

/// J0(z) into j0 and J1(z)/z into j1x, for any complex z (NaN in, NaN out).
inline void bessel_j0_j1x(const std::complex<double>& z, std::complex<double>& j0,
                          std::complex<double>& j1x) {
    using cplx = std::complex<double>;
    const double x = z.real(), y = z.imag();
    const double s = x * x + y * y;
    if (s < 1e-12) {
        const cplx z2 = z * z;
        j0 = cplx(z2.real() * (-0.25) + 1.0, z2.imag() * (-0.25));
        j1x = cplx(z2.real() * (-0.0625) + 0.5, z2.imag() * (-0.0625));
        return;
    }
    if (y == 0.0) {
        // real axis, either sign of zero: real arithmetic, +0 imaginary parts
        const double a = std::fabs(x);
        double r0, r1;
        detail_bessel::j0_j1<true>(a, s, r0, r1);
        j0 = cplx(r0, 0.0);
        j1x = cplx(r1 / a, 0.0);
        return;
    }
    const cplx w = x >= 0.0 ? z : -z;
    cplx c0, c1;
    detail_bessel::j0_j1<true>(w, s, c0, c1);
    j0 = c0;
    j1x = c1 / w;
}

/// J0(z) alone, for any complex z: the first output of bessel_j0_j1x, bit for bit.
inline std::complex<double> bessel_j0(const std::complex<double>& z) {
    using cplx = std::complex<double>;
    const double x = z.real(), y = z.imag();
    const double s = x * x + y * y;
    if (s < 1e-12) {
        const cplx z2 = z * z;
        return cplx(z2.real() * (-0.25) + 1.0, z2.imag() * (-0.25));
    }
    if (y == 0.0) {
        double r0, r1 = 0.0;
        detail_bessel::j0_j1<false>(std::fabs(x), s, r0, r1);
        return cplx(r0, 0.0);
    }
    const cplx w = x >= 0.0 ? z : -z;
    cplx c0, c1;
    detail_bessel::j0_j1<false>(w, s, c0, c1);
    return c0;
}

}  // namespace kv_contour
