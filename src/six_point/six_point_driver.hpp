#pragma once
// Six integrals of one triple (rho, z, zp) along its own contour in the lambda-plane, the
// contour of contour_geometry.hpp with dz = z - zp:
//
//   I = head  [0, a]  on the arch, cut at the head seeds
//     + tail  [a, L]  on the real axis
//     + rays  from L at +-45 degrees with the Hankel halves of J0 (one bare upward ray when rho = 0)
//
// Everything lives on the calling thread's stack or in its AdaptiveStack; nothing is allocated.
//
// Work limit: the batch's checks refuse a triple whose a-priori work estimate
// (work_estimate.hpp, in pieces) passes the cap, but an estimate can miss: a low-order rule
// at a tight rtol bisects each piece thousands of times (the 1-point rule at rtol 1e-10:
// over a minute a triple), and at rtol 1e-14 with a depth of 60 the 8-point rule ran for
// minutes on a triple whose estimate is 21 pieces.
// So each triple may make at most
//   KV_RUNAWAY_MULTIPLE * (estimate * KV_EVALUATIONS_PER_PIECE + floor share) + allowance
// integrand evaluations on its head, tail and rays together, and never more than
// KV_RUNAWAY_MOST; it is stopped when it would pass that. The floor share is what the
// adaptive segment's floor rule may spend before it starts (KV_FLOOR_LEAVES segments
// bisected to the depth, three rule applications each). Evaluations, not segments, are
// counted since they are what a triple's time follows whatever the rule's size.
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>

#include "contour/adaptive_segment.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/work_estimate.hpp"
#include "contour/wraps.hpp"
#include "six_point/ray_integral.hpp"
#include "six_point/spectral_core.hpp"

namespace kv680 {

/// Multiple of its estimate a triple may do (the valid calls of the tests, of the bitwise
/// check and of a sweep of ten grounds, heights and rtol down to 1e-15 make at most 2.1
/// times theirs, beyond the allowance).
inline constexpr double KV_RUNAWAY_MULTIPLE = 20.0;
/// Evaluations every triple may make beyond that, for its rays, which the estimate does not
/// count (a few thousand to a few tens of thousands).
inline constexpr double KV_RUNAWAY_ALLOWANCE = 1e5;
/// Evaluations no triple may pass: about a minute of work.
inline constexpr double KV_RUNAWAY_MOST = 1e8;
/// Integrand evaluations of a piece at rtol 1e-10 with 8 points, the measure the estimate's
/// cap was set in (measured over 2000 triples: median 68, 90th percentile 86).
inline constexpr double KV_EVALUATIONS_PER_PIECE = 100.0;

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
    /// KV_RUNAWAY_MULTIPLE, or another multiple for tests (+inf: KV_RUNAWAY_MOST alone).
    double work_multiple = KV_RUNAWAY_MULTIPLE;
};

/// Integrand evaluations the triple (z, zp) with extents e may make under settings s.
inline double evaluation_limit(const SixSettings& s, const kv_contour::ContourExtents& e, double z, double zp) {
    const double pieces = kv_contour::adaptive_work(e, s.k_p, s.k_m, z, zp, s.rtol, s.depth);
    using kv_contour::KV_MAX_BISECTIONS;
    const int levels = s.depth < 0 ? 0 : (s.depth < KV_MAX_BISECTIONS ? s.depth : KV_MAX_BISECTIONS);
    const double floor_share = static_cast<double>(kv_contour::KV_FLOOR_LEAVES + 1) * levels * 3.0 * s.ng;
    const double limit =
        s.work_multiple * (pieces * KV_EVALUATIONS_PER_PIECE + floor_share) + KV_RUNAWAY_ALLOWANCE;
    return limit < KV_RUNAWAY_MOST ? limit : KV_RUNAWAY_MOST;  // a NaN estimate takes the most
}

// Passes the driver's integrands through as they are. A test probe of the same shape
// (j0 and ray returning a wrapper that points at the argument) sees every evaluation.
struct PlainIntegrands {
    const J0Core& j0(const J0Core& f) const { return f; }
    const RayIntegrand& ray(const RayIntegrand& f) const { return f; }
};

// Six integrals of one triple into row[0..5]; false, with row untouched, when a ray
// did not go quiet inside its panel budget or the triple reached its work limit
// (work.exhausted() tells which). `work` is the calling thread's stack of pending
// halves, made for s.depth; the triple is one round of its floor rule and its limit.
template <class Observe = PlainIntegrands>
inline bool six_point_triple(const SixSettings& s, double rho_in, double z, double zp, cplx* row,
                             kv_contour::AdaptiveStack<6>& work, const Observe& observe = Observe{}) {
    const kv_contour::ContourExtents ext =
        kv_contour::contour_extents(rho_in, s.k_p, s.k_m, z - zp, s.lam_mult, s.detour);
    work.restart(evaluation_limit(s, ext, z, zp));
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
    if (work.exhausted()) return false;

    // Runs backwards when L < a; that is left as it is.
    cplx T[6];
    kv_contour::adaptive_segment<6>(tail, a, L, s.rtol, s.depth, s.gx, s.gw, s.ng, nullptr, 0.0, T, work);
    if (work.exhausted()) return false;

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

/// How the triples of a batch failed; workers only set these, the entry reads them after
/// the loop.
struct BatchFailures {
    /// Some triple's rays did not go quiet.
    std::atomic<bool> rays{false};
    /// Smallest index of a triple stopped at its work limit, INT64_MAX when none.
    std::atomic<std::int64_t> first_over_work{INT64_MAX};

    void note_over_work(std::int64_t i) {
        std::int64_t seen = first_over_work.load(std::memory_order_relaxed);
        while (i < seen && !first_over_work.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    }
};

// Loop body of the batch: row i on success, otherwise the failure is noted. A triple past
// the first one stopped at its work limit is skipped: the call reports that one, so the
// error does not depend on which thread got there first.
inline void six_point_index(const SixSettings& s, std::int64_t i, double rho, double z, double zp,
                            BatchFailures& failed, cplx* row, kv_contour::AdaptiveStack<6>& work) {
    if (i > failed.first_over_work.load(std::memory_order_relaxed)) return;
    if (six_point_triple(s, rho, z, zp, row, work)) return;
    if (work.exhausted()) {
        failed.note_over_work(i);
    } else {
        failed.rays.store(true, std::memory_order_relaxed);
    }
}

}  // namespace kv680
