#pragma once
// Argument checks of the columns path, in the order the first failing one is reported:
// dimensions, offsets (integral values, length, span, order), lengths, Gauss rule, p, the rule's shape, the members of the
// non-empty columns (columns and members in order; z and zp, then R), then the settings
// and columns whose rules could not finish.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "columns/rule/column_count.hpp"
#include "columns/paths/columns_call.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/shared_checks.hpp"
#include "runtime/format.hpp"

namespace kv899 {

/// Ray start L = lam_mult * max(|k_m|, k_p) beyond which a stalled column rule is blamed
/// on the wavenumbers rather than on rho (1e12: a million times the largest L of any fill
/// in units of 1/k_p).
inline constexpr double KV_WAVENUMBER_SCALE = 1e12;

/// Largest ray_decay (e^-700 is below the smallest double) and ray_step of a rule's shape.
inline constexpr double KV_RAY_DECAY_MAX = 700.0;
inline constexpr double KV_RAY_STEP_MAX = 64.0;

/// Checks a rule shape's numbers (the columns entry's default always passes).
inline void check_shape(const kv_contour::RuleShape& shape) {
    if (!(shape.ray_decay > 0.0 && shape.ray_decay <= KV_RAY_DECAY_MAX))
        throw std::invalid_argument("ray_decay must be > 0 and <= 700");
    if (!(shape.ray_step > 0.0 && shape.ray_step <= KV_RAY_STEP_MAX))
        throw std::invalid_argument("ray_step must be > 0 and <= 64");
}

/// Height and distance checks of the members of the non-empty columns.
inline void check_members(const ColumnsCall& in) {
    for (std::int64_t c = 0; c < in.n_cols; ++c) {
        const std::int64_t start = in.offsets[c];
        const std::int64_t end = in.offsets[c + 1];
        if (start >= end) continue;
        const double rho = in.rho[c];
        for (std::int64_t m = start; m < end; ++m) {
            const double z = in.z[m];
            const double zp = in.zp[m];
            if (!(z >= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            if (!(zp <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            if (rho < 0.0) throw std::invalid_argument("need R > 0");
            if ((z - zp) + rho <= 0.0) throw std::invalid_argument("need R > 0");
        }
    }
}

/// Rejects the settings and columns whose rules would never finish: non-finite or
/// non-positive wavenumbers and lam_mult, an infinite rho, and a rho so large that
/// its 2*pi/rho steps no longer move a breakpoint. Only non-empty columns count.
inline void check_rules_end(const ColumnsCall& in) {
    std::int64_t first = -1;
    for (std::int64_t c = 0; c < in.n_cols && first < 0; ++c) {
        if (in.offsets[c] < in.offsets[c + 1]) first = c;
    }
    if (first < 0) return;
    if (!std::isfinite(in.lam_mult) || !(in.lam_mult > 1.0))
        throw std::invalid_argument("lam_mult must be finite and > 1");
    if (!std::isfinite(in.k_p) || !std::isfinite(in.k_m.real()) || !std::isfinite(in.k_m.imag()))
        throw std::invalid_argument("k_p and k_m must be finite");
    const double kmax = kv_contour::k_max(in.k_p, in.k_m);
    if (!(kmax > 0.0)) throw std::invalid_argument("need max(|k_m|, k_p) > 0");
    kv_contour::check_wavenumbers(in.k_p, in.k_m);
    if (!std::isfinite(kv_contour::KV_HEAD_END * kmax) || !std::isfinite(kmax * in.lam_mult))
        throw std::invalid_argument("lam_mult * max(|k_m|, k_p) must be finite");
    for (std::int64_t c = first; c < in.n_cols; ++c) {
        if (in.offsets[c] >= in.offsets[c + 1]) continue;
        const double rho = in.rho[c];
        if (!std::isfinite(rho))
            throw std::invalid_argument(
                kv_runtime::format("column %lld: rho must be finite", static_cast<long long>(c)));
        const double dz_min = in.dz_min[c];
        const kv_contour::ContourExtents e =
            kv_contour::contour_extents(rho, in.k_p, in.k_m, dz_min, in.lam_mult, in.detour);
        if (kv_contour::rho_below_limit_at_interface(rho, dz_min, e))
            throw std::invalid_argument(kv_runtime::format(
                "column %lld: rho = %.17g with a member at z = zp = 0 is below the smallest distance the contour "
                "resolves",
                static_cast<long long>(c), rho));
        // A zero node cap keeps the count to the termination tests.
        const RuleCount rc =
            column_node_count(rho, in.k_p, in.k_m, dz_min, in.lam_mult, in.p, in.detour, in.ng, 0.0, in.shape);
        // The steps stall once rho * L passes about 2*pi * 2^53; below KV_WAVENUMBER_SCALE
        // for L that takes a rho above 5e4, so a larger L is the cause.
        if (rc.status == RuleStatus::breaks_stall && kmax * in.lam_mult > KV_WAVENUMBER_SCALE)
            throw std::invalid_argument(kv_runtime::format(
                "column %lld: lam_mult * max(|k_m|, k_p) = %.17g is too large for the column rule at rho = %.17g "
                "(a 2*pi/rho step no longer moves a breakpoint)",
                static_cast<long long>(c), kmax * in.lam_mult, rho));
        if (rc.status == RuleStatus::breaks_stall)
            throw std::invalid_argument(kv_runtime::format(
                "column %lld: rho = %.17g is too large for the column rule (a 2*pi/rho step no longer "
                "moves a breakpoint)",
                static_cast<long long>(c), rho));
        if (rc.status == RuleStatus::rays_stall) {
            throw std::invalid_argument(kv_runtime::format(
                "column %lld: the rays of the column rule would never advance (they start at L = %.17g)",
                static_cast<long long>(c), e.L));
        }
    }
}

/// Checks the call's arguments (on the input's private copies) and returns the call,
/// each column's smallest z - zp measured once the heights have passed; throws
/// std::invalid_argument with the first failing check's message.
inline ColumnsCall check_columns_args(ColumnsInput& input) {
    const ColumnsArgs& a = input.args();
    if (a.rho.ndim != 1 || a.offsets.ndim != 1 || a.z.ndim != 1 || a.zp.ndim != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    if (!a.offsets_integral) throw std::invalid_argument("offsets must be integers");
    const std::int64_t n_cols = a.rho.size;
    const std::int64_t n = a.z.size;
    if (a.offsets.size != n_cols + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (a.zp.size != n) throw std::invalid_argument("z and zp must have the same length");
    const std::int64_t* off = a.offsets.data;
    if (off[0] != 0 || off[n_cols] != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (std::int64_t i = 0; i < n_cols; ++i) {
        if (off[i + 1] < off[i]) throw std::invalid_argument("offsets must be non-decreasing");
    }
    if (a.gx.ndim != 1 || a.gw.ndim != 1 || a.gx.size != a.gw.size || a.gx.size == 0 ||
        !kv_contour::gauss_rule_ok(a.gx.data, a.gw.data, a.gx.size))
        throw std::invalid_argument("bad Gauss rule");
    if (a.p < 0 || a.p > 20) throw std::invalid_argument("column p out of range");
    check_shape(a.shape);
    check_members(input.unmeasured_call());
    const ColumnsCall call = input.call();
    check_rules_end(call);
    return call;
}

}  // namespace kv899
