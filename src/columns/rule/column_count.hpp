#pragma once
// Node count of a column's rule, or of a rule shared by a band of columns, found without building it:
//
//   N = ng * 2^p * (P_h + P_r + r*P_y),
//
// P_h, P_r: intervals of the refined head and real-segment breakpoints, P_y: ray
// intervals, r: number of rays (1 for rho = 0, else 2). The count walks the same
// breakpoints as column_rule (the same sub_seed and ray walks, the same RuleShape), so it
// also tells when the rule would never finish (a breakpoint walk that stops moving, or
// rays that do not advance).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "columns/rule/rule_geometry.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/sub_seed.hpp"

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

/// Counts the nodes of a rule of geometry g (rule_geometry.hpp), without allocating. Stops with
/// over_cap once more than node_cap nodes are certain, and then reports the quick estimate of
/// the whole rule.
inline RuleCount rule_node_count(const RuleGeometry& g, double k_p, const std::complex<double>& k_m, int p, int ng,
                                 double node_cap, const kv_contour::RuleShape& shape = kv_contour::RuleShape{}) {
    using namespace kv_contour;
    const double rho = g.rho;
    RuleCount rc{RuleStatus::ok, 0, 0, 0, rho == 0.0 ? 1 : 2, 0.0};
    const double per_interval = static_cast<double>(ng < 1 ? 0 : ng) * static_cast<double>(1LL << p);

    // Rays first: they cost nothing to count, and they must advance.
    const double first = ray_first_step(g.L, g.h_step, shape.ray_step);
    if (0.0 < g.h_end * shape.ray_decay && !(first > 0.0)) {
        rc.status = RuleStatus::rays_stall;
        return rc;
    }
    std::uint64_t ray_points = 0;
    ray_breakpoints_to(
        g.L, g.h_step, g.h_end, [&ray_points](double) { ++ray_points; }, shape.ray_decay, shape.ray_step);
    rc.p_ray = ray_points - 1;

    double seeds[KV_HEAD_SEEDS_MAX];
    const std::size_t n_seeds = static_cast<std::size_t>(head_seeds(g.a, k_p, k_m, seeds, shape.branch_seeds));
    const double real_seeds[2] = {g.a, g.L};
    if (sub_seed_stalls(seeds, n_seeds, rho) || sub_seed_stalls(real_seeds, 2, rho)) {
        rc.status = RuleStatus::breaks_stall;
        return rc;
    }

    // Interval budget left for head and real segment before the cap is passed.
    const double fixed = per_interval * static_cast<double>(rc.rays) * static_cast<double>(rc.p_ray);
    const double room = per_interval > 0.0 ? (node_cap - fixed) / per_interval : 0.0;
    const std::uint64_t cap = room < 0.0 ? 0
                              : room >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(room);
    IntervalCount head{cap};
    WalkStatus ws = sub_seed(seeds, n_seeds, rho, head);
    rc.p_head = head.intervals;
    if (ws == WalkStatus::ok) {
        IntervalCount real{cap - rc.p_head};
        ws = sub_seed(real_seeds, 2, rho, real);
        rc.p_real = real.intervals;
    }
    if (ws == WalkStatus::stalls) {
        rc.status = RuleStatus::breaks_stall;
        return rc;
    }
    double intervals = static_cast<double>(rc.p_head + rc.p_real) + static_cast<double>(rc.rays) * rc.p_ray;
    if (ws == WalkStatus::stopped || per_interval * intervals > node_cap) {
        rc.status = RuleStatus::over_cap;
        IntervalEstimate est_head{sub_seed_limit(rho)};
        IntervalEstimate est_real{sub_seed_limit(rho)};
        sub_seed(seeds, n_seeds, rho, est_head);
        sub_seed(real_seeds, 2, rho, est_real);
        const double whole = est_head.intervals + est_real.intervals + static_cast<double>(rc.rays) * rc.p_ray;
        if (whole > intervals) intervals = whole;
    }
    rc.nodes = per_interval * intervals;
    return rc;
}

/// Counts the nodes of column_rule(rho, k_p, k_m, dz_min, lam_mult, p, detour, ., ., ng, ., ., .,
/// shape); see rule_node_count.
inline RuleCount column_node_count(double rho, double k_p, const std::complex<double>& k_m, double dz_min,
                                   double lam_mult, int p, double detour, int ng, double node_cap,
                                   const kv_contour::RuleShape& shape = kv_contour::RuleShape{}) {
    return rule_node_count(column_geometry(rho, k_p, k_m, dz_min, lam_mult, detour), k_p, k_m, p, ng, node_cap,
                           shape);
}

}  // namespace kv899
