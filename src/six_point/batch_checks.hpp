#pragma once
// Argument checks of the six-point batch, in the order the first failing one is
// reported: dimensions (rho, z, zp), lengths, Gauss rule, the triples in index order
// (z and zp, then R), then the settings under which the rays would start at a
// non-positive or undefined point and come back with a wrong row instead of an error,
// then the triples again in index order: rho finite, a rho -> 0 limit where rho is below
// what the contour resolves, and an a-priori work estimate within the cap. After the run,
// the failures of the triples in the order they are reported: a triple stopped at its work
// limit (the first in index order); rays that did not go quiet are the entry's to report.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "contour/contour_geometry.hpp"
#include "contour/shared_checks.hpp"
#include "contour/work_estimate.hpp"
#include "runtime/format.hpp"
#include "six_point/batch_call.hpp"

namespace kv680 {

/// Refuses triple i when its rho is not finite, when rho is below what the contour resolves
/// on the interface (no rho -> 0 limit there), or when its work estimate passes the cap.
inline void check_triple_work(const BatchArgs& a, std::int64_t i) {
    const double rho = a.rho.data[i];
    const double dz = a.z.data[i] - a.zp.data[i];
    const long long pair = static_cast<long long>(i);
    if (!std::isfinite(rho)) throw std::invalid_argument(kv_runtime::format("pair %lld: rho must be finite", pair));
    const kv_contour::ContourExtents e = kv_contour::contour_extents(rho, a.k_p, a.k_m, dz, a.lam_mult, a.detour);
    if (kv_contour::rho_below_limit_at_interface(rho, dz, e))
        throw std::invalid_argument(kv_runtime::format(
            "pair %lld: rho = %.17g at z = zp = 0 is below the smallest distance the contour resolves", pair, rho));
    // NaN wavenumbers pass (they give NaN rows); the work of infinite ones is infinite.
    if (e.a != e.a || e.L != e.L) return;
    const double work = kv_contour::adaptive_work(e, a.k_p, a.k_m, a.z.data[i], a.zp.data[i], a.rtol, a.depth);
    if (work > kv_contour::KV_WORK_CAP)
        throw std::invalid_argument(kv_runtime::format(
            "pair %lld: about %.3g pieces of adaptive work (rho = %.6g, z - zp = %.6g, max(|k_m|, k_p) = %.6g), "
            "more than the cap of %.0f",
            pair, work, rho, dz, e.kmax, kv_contour::KV_WORK_CAP));
}

/// Throws std::invalid_argument with the first failing check's message.
inline void check_batch_args(const BatchArgs& a) {
    for (const kv_runtime::ArgArray<double>* v : {&a.rho, &a.z, &a.zp}) {
        if (v->ndim != 1)
            throw std::invalid_argument("array has incorrect number of dimensions: " + std::to_string(v->ndim) +
                                        "; expected 1");
    }
    const std::int64_t n = a.rho.size;
    if (a.z.size != n || a.zp.size != n) throw std::invalid_argument("rho, z and zp must have the same length");
    if (a.gx.ndim != 1 || a.gw.ndim != 1 || a.gx.size != a.gw.size || a.gx.size < 1 ||
        !kv_contour::gauss_rule_ok(a.gx.data, a.gw.data, a.gx.size))
        throw std::invalid_argument("bad Gauss rule");
    for (std::int64_t i = 0; i < n; ++i) {
        const double rho = a.rho.data[i];
        const double z = a.z.data[i];
        const double zp = a.zp.data[i];
        // Written so that a NaN height fails.
        if (!(z >= 0.0) || !(zp <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
        if (rho < 0.0 || (z - zp) + rho <= 0.0) throw std::invalid_argument("need R > 0");
    }
    // An rtol that is 0, negative or NaN fails every segment test: each segment would
    // bisect to the full depth.
    if (!(a.rtol > 0.0) || !std::isfinite(a.rtol)) throw std::invalid_argument("rtol must be finite and > 0");
    if (!(a.lam_mult > 1.0) || !std::isfinite(a.lam_mult))
        throw std::invalid_argument("lam_mult must be finite and > 1");
    if (kv_contour::k_max(a.k_p, a.k_m) <= 0.0) throw std::invalid_argument("need max(|k_m|, k_p) > 0");
    kv_contour::check_wavenumbers(a.k_p, a.k_m);
    for (std::int64_t i = 0; i < n; ++i) check_triple_work(a, i);
}

/// Throws std::invalid_argument naming the first triple of the run stopped at its work
/// limit, if any (it takes the place of the rays' failure).
inline void check_work_limit(const BatchArgs& a, const BatchOutcome& outcome,
                             double work_multiple = KV_RUNAWAY_MULTIPLE) {
    if (outcome.over_work_pair >= 0) {
        const std::int64_t i = outcome.over_work_pair;
        const double rho = a.rho.data[i];
        const double z = a.z.data[i];
        const double zp = a.zp.data[i];
        const kv_contour::ContourExtents e =
            kv_contour::contour_extents(rho, a.k_p, a.k_m, z - zp, a.lam_mult, a.detour);
        const SixSettings s{a.k_p, a.k_m, a.rtol, a.lam_mult, a.depth, a.detour, a.gx.data, a.gw.data,
                            static_cast<int>(a.gx.size), work_multiple};
        throw std::invalid_argument(kv_runtime::format(
            "pair %lld: the adaptive work passed its limit of %.3g integrand evaluations (%g times its estimate of "
            "about %.3g pieces with the floor rule's share) and the pair was stopped (rho = %.6g, z - zp = %.6g, "
            "max(|k_m|, k_p) = %.6g)",
            static_cast<long long>(i), evaluation_limit(s, e, z, zp), work_multiple,
            kv_contour::adaptive_work(e, a.k_p, a.k_m, z, zp, a.rtol, a.depth), rho, z - zp, e.kmax));
    }
}

}  // namespace kv680
