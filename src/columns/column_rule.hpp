#pragma once
// Fixed quadrature rule of one column on the shared contour (contour_geometry.hpp):
// 0 -> a on the head arch, a -> L on the real axis, rays L + s*d at +-45 degrees out to
// the e^-60 range (shorter and coarser rays, and fewer head panels, with a RuleShape).
//
//   head:     lambda = arch point at t,  weight w*(1 + j*(pi/a)*delta*cos(pi t/a))*J0(lambda rho)
//   real:     lambda = t,                weight w*J0(t rho)
//   rays:     lambda = L + s*d+-,        weight (w*d+-)*0.5*H0^(1,2)(lambda rho)
//   (rho = 0: one ray L + s*d+, weight w*d+.)
// Head and real segment are refined by the J0 period (sub_seed); every interval
// carries 2^p sub-panels of the caller's Gauss rule (fixed_gauss). The node count
// is N = ng*2^p*(P_h + P_r + r*P_y).
#include <complex>
#include <cstddef>
#include <vector>

#include "columns/fixed_gauss.hpp"
#include "columns/scratch.hpp"
#include "contour/bessel_j0_j1.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/hankel0.hpp"
#include "contour/hankel0_fast.hpp"
#include "contour/sub_seed.hpp"

namespace kv899 {

/// Refines in[0..n-1] by the J0 period of rho into out (cleared first).
inline void refine_breaks(const double* in, std::size_t n, double rho, std::vector<double>& out) {
    out.clear();
    kv_contour::sub_seed(in, n, rho, [&out](double y, double) {
        out.push_back(y);
        return kv_contour::Walk::next;
    });
}

/// The rays' Hankel value: AMOS (the columns entry's rule, kept bit for bit).
struct AmosHankel {
    std::complex<double> operator()(const std::complex<double>& zeta, int kind) const {
        return kv_contour::hankel0(zeta, kind);
    }
};

/// The rays' Hankel value: the fast value in the rays' sector, AMOS elsewhere.
struct FastHankel {
    std::complex<double> operator()(const std::complex<double>& zeta, int kind) const {
        return kv_contour::hankel0_fast(zeta, kind);
    }
};

/// Builds the column's nodes `lam` and weights `lam_w` in s; pause() runs between the
/// stages and every KV_PAUSE_NODES nodes (it may throw to abandon the build). `hankel`
/// gives the rays' Hankel values; `shape` the rays' extent and first panel and the head's
/// seeds (by default the columns entry's).
template <class Pause = NoPause, class Hankel = AmosHankel>
inline void column_rule(double rho_in, double k_p, const std::complex<double>& k_m, double dz_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng, Scratch& s,
                        const Pause& pause = Pause{}, const Hankel& hankel = Hankel{},
                        const kv_contour::RuleShape& shape = kv_contour::RuleShape{}) {
    using cplx = std::complex<double>;
    using namespace kv_contour;

    const ContourExtents e = contour_extents(rho_in, k_p, k_m, dz_min, lam_mult, detour);
    const double rho = e.rho;
    const double a = e.a;
    const double L = e.L;
    const double delta = e.delta;
    s.lam.clear();
    s.lam_w.clear();

    // Head.
    double seeds[KV_HEAD_SEEDS_MAX];
    const int n_seeds = head_seeds(a, k_p, k_m, seeds, shape.branch_seeds);
    s.seeds.assign(seeds, seeds + n_seeds);
    refine_breaks(s.seeds.data(), s.seeds.size(), rho, s.breaks);
    fixed_gauss(s.breaks, p, gx, gw, ng, s.xs, s.ws);
    const double slope = arch_slope(a, delta);
    for (std::size_t i = 0; i < s.xs.size(); ++i) {
        if (i % KV_PAUSE_NODES == 0) pause();
        const double w = s.ws[i];
        const ArchPoint pt = arch_point(s.xs[i], a, delta, slope);
        s.lam.push_back(pt.lambda);
        const cplx j0 = bessel_j0(cplx(pt.lambda.real() * rho, pt.lambda.imag() * rho));
        s.lam_w.push_back(cplx(w, pt.jac_im * w) * j0);
    }

    // Real segment a -> L (one reversed interval when L < a).
    s.seeds.clear();
    s.seeds.push_back(a);
    s.seeds.push_back(L);
    refine_breaks(s.seeds.data(), s.seeds.size(), rho, s.breaks);
    fixed_gauss(s.breaks, p, gx, gw, ng, s.xs, s.ws);
    for (std::size_t i = 0; i < s.xs.size(); ++i) {
        if (i % KV_PAUSE_NODES == 0) pause();
        const double t = s.xs[i];
        const double w = s.ws[i];
        const cplx j0 = bessel_j0(cplx(t * rho, rho * 0.0));
        s.lam.push_back(cplx(t, +0.0));
        s.lam_w.push_back(cplx(w * j0.real(), w * j0.imag()));
    }

    // Rays.
    s.seeds.clear();
    ray_breakpoints(
        L, e.h, [&s](double v) { s.seeds.push_back(v); }, shape.ray_decay, shape.ray_step);
    fixed_gauss(s.seeds, p, gx, gw, ng, s.xs, s.ws);
    const std::size_t nr = s.xs.size();
    if (rho == 0.0) {
        for (std::size_t i = 0; i < nr; ++i) {
            if (i % KV_PAUSE_NODES == 0) pause();
            const double sv = s.xs[i];
            const double w = s.ws[i];
            s.lam.push_back(cplx(L + sv * KV_RAY_RE, sv * KV_RAY_IM));
            s.lam_w.push_back(cplx(w * KV_RAY_RE, w * KV_RAY_IM));
        }
        return;
    }
    for (int ray = 0; ray < 2; ++ray) {
        const double sgn = ray == 0 ? KV_RAY_IM : -KV_RAY_IM;
        const int kind = ray == 0 ? 1 : 2;
        for (std::size_t i = 0; i < nr; ++i) {
            if (i % KV_PAUSE_NODES == 0) pause();
            const double sv = s.xs[i];
            const double w = s.ws[i];
            const cplx lam(L + sv * KV_RAY_RE, sv * sgn);
            const cplx hv = hankel(cplx(lam.real() * rho, lam.imag() * rho), kind);
            s.lam.push_back(lam);
            s.lam_w.push_back(cplx((KV_RAY_RE * w) * 0.5, (sgn * w) * 0.5) * hv);
        }
    }
}

}  // namespace kv899
