#pragma once
// Fixed quadrature rule of one column, or of a band of columns (rule_geometry.hpp), on the
// shared contour (contour_geometry.hpp):
// 0 -> a on the head arch, a -> L on the real axis, rays L + s*d at +-45 degrees out to
// the e^-60 range (shorter and coarser rays, and fewer head panels, with a RuleShape).
//
//   head:     lambda = arch point at t,  weight w*(1 + j*(pi/a)*delta*cos(pi t/a))*J0(lambda rho)
//   real:     lambda = t,                weight w*J0(t rho)
//   rays:     lambda = L + s*d+-,        weight (w*d+-)*0.5*H0^(1,2)(lambda rho)
//   (rho = 0: one ray L + s*d+, weight w*d+.)
// Head and real segment are refined by the J0 period (sub_seed); every interval
// carries 2^p sub-panels of the caller's Gauss rule (fixed_gauss). The node count
// is N = ng*2^p*(P_h + P_r + r*P_y). The nodes and their weights without J0 or H0
// (rule_nodes) do not depend on the rho a column's weights take (rule_weights), so a band of
// columns builds them once.
#include <complex>
#include <cstddef>
#include <vector>

#include "columns/rule/fixed_gauss.hpp"
#include "columns/rule/rule_geometry.hpp"
#include "columns/rule/scratch.hpp"
#include "contour/special/bessel_j0_j1.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/special/hankel0.hpp"
#include "contour/special/hankel0_fast.hpp"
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

/// Where the stages of a built rule lie in its nodes: the head in [0, head), the real
/// segment in [head, real), then the upper ray's `ray` nodes and, with two rays, the lower's.
struct RuleLayout {
    std::size_t head = 0;
    std::size_t real = 0;
    std::size_t ray = 0;
    bool two_rays = true;
};

/// Builds the nodes `lam` of a rule of geometry g (rule_geometry.hpp) and, in `lam_w`, their
/// weights without the J0 or Hankel factor (head: w*(1 + j*jac); real: w; rays: w*d+-/2, or
/// w*d+ on the one ray of rho -> 0); rule_weights supplies the factor. pause() runs between
/// the stages and every KV_PAUSE_NODES nodes (it may throw to abandon the build); `shape`
/// sets the rays' extent and first panel and the head's seeds.
template <class Pause = NoPause>
inline RuleLayout rule_nodes(const RuleGeometry& g, double k_p, const std::complex<double>& k_m, int p,
                             const double* gx, const double* gw, int ng, Scratch& s, const Pause& pause = Pause{},
                             const kv_contour::RuleShape& shape = kv_contour::RuleShape{}) {
    using cplx = std::complex<double>;
    using namespace kv_contour;

    const double a = g.a;
    const double L = g.L;
    const double delta = g.delta;
    RuleLayout layout;
    layout.two_rays = g.rho != 0.0;
    s.lam.clear();
    s.lam_w.clear();

    // Head.
    double seeds[KV_HEAD_SEEDS_MAX];
    const int n_seeds = head_seeds(a, k_p, k_m, seeds, shape.branch_seeds);
    s.seeds.assign(seeds, seeds + n_seeds);
    refine_breaks(s.seeds.data(), s.seeds.size(), g.rho, s.breaks);
    fixed_gauss(s.breaks, p, gx, gw, ng, s.xs, s.ws);
    const double slope = arch_slope(a, delta);
    for (std::size_t i = 0; i < s.xs.size(); ++i) {
        if (i % KV_PAUSE_NODES == 0) pause();
        const double w = s.ws[i];
        const ArchPoint pt = arch_point(s.xs[i], a, delta, slope);
        s.lam.push_back(pt.lambda);
        s.lam_w.push_back(cplx(w, pt.jac_im * w));
    }
    layout.head = s.lam.size();

    // Real segment a -> L (one reversed interval when L < a).
    s.seeds.clear();
    s.seeds.push_back(a);
    s.seeds.push_back(L);
    refine_breaks(s.seeds.data(), s.seeds.size(), g.rho, s.breaks);
    fixed_gauss(s.breaks, p, gx, gw, ng, s.xs, s.ws);
    for (std::size_t i = 0; i < s.xs.size(); ++i) {
        if (i % KV_PAUSE_NODES == 0) pause();
        s.lam.push_back(cplx(s.xs[i], +0.0));
        s.lam_w.push_back(cplx(s.ws[i], +0.0));
    }
    layout.real = s.lam.size();

    // Rays.
    s.seeds.clear();
    ray_breakpoints_to(
        L, g.h_step, g.h_end, [&s](double v) { s.seeds.push_back(v); }, shape.ray_decay, shape.ray_step);
    fixed_gauss(s.seeds, p, gx, gw, ng, s.xs, s.ws);
    const std::size_t nr = s.xs.size();
    layout.ray = nr;
    if (!layout.two_rays) {
        for (std::size_t i = 0; i < nr; ++i) {
            if (i % KV_PAUSE_NODES == 0) pause();
            const double sv = s.xs[i];
            const double w = s.ws[i];
            s.lam.push_back(cplx(L + sv * KV_RAY_RE, sv * KV_RAY_IM));
            s.lam_w.push_back(cplx(w * KV_RAY_RE, w * KV_RAY_IM));
        }
        return layout;
    }
    for (int ray = 0; ray < 2; ++ray) {
        const double sgn = ray == 0 ? KV_RAY_IM : -KV_RAY_IM;
        for (std::size_t i = 0; i < nr; ++i) {
            if (i % KV_PAUSE_NODES == 0) pause();
            const double sv = s.xs[i];
            const double w = s.ws[i];
            s.lam.push_back(cplx(L + sv * KV_RAY_RE, sv * sgn));
            s.lam_w.push_back(cplx((KV_RAY_RE * w) * 0.5, (sgn * w) * 0.5));
        }
    }
    return layout;
}

