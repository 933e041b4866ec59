#pragma once
// Rotated tail of the six-point contour.
//
// Past the ray start L the contour leaves the real axis along lambda(t) = L + t*dir,
// dir = e^{+-i pi/4}. J0 splits as (H0^(1) + H0^(2)) / 2 and each half rides the ray
// on which it decays:
//
//   ray(t) = CoreSix(lambda(t)) * H0^(kind)(lambda(t)*rho) / 2 * dir     (kind 1 or 2)
//   ray(t) = CoreSix(lambda(t)) * dir                                    (otherwise, rho = 0)
//
// The walk integrates panels of doubling length with the adaptive segment rule and
// stops after two consecutive panels that are negligible against the running total.
#include <complex>

#include "contour/adaptive_segment.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/special/hankel0.hpp"
#include "contour/max_modulus.hpp"
#include "six_point/spectral_core.hpp"

namespace kv680 {

using cplx = std::complex<double>;

/// Panel budget of one ray: the 90th panel ends at t = P0*(2^90 - 1), about 1.24e27*P0.
inline constexpr int KV_RAY_PANELS = 90;

// Integrand along one rotated ray, as a function of the ray parameter t >= 0.
struct RayIntegrand {
    const CoreSix* core;
    cplx start;
    cplx dir;
    double rho;
    int kind;

    // Six kernel values at start + t*dir, times the Hankel half (kind 1 or 2) and dlambda/dt.
    void operator()(double t, cplx* out) const {
        const cplx lambda = start + t * dir;
        (*core)(lambda, out);
        cplx factor = dir;
        if (kind == 1 || kind == 2) {
            const cplx zeta{lambda.real() * rho, lambda.imag() * rho};
            const cplx hank = kv_contour::hankel0(zeta, kind);
            factor = dir * (hank * 0.5);
        }
        for (int k = 0; k < 6; ++k) out[k] = out[k] * factor;
    }
};

// Integral of a ray from t = 0 outward by doubling panels: true when it went quiet, false
// when the panel budget ran out (out then holds the sum of all panels) or the work's round
// reached its segment limit. f is the ray's
// RayIntegrand, or a wrapper of the same shape that observes it; work holds the panels'
// pending halves.
template <class F>
inline bool ray_integral(const F& f, double L, double h, double rtol, int depth, const double* gx,
                         const double* gw, int ng, cplx* out, kv_contour::AdaptiveStack<6>& work) {
    for (int k = 0; k < 6; ++k) out[k] = cplx{0.0, 0.0};
    double panel_len = kv_contour::ray_first_step(L, h);
    double t0 = 0.0;
    int quiet = 0;
    int panels = 0;
    for (;;) {
        const double t1 = t0 + panel_len;
        cplx panel[6];
        kv_contour::adaptive_segment<6>(f, t0, t1, rtol, depth, gx, gw, ng, nullptr, 0.0, panel, work);
        if (work.exhausted()) return false;
        for (int k = 0; k < 6; ++k) out[k] += panel[k];
        // Quiet: max|out| = 0, or max|panel| < rtol * max|out| (strict; a NaN product is not quiet).
        if (kv_contour::quiet_panel<6>(out, panel, rtol)) {
            if (++quiet == 2) return true;
        } else {
            quiet = 0;
        }
        panel_len = panel_len + panel_len;
        if (++panels == KV_RAY_PANELS) return false;
        t0 = t1;
    }
}

}  // namespace kv680
