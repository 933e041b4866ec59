#pragma once
// Six integrals of one triple (rho, z, zp) along its own contour in the lambda-plane:
//
//   I = head  [0, a]  on the arch x + i*delta*sin(pi*x/a), cut at the breakpoints
//     + tail  [a, L]  on the real axis
//     + rays  from L at +-45 degrees with the Hankel halves of J0 (one bare upward ray when rho = 0)
//
// a = 1.1*k_max and L = lam_mult*k_max, pulled in when e^(-lambda*(z - zp)) reaches e^-60
// before L. Everything lives on the calling thread's stack; nothing is allocated.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <type_traits>

#include "contour/adaptive_segment.hpp"
#include "contour/wraps.hpp"
#include "six_point/ray_integral.hpp"
#include "six_point/spectral_core.hpp"

namespace kv680 {

/// Room of the breakpoint list: 8 fixed entries and at most 10 candidates.
inline constexpr int KV_MAX_BREAKS = 18;

/// Double nearest sqrt(2): the ray decay length is KV_SQRT2 / (rho + z - zp).
inline constexpr double KV_SQRT2 = 1.4142135623730951;

/// Parts of e^{+i pi/4}: the double values of cos(pi/4) and sin(pi/4), one ulp apart.
inline constexpr double KV_RAY_RE = 0.7071067811865476;
inline constexpr double KV_RAY_IM = 0.7071067811865475;

// Extents of one triple's contour.
struct SixExtents {
    double a;      // head end
    double L;      // ray start
    double delta;  // arch height of the head
};

// The larger of |k_m| and k_p; a tie or a NaN modulus takes k_p.
inline double six_k_max(double k_p, const cplx& k_m) {
    const double km = std::hypot(k_m.real(), k_m.imag());
    return km > k_p ? km : k_p;
}

// Head end, ray start and detour height of one triple.
inline SixExtents six_extents(double k_p, const cplx& k_m, double rho, double z, double zp, double lam_mult,
                              double detour) {
    const double dz = z - zp;
    const double k_max = six_k_max(k_p, k_m);
    double a = 1.1 * k_max;
    double L = lam_mult * k_max;
    // Decay clamp: stop where e^(-lambda*dz) has fallen to e^-60.
    if (dz > 0.0) {
        const double D = 60.0 / dz;
        if (D < L) {
            double ca = D < a ? D : a;
            ca = (2.2 * k_p < ca) ? ca : 2.2 * k_p;
            const double cl = (1.5 * ca < D) ? D : 1.5 * ca;
            // A second-kind ray starting at or left of Re k_m would cross the cut that
            // hangs down from k_m; such a triple keeps the unclamped extents.
            if (!(rho != 0.0 && cl <= k_m.real())) {
                a = ca;
                L = cl;
            }
        }
    }
    double t = detour / std::max(rho, 1e-12);
    t = t < 0.35 * a ? t : 0.35 * a;
    const double delta = t < 1e-6 * a ? 1e-6 * a : t;
    return SixExtents{a, L, delta};
}

// Appends x to the list when 0 < x < a.
inline void six_push_inside(double x, double a, double* t, int& m) {
    if (x > 0.0 && x < a) t[m++] = x;
}

// Sorted, duplicate-free head breakpoints in t[0..m-1] (room for KV_MAX_BREAKS); returns m.
inline int six_breakpoints(double a, double k_p, const cplx& k_m, double* t) {
    int m = 0;
    t[m++] = 0.0;
    t[m++] = a;
    t[m++] = a / 7.0;
    for (int k = 2; k <= 6; ++k) t[m++] = (k * a) / 7.0;
    six_push_inside(k_p, a, t, m);
    six_push_inside(0.85 * k_p, a, t, m);
    six_push_inside(1.15 * k_p, a, t, m);
    six_push_inside(0.6 * k_p, a, t, m);
    six_push_inside(1.4 * k_p, a, t, m);
    const double re = k_m.real();
    const double r = std::fabs(re);
    if (re != 0.0 && r < a) t[m++] = r;  // r < a is false for a NaN Re k_m
    six_push_inside(0.85 * r, a, t, m);
    six_push_inside(1.15 * r, a, t, m);
    six_push_inside(0.6 * r, a, t, m);
    six_push_inside(1.4 * r, a, t, m);
    // Insertion sort on <: stays inside the list whatever NaNs it holds.
    for (int i = 1; i < m; ++i) {
        const double x = t[i];
        int j = i;
        while (j > 0 && x < t[j - 1]) {
            t[j] = t[j - 1];
            --j;
        }
        t[j] = x;
    }
    // Drop exact repeats, keeping the first of each run.
    int kept = 1;
    for (int i = 1; i < m; ++i) {
        if (!(t[i] == t[kept - 1])) t[kept++] = t[i];
    }
    return kept;
}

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
// did not go quiet inside its panel budget.
template <class Observe = PlainIntegrands>
inline bool six_point_triple(const SixSettings& s, double rho, double z, double zp, cplx* row,
                             const Observe& observe = Observe{}) {
    const double dz = z - zp;
    const SixExtents ext = six_extents(s.k_p, s.k_m, rho, z, zp, s.lam_mult, s.detour);
    const double a = ext.a;
    const double L = ext.L;

    const cplx kp{s.k_p, 0.0};
    const CoreSix core{z, zp, kp, s.k_m, kp * kp, s.k_m * s.k_m};
    const J0Core j0_plain{&core, rho};
    const auto& j0 = observe.j0(j0_plain);
    using J0F = std::decay_t<decltype(j0)>;
    const kv_contour::HeadWrap<6, J0F> head{&j0, a, ext.delta};
    const kv_contour::TailWrap<6, J0F> tail{&j0};

    double bp[KV_MAX_BREAKS];
    const int m = six_breakpoints(a, s.k_p, s.k_m, bp);

    cplx H[6];
    for (int k = 0; k < 6; ++k) H[k] = cplx{0.0, 0.0};
    for (int j = 0; j + 1 < m; ++j) {
        cplx S[6];
        kv_contour::adaptive_segment<6>(head, bp[j], bp[j + 1], s.rtol, s.depth, s.gx, s.gw, s.ng, nullptr, 0.0, S);
        for (int k = 0; k < 6; ++k) H[k] += S[k];
    }

    // Runs backwards when L < a; that is left as it is.
    cplx T[6];
    kv_contour::adaptive_segment<6>(tail, a, L, s.rtol, s.depth, s.gx, s.gw, s.ng, nullptr, 0.0, T);

    const double h = KV_SQRT2 / (rho + dz);
    cplx R[6];
    if (rho != 0.0) {  // -0.0 counts as 0, NaN as nonzero
        const RayIntegrand up{&core, cplx{L, 0.0}, cplx{KV_RAY_RE, KV_RAY_IM}, rho, 1};
        const RayIntegrand down{&core, cplx{L, 0.0}, cplx{KV_RAY_RE, -KV_RAY_IM}, rho, 2};
        cplx R1[6];
        cplx R2[6];
        if (!ray_panels(observe.ray(up), L, h, s.rtol, s.depth, s.gx, s.gw, s.ng, R1)) return false;
        if (!ray_panels(observe.ray(down), L, h, s.rtol, s.depth, s.gx, s.gw, s.ng, R2)) return false;
        for (int k = 0; k < 6; ++k) R[k] = R2[k] + R1[k];
    } else {
        const RayIntegrand up{&core, cplx{L, 0.0}, cplx{KV_RAY_RE, KV_RAY_IM}, rho, 0};
        if (!ray_panels(observe.ray(up), L, h, s.rtol, s.depth, s.gx, s.gw, s.ng, R)) return false;
    }

    for (int k = 0; k < 6; ++k) row[k] = R[k] + (H[k] + T[k]);
    return true;
}

// Loop body of the batch: row i on success, otherwise the shared failure flag is set.
inline void six_point_index(const SixSettings& s, double rho, double z, double zp, std::atomic<bool>& failed,
                            cplx* row) {
    if (!six_point_triple(s, rho, z, zp, row)) failed.store(true, std::memory_order_relaxed);
}

}  // namespace kv680