/// Weights out[i] of a rule at `rho` from its nodes lam and the weights `base` that rule_nodes
/// left in lam_w (out may be base): head base*J0(lambda rho), real base*J0(t rho), rays
/// base*H0^(1,2)(lambda rho) by `hankel`, the one ray of rho -> 0 base itself. On a rule with
/// two rays, rho = 0 (a column in its rho -> 0 limit) gives the upper ray 2*base and the lower
/// ray 0: that column's own one-ray rule, with zero weights added.
template <class Pause = NoPause, class Hankel = AmosHankel>
inline void rule_weights(const RuleLayout& layout, double rho, const std::complex<double>* lam,
                         const std::complex<double>* base, std::complex<double>* out, const Pause& pause = Pause{},
                         const Hankel& hankel = Hankel{}) {
    using cplx = std::complex<double>;
    using kv_contour::bessel_j0;
    for (std::size_t i = 0; i < layout.head; ++i) {
        if (i % KV_PAUSE_NODES == 0) pause();
        out[i] = base[i] * bessel_j0(cplx(lam[i].real() * rho, lam[i].imag() * rho));
    }
    for (std::size_t i = layout.head; i < layout.real; ++i) {
        if (i % KV_PAUSE_NODES == 0) pause();
        const double t = lam[i].real();
        const double w = base[i].real();
        const cplx j0 = bessel_j0(cplx(t * rho, rho * 0.0));
        out[i] = cplx(w * j0.real(), w * j0.imag());
    }
    const std::size_t n_rays = layout.two_rays ? 2 : 1;
    for (std::size_t ray = 0; ray < n_rays; ++ray) {
        const std::size_t first = layout.real + ray * layout.ray;
        for (std::size_t i = first; i < first + layout.ray; ++i) {
            if ((i - first) % KV_PAUSE_NODES == 0) pause();
            if (!layout.two_rays) {
                out[i] = base[i];
            } else if (rho == 0.0) {
                out[i] = ray == 0 ? cplx(base[i].real() * 2.0, base[i].imag() * 2.0) : cplx(0.0, 0.0);
            } else {
                out[i] = base[i] * hankel(cplx(lam[i].real() * rho, lam[i].imag() * rho), ray == 0 ? 1 : 2);
            }
        }
    }
}

/// Builds the column's nodes `lam` and weights `lam_w` in s; pause() runs between the
/// stages and every KV_PAUSE_NODES nodes (it may throw to abandon the build). `hankel`
/// gives the rays' Hankel values; `shape` the rays' extent and first panel and the head's
/// seeds (by default the columns entry's).
template <class Pause = NoPause, class Hankel = AmosHankel>
inline void column_rule(double rho_in, double k_p, const std::complex<double>& k_m, double dz_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng, Scratch& s,
                        const Pause& pause = Pause{}, const Hankel& hankel = Hankel{},
                        const kv_contour::RuleShape& shape = kv_contour::RuleShape{}) {
    const RuleGeometry g = column_geometry(rho_in, k_p, k_m, dz_min, lam_mult, detour);
    const RuleLayout layout = rule_nodes(g, k_p, k_m, p, gx, gw, ng, s, pause, shape);
    rule_weights(layout, g.rho, s.lam.data(), s.lam_w.data(), s.lam_w.data(), pause, hankel);
}

}  // namespace kv899
