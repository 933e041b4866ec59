#pragma once
// Six integrals of one triple (rho, z, zp) along its own contour in the lambda-plane, the
// contour of contour_geometry.hpp with dz = z - zp:
//
//   I = head  [0, a]  on the arch, cut at the head seeds
//     + tail  [a, L]  on the real axis
//     + rays  from L at +-45 degrees with the Hankel halves of J0 (one bare upward ray when rho = 0)
//
// Everything lives on the calling thread's stack or in its AdaptiveStack; nothing is allocated.
#include <atomic>
#include <cmath>
#include <complex>
#include <type_traits>

#include "contour/adaptive_segment.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/wraps.hpp"
#include "six_point/ray_integral.hpp"
#include "six_point/spectral_core.hpp"

namespace kv680 {

// Settings shared by every triple of a batch.
struct SixSettings {
    double k_p;
    cplx k_m;
    double rtol;
    double lam_mult;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

// Passes the driver's integrands through as they are. A test probe of the same shape
// (j0 and ray returning a wrapper that points at the argument) sees every evaluation.
struct PlainIntegrands {
    const J0Core& j0(const J0Core& f) const { return f; }
    const RayIntegrand& ray(const RayIntegrand& f) const { return f; }
};

// Six integrals of one triple into row[0..5]; false, with row untouched, when a ray
// did not go quiet inside its panel budget. `work` is the calling thread's stack of
// pending halves, made for s.depth; the triple is one round of its floor rule.
template <class Observe = PlainIntegrands>
inline bool six_point_triple(const SixSettings& s, double rho_in, double z, double zp, cplx* row,
                             kv_contour::AdaptiveStack<6>& work, const Observe& observe = Observe{}) {
    work.restart();
    const kv_contour::ContourExtents ext =
        kv_contour::contour_extents(rho_in, s.k_p, s.k_m, z - zp, s.lam_mult, s.detour);
    const double rho = ext.rho;
    const double a = ext.a;
    const double L = ext.L;

    const cplx kp{s.k_p, 0.0};
    const CoreSix core{z, zp, kp, s.k_m, kp * kp, s.k_m * s.k_m};
    const J0Core j0_plain{&core, rho};
    const auto& j0 = observe.j0(j0_plain);
    using J0F = std::decay_t<decltype(j0)>;
    const kv_contour::HeadWrap<6, J0F> head{&j0, a, ext.delta};
    const kv_contour::TailWrap<6, J0F> tail{&j0};

    double bp[kv_contour::KV_HEAD_SEEDS_MAX];
    const int m = kv_contour::head_seeds(a, s.k_p, s.k_m, bp);

    cplx H[6];
    for (int k = 0; k < 6; ++k) H[k] = cplx{0.0, 0.0};
    for (int j = 0; j + 1 < m; ++j) {
        cplx S[6];
        kv_contour::adaptive_segment<6>(head, bp[j], bp[j + 1], s.rtol, s.depth, s.gx, s.gw, s.ng, nullptr, 0.0, S,
                                        work);
        for (int k = 0; k < 6; ++k) H[k] += S[k];
    }

    // Runs backwards when L < a; that is left as it is.
    cplx T[6];
    kv_contour::adaptive_segment<6>(tail, a, L, s.rtol, s.depth, s.gx, s.gw, s.ng, nullptr, 0.0, T, work);

    const double h = ext.h;
    using kv_contour::KV_RAY_DOWN;
    using kv_contour::KV_RAY_UP;
    cplx R[6];
    if (rho != 0.0) {  // -0.0 counts as 0, NaN as nonzero
        const RayIntegrand up{&core, cplx{L, 0.0}, KV_RAY_UP, rho, 1};
        const RayIntegrand down{&core, cplx{L, 0.0}, KV_RAY_DOWN, rho, 2};
        cplx R1[6];
        cplx R2[6];
        if (!ray_integral(observe.ray(up), L, h, s.rtol, s.depth, s.gx, s.gw, s.ng, R1, work)) return false;
        if (!ray_integral(observe.ray(down), L, h, s.rtol, s.depth, s.gx, s.gw, s.ng, R2, work)) return false;
        for (int k = 0; k < 6; ++k) R[k] = R2[k] + R1[k];
    } else {
        const RayIntegrand up{&core, cplx{L, 0.0}, KV_RAY_UP, rho, 0};
        if (!ray_integral(observe.ray(up), L, h, s.rtol, s.depth, s.gx, s.gw, s.ng, R, work)) return false;
    }

    for (int k = 0; k < 6; ++k) row[k] = R[k] + (H[k] + T[k]);
    return true;
}

// Loop body of the batch: row i on success, otherwise the shared failure flag is set.
inline void six_point_index(const SixSettings& s, double rho, double z, double zp, std::atomic<bool>& failed,
                            cplx* row, kv_contour::AdaptiveStack<6>& work) {
    if (!six_point_triple(s, rho, z, zp, row, work)) failed.store(true, std::memory_order_relaxed);
}

}  // namespace kv680
