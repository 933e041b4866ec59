#pragma once
// Fixed quadrature rule of one column on the contour 0 -> a (head arch of height
// delta) -> L (real axis) -> rays L + s*d at +-45 degrees out to the e^-60 range.
//
//   head:     lambda = t + j*delta*sin(pi t/a),  weight w*(1 + j*(pi/a)*delta*cos(pi t/a))*J0(lambda rho)
//   real:     lambda = t,                        weight w*J0(t rho)
//   rays:     lambda = L + s*d+-,                weight (w*d+-)*0.5*H0^(1,2)(lambda rho)
//   (rho = 0: one ray L + s*d+, weight w*d+.)
// Head and real segment are refined by the J0 period (sub_seed); every interval
// carries 2^p sub-panels of the caller's Gauss rule (fixed_gauss). The node count
// is N = ng*2^p*(P_h + P_r + r*P_y).
#include <complex>
#include <cstddef>
#include <cmath>

#include "columns/column_geometry.hpp"
#include "columns/fixed_gauss.hpp"
#include "columns/scratch.hpp"
#include "columns/sub_seed.hpp"
#include "contour/bessel_j0_j1.hpp"
#include "contour/hankel0.hpp"

namespace kv899 {

/// Builds the column's nodes `lam` and weights `lam_w` in s.
inline void column_rule(double rho, double k_p, const std::complex<double>& k_m, double dz_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng, Scratch& s) {
    using cplx = std::complex<double>;
    constexpr double pi = 3.141592653589793;
    constexpr double c_plus = 0.7071067811865476;
    constexpr double s_plus = 0.7071067811865475;

    const ColumnExtents e = column_extents(rho, k_p, k_m, dz_min, lam_mult, detour);
    const double a = e.a;
    const double L = e.L;
    const double delta = e.delta;
    s.lam.clear();
    s.lam_w.clear();

    // Head.
    double seeds[KV_HEAD_SEEDS_MAX];
    const int n_seeds = head_seeds(a, k_p, k_m, seeds);
    s.seeds.assign(seeds, seeds + n_seeds);
    sub_seed(s.seeds, rho, s.breaks);
    fixed_gauss(s.breaks, p, gx, gw, ng, s.xs, s.ws);
    const double q = (pi / a) * delta;
    for (std::size_t i = 0; i < s.xs.size(); ++i) {
        const double t = s.xs[i];
        const double w = s.ws[i];
        const double theta = (t * pi) / a;
        const double sn = std::sin(theta);
        const double cs = std::cos(theta);
        const double im = delta * sn;
        s.lam.push_back(cplx(t, im));
        const cplx j0 = kv_contour::bessel_j0(cplx(t * rho, im * rho));
        s.lam_w.push_back(cplx(w, (q * cs) * w) * j0);
    }

    // Real segment a -> L (one reversed interval when L < a).
    s.seeds.clear();
    s.seeds.push_back(a);
    s.seeds.push_back(L);
    sub_seed(s.seeds, rho, s.breaks);
    fixed_gauss(s.breaks, p, gx, gw, ng, s.xs, s.ws);
    for (std::size_t i = 0; i < s.xs.size(); ++i) {
        const double t = s.xs[i];
        const double w = s.ws[i];
        const cplx j0 = kv_contour::bessel_j0(cplx(t * rho, rho * 0.0));
        s.lam.push_back(cplx(t, +0.0));
        s.lam_w.push_back(cplx(w * j0.real(), w * j0.imag()));
    }

    // Rays.
    s.seeds.clear();
    ray_breakpoints(L, e.h, [&s](double v) { s.seeds.push_back(v); });
    fixed_gauss(s.seeds, p, gx, gw, ng, s.xs, s.ws);
    const std::size_t nr = s.xs.size();
    if (rho == 0.0) {
        for (std::size_t i = 0; i < nr; ++i) {
            const double sv = s.xs[i];
            const double w = s.ws[i];
            s.lam.push_back(cplx(L + sv * c_plus, sv * s_plus));
            s.lam_w.push_back(cplx(w * c_plus, w * s_plus));
        }
        return;
    }
    for (int ray = 0; ray < 2; ++ray) {
        const double sgn = ray == 0 ? s_plus : -s_plus;
        const int kind = ray == 0 ? 1 : 2;
        for (std::size_t i = 0; i < nr; ++i) {
            const double sv = s.xs[i];
            const double w = s.ws[i];
            const cplx lam(L + sv * c_plus, sv * sgn);
            const cplx hv = kv_contour::hankel0(cplx(lam.real() * rho, lam.imag() * rho), kind);
            s.lam.push_back(lam);
            s.lam_w.push_back(cplx((c_plus * w) * 0.5, (sgn * w) * 0.5) * hv);
        }
    }
}

}  // namespace kv899
