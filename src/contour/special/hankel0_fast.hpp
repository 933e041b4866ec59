#pragma once
// Fast order-0 Hankel value for the arguments of the rotated rays.
//
// The upper ray's arguments zeta = lambda*rho lie in the sector 0 <= arg zeta < pi/4
// (lambda = L + s*e^(i pi/4), L > 0), and the lower ray's are their mirror images, where
// H0^(2)(conj zeta) = conj H0^(1)(zeta). In that sector H0^(1) is computed from the smooth
// envelope f(zeta) = H0^(1)(zeta) e^(-i zeta) sqrt(zeta):
//
//   |zeta| < 1        ascending series  H0^(1) = J0 + i Y0,
//                       J0 = sum (-t)^k/(k!)^2, t = zeta^2/4,
//                       Y0 = (2/pi) [(log(zeta/2) + gamma) J0 + sum_(k>=1) (-1)^(k+1) H_k t^k/(k!)^2]
//   1 <= |zeta| < 64  f by the complex Taylor polynomial of the patch holding zeta
//                       (hankel0_table.hpp: 48 patches of 23-24 terms)
//   |zeta| >= 64      Hankel's expansion f = sqrt(2/pi) e^(-i pi/4) sum_(k<=10) i^k a_k / zeta^k,
//                       a_k = (-1)^k 1^2 3^2 ... (2k-1)^2 / (k! 8^k); the first term left out is
//                       below 1e-17 at |zeta| = 64
//   H0^(1) = f e^(i zeta) / sqrt(zeta), the factor formed from exp, cos, sin and two real
//   square roots.
// Everything else (NaN, zero, the other half-planes, |zeta| below 1e-100 or at and beyond
// 4.7e7, where AMOS reports a partial loss) goes to hankel0, with its NaN rules.
// Measured against mpmath on the rays' arguments: at most a few units of 1e-16 of |H0|
// (tests/test_hankel.py); AMOS itself is within about 4e-14 there.
// References: Abramowitz & Stegun 9.1.12-9.1.13 (series), 9.2.7-9.2.9 (expansion).
#include <cmath>
#include <complex>

#include "contour/constants.hpp"
#include "contour/special/hankel0.hpp"
#include "contour/special/hankel0_table.hpp"

