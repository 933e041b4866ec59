#pragma once
// Node count of a column's rule, found without building it:
//
//   N = ng * 2^p * (P_h + P_r + r*P_y),
//
// P_h, P_r: intervals of the refined head and real-segment breakpoints, P_y: ray
// intervals, r: number of rays (1 for rho = 0, else 2). The count runs the same
// breakpoint arithmetic as column_rule, so it also tells when the rule would never
// finish (a breakpoint walk that stops moving, or rays that do not advance).
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "columns/column_geometry.hpp"
#include "columns/sub_seed.hpp"

namespace kv899 {

/// Whether a column's rule can be built, and if not, why.
enum class RuleStatus {
    ok,               // the rule ends; `nodes` is exact
    rays_stall,       // the ray breakpoints would never reach 60 h
    breaks_stall,     // a 2*pi/rho step no longer moves a breakpoint
    over_cap          // more than the cap; `nodes` is an estimate
};

/// Node count of one column and its parts.
struct RuleCount {
    RuleStatus status;
    std::uint64_t p_head;  // P_h
    std::uint64_t p_real;  // P_r
    std::uint64_t p_ray;   // P_y
    int rays;              // r
    double nodes;          // N (exact below 2^53 when status is ok)
};

/// Interval count of refining in[0..n-1], close to exact but quick: the walk runs
/// step by step until its steps settle at 2*pi/rho, and the rest of each gap is
/// counted at that step. Used to report the size of a rule too large to count.
inline double sub_seed_estimate(const double* in, std::size_t n, double rho) {
    const double lmax = sub_seed_limit(rho);
    double total = 0.0;
    for (std::size_t k = 1; k < n; ++k) {
        const double t = in[k];
        double x = in[k - 1];
        for (;;) {
            if (lmax < t - x && !(0.0 < x && x < lmax)) {
                total += std::ceil((t - x) / lmax);
                break;
            }
            const double y = sub_seed_next(x, t, lmax);
            total += 1.0;
            if (y >= t || y == x || y != y) break;
            x = y;
        }
    }
    return total;
}

/// Counts the nodes of column_rule(rho, k_p, k_m, dz_min, lam_mult, p, detour, ., ., ng),
/// without allocating. Stops with over_cap once more than node_cap nodes are certain.
inline RuleCount column_node_count(double rho, double k_p, const std::complex<double>& k_m, double dz_min,
                                   double lam_mult, int p, double detour, int ng, double node_cap) {
    RuleCount rc{RuleStatus::ok, 0, 0, 0, rho == 0.0 ? 1 : 2, 0.0};
    const ColumnExtents e = column_extents(rho, k_p, k_m, dz_min, lam_mult, detour);
    const double per_interval = static_cast<double>(ng < 1 ? 0 : ng) * static_cast<double>(1LL << p);

    // Rays first: they cost nothing to count, and they must advance.
    const double first = ray_first_step(e.L, e.h);
    if (0.0 < e.h * 60.0 && !(first > 0.0)) {
        rc.status = RuleStatus::rays_stall;
        return rc;
    }
    std::uint64_t ray_points = 0;
    ray_breakpoints(e.L, e.h, [&ray_points](double) { ++ray_points; });
    rc.p_ray = ray_points - 1;

    double seeds[KV_HEAD_SEEDS_MAX];
    const int n_seeds = head_seeds(e.a, k_p, k_m, seeds);
    const double real_seeds[2] = {e.a, e.L};
    const double lmax = sub_seed_limit(rho);
    for (int k = 1; k < n_seeds; ++k) {
        if (sub_seed_stalls(seeds[k - 1], seeds[k], lmax)) rc.status = RuleStatus::breaks_stall;
    }
    if (sub_seed_stalls(e.a, e.L, lmax)) rc.status = RuleStatus::breaks_stall;
    if (rc.status != RuleStatus::ok) return rc;

    // Interval budget left for head and real segment before the cap is passed.
    const double fixed = per_interval * static_cast<double>(rc.rays) * static_cast<double>(rc.p_ray);
    const double room = per_interval > 0.0 ? (node_cap - fixed) / per_interval : 0.0;
    const std::uint64_t cap = room < 0.0 ? 0
                              : room >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(room);
    WalkStatus ws = sub_seed_count(seeds, static_cast<std::size_t>(n_seeds), rho, cap, rc.p_head);
    if (ws == WalkStatus::ok) ws = sub_seed_count(real_seeds, 2, rho, cap - rc.p_head, rc.p_real);
    if (ws == WalkStatus::stalls) {
        rc.status = RuleStatus::breaks_stall;
        return rc;
    }
    double intervals = static_cast<double>(rc.p_head + rc.p_real) + static_cast<double>(rc.rays) * rc.p_ray;
    if (ws == WalkStatus::over_cap || per_interval * intervals > node_cap) {
        rc.status = RuleStatus::over_cap;
        const double est = sub_seed_estimate(seeds, static_cast<std::size_t>(n_seeds), rho) +
                           sub_seed_estimate(real_seeds, 2, rho) + static_cast<double>(rc.rays) * rc.p_ray;
        if (est > intervals) intervals = est;
    }
    rc.nodes = per_interval * intervals;
    return rc;
}

}  // namespace kv899