namespace kv_contour {

namespace detail_hankel {

using cplx = std::complex<double>;

/// |zeta|^2 below which the fast value hands over to AMOS (|zeta| < 1e-100).
inline constexpr double KV_H0_TINY2 = 1e-200;
/// |Re zeta| from which AMOS reports a partial loss of accuracy; kept on AMOS.
inline constexpr double KV_H0_HUGE = 4.7e7;
/// tan(pi/8): the patches' split of the sector.
inline constexpr double KV_TAN_PI8 = 0.41421356237309503;
/// 2/pi and Euler's gamma.
inline constexpr double KV_TWO_OVER_PI = 0.6366197723675814;
inline constexpr double KV_EULER_GAMMA = 0.5772156649015329;
inline constexpr double KV_LN2 = 0.6931471805599453;

/// J0 series coefficients (-1)^k/(k!)^2, k = 0..10 (t^11 term below 1e-22 for |t| < 1/4).
inline constexpr double KV_J0_SERIES[] = {1.0,
                                          -1.0,
                                          0.25,
                                          -1.0 / 36.0,
                                          1.0 / 576.0,
                                          -1.0 / 14400.0,
                                          1.0 / 518400.0,
                                          -1.0 / 25401600.0,
                                          1.0 / 1625702400.0,
                                          -1.0 / 131681894400.0,
                                          1.0 / 13168189440000.0};
/// Y0 series coefficients (-1)^(k+1) H_k/(k!)^2, k = 1..10 (H_k the harmonic numbers).
inline constexpr double KV_Y0_SERIES[] = {1.0,
                                          -1.5 / 4.0,
                                          (11.0 / 6.0) / 36.0,
                                          -(25.0 / 12.0) / 576.0,
                                          (137.0 / 60.0) / 14400.0,
                                          -(49.0 / 20.0) / 518400.0,
                                          (363.0 / 140.0) / 25401600.0,
                                          -(761.0 / 280.0) / 1625702400.0,
                                          (7129.0 / 2520.0) / 131681894400.0,
                                          -(7381.0 / 2520.0) / 13168189440000.0};
/// Terms of Hankel's expansion kept for |zeta| >= 64.
inline constexpr int KV_H0_ASYMPTOTIC_TERMS = 11;

/// d_k = sqrt(2/pi) e^(-i pi/4) i^k a_k, so that f = sum d_k / zeta^k.
struct AsymptoticTable {
    double re[KV_H0_ASYMPTOTIC_TERMS];
    double im[KV_H0_ASYMPTOTIC_TERMS];
};
inline constexpr AsymptoticTable asymptotic_table() {
    AsymptoticTable t{};
    // sqrt(2/pi) e^(-i pi/4) = (1 - i)/sqrt(pi)
    constexpr double inv_sqrt_pi = 0.5641895835477563;
    double a = 1.0;
    for (int k = 0; k < KV_H0_ASYMPTOTIC_TERMS; ++k) {
        if (k > 0) a *= -static_cast<double>((2 * k - 1) * (2 * k - 1)) / static_cast<double>(8 * k);
        // i^k (1 - i) a_k / sqrt(pi)
        double re = a * inv_sqrt_pi, im = -a * inv_sqrt_pi;
        for (int q = 0; q < k % 4; ++q) {
            const double r = -im;
            im = re;
            re = r;
        }
        t.re[k] = re;
        t.im[k] = im;
    }
    return t;
}
inline constexpr AsymptoticTable KV_H0_ASYMPTOTIC = asymptotic_table();

/// Plain complex product and product-sum (every operand here is finite). Written without
/// fused multiply-adds: a portable build has none in hardware, and a library fma call per
/// step would cost more than the whole Horner step.
inline cplx mul(const cplx& a, const cplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline cplx mul_add(const cplx& a, const cplx& b, const cplx& c) {
    return {(a.real() * b.real() - a.imag() * b.imag()) + c.real(), (a.real() * b.imag() + a.imag() * b.real()) + c.imag()};
}

/// H0^(1) by the ascending series, |zeta| < 1.
inline cplx series(double x, double y, double abs2) {
    const cplx t = cplx(0.25 * (x - y) * (x + y), 0.5 * x * y);  // zeta^2/4
    constexpr int nj = sizeof(KV_J0_SERIES) / sizeof(double);
    constexpr int ny = sizeof(KV_Y0_SERIES) / sizeof(double);
    cplx j0(KV_J0_SERIES[nj - 1], 0.0);
    for (int k = nj - 2; k >= 0; --k) j0 = mul_add(j0, t, cplx(KV_J0_SERIES[k], 0.0));
    cplx s(KV_Y0_SERIES[ny - 1], 0.0);
    for (int k = ny - 2; k >= 0; --k) s = mul_add(s, t, cplx(KV_Y0_SERIES[k], 0.0));
    s = mul(s, t);
    const cplx lg(0.5 * std::log(abs2) - KV_LN2 + KV_EULER_GAMMA, std::atan2(y, x));
    const cplx y0 = mul_add(lg, j0, s);
    return {j0.real() - KV_TWO_OVER_PI * y0.imag(), j0.imag() + KV_TWO_OVER_PI * y0.real()};
}

/// The envelope f at zeta by its patch, 1 <= |zeta|^2 < 4096.
inline cplx envelope_patch(double x, double y, double abs2) {
    // Ring j = floor(4 log2 |zeta|) = floor(2 log2 |zeta|^2), read from the binary exponent.
    int e = 0;
    const double m = std::frexp(abs2, &e);  // abs2 = m 2^e, 1/2 <= m < 1
    int ring = 2 * (e - 1) + (m >= 0.7071067811865476 ? 1 : 0);
    ring = ring < 0 ? 0 : (ring >= KV_H0_RINGS ? KV_H0_RINGS - 1 : ring);
    const int sector = y > KV_TAN_PI8 * x ? 1 : 0;
    const H0Patch& p = KV_H0_PATCHES[ring * KV_H0_SECTORS + sector];
    const cplx u((x - p.c_re) * p.inv_r, (y - p.c_im) * p.inv_r);
    const double(*b)[2] = KV_H0_COEF + p.first;
    cplx f(b[p.count - 1][0], b[p.count - 1][1]);
    for (int k = p.count - 2; k >= 0; --k) f = mul_add(f, u, cplx(b[k][0], b[k][1]));
    return f;
}

/// The envelope f at zeta by Hankel's expansion, |zeta| >= 64.
inline cplx envelope_asymptotic(double x, double y, double abs2) {
    const cplx w(x / abs2, -y / abs2);
    constexpr int n = KV_H0_ASYMPTOTIC_TERMS;
    cplx f(KV_H0_ASYMPTOTIC.re[n - 1], KV_H0_ASYMPTOTIC.im[n - 1]);
    for (int k = n - 2; k >= 0; --k) f = mul_add(f, w, cplx(KV_H0_ASYMPTOTIC.re[k], KV_H0_ASYMPTOTIC.im[k]));
    return f;
}

/// H0^(1)(x + iy) for x > 0, 0 <= y <= x, 1e-100 < |zeta| and x < 4.7e7.
inline cplx hankel1_sector(double x, double y) {
    const double abs2 = x * x + y * y;
    if (abs2 < 1.0) return series(x, y, abs2);
    const cplx f = abs2 < 4096.0 ? envelope_patch(x, y, abs2) : envelope_asymptotic(x, y, abs2);
    // e^(i zeta)/sqrt(zeta) = e^(-y)/|zeta| (cos x, sin x) conj(sqrt zeta), with
    // sqrt zeta = (s, y/(2s)), s = sqrt((|zeta| + x)/2): no cancellation for x > 0.
    const double r = std::sqrt(abs2);
    const double s = std::sqrt(0.5 * (r + x));
    const double scale = std::exp(-y) / r;
    const cplx osc(scale * std::cos(x), scale * std::sin(x));
    const cplx g = mul(osc, cplx(s, -y / (2.0 * s)));
    return mul(f, g);
}

}  // namespace detail_hankel

/// True when the fast value covers zeta for kind m (the rays' sector of that kind).
inline bool hankel0_fast_covers(const std::complex<double>& zeta, int m) {
    const double x = zeta.real();
    const double y = m == 1 ? zeta.imag() : (m == 2 ? -zeta.imag() : -1.0);
    return x > 0.0 && x < detail_hankel::KV_H0_HUGE && y >= 0.0 && y <= x &&
           x * x + y * y > detail_hankel::KV_H0_TINY2;
}

/// H0^(m)(zeta), m = 1 or 2: the fast value in the rays' sector of kind m, hankel0 (AMOS,
/// with its NaN rules) everywhere else.
inline std::complex<double> hankel0_fast(const std::complex<double>& zeta, int m) {
    if (!hankel0_fast_covers(zeta, m)) return hankel0(zeta, m);
    if (m == 1) return detail_hankel::hankel1_sector(zeta.real(), zeta.imag());
    const std::complex<double> h = detail_hankel::hankel1_sector(zeta.real(), -zeta.imag());
    return {h.real(), -h.imag()};
}

}  // namespace kv_contour
