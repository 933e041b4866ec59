#pragma once
// One call of the band path: a columns call whose columns are cut into bands, each band's
// columns sharing one rule (rule_geometry.hpp) whose nodes and kernel factors are built once;
// each column then takes only its weights' J0 and Hankel values at its own rho.
//
// Band b owns columns bands[b] .. bands[b+1]-1. The checks are the columns path's, with its
// messages, then the bands' own (layout, then rules that could not finish); the plan splits
// the bands like the columns path splits columns, and checks the scratch budget.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns/rule/column_count.hpp"
#include "columns/paths/columns_call.hpp"
#include "columns/paths/columns_checks.hpp"
#include "columns/paths/columns_plan.hpp"
#include "columns/rule/rule_geometry.hpp"
#include "runtime/arg_array.hpp"
#include "runtime/format.hpp"

namespace kv899 {

/// Bytes a band holds per node of its rule while one of its columns runs: the column
/// scratch's (lam, the weights without J0 and H0, g_p, g_m, the column's weighted factors,
/// breakpoint slack: 192), the unweighted factors (96) and the column's weights (16).
inline constexpr double KV_BAND_BYTES_PER_NODE = 304.0;
/// Bytes per node of a thread's own column in a big band: g_p, g_m, the weighted factors and
/// the weights.
inline constexpr double KV_BAND_COLUMN_BYTES_PER_NODE = 144.0;

/// Arguments of one band call: the columns call's and the band offsets.
struct BandsArgs {
    ColumnsArgs columns;
    kv_runtime::ArgArray<std::int64_t> bands;
    bool bands_integral = true;  // false when the caller's bands held a non-integral value
};

/// The call's arguments over private copies (the columns path's, and the band offsets).
class BandsInput {
public:
    explicit BandsInput(const BandsArgs& a) : columns_(a.columns), bands_arg_(a.bands), integral_(a.bands_integral) {
        bands_arg_ = kv_runtime::keep_copy(a.bands, bands_);
    }
    BandsInput(const BandsInput&) = delete;
    BandsInput& operator=(const BandsInput&) = delete;

    ColumnsInput& columns() { return columns_; }
    const kv_runtime::ArgArray<std::int64_t>& bands() const { return bands_arg_; }
    bool bands_integral() const { return integral_; }

private:
    ColumnsInput columns_;
    kv_runtime::ArgArray<std::int64_t> bands_arg_;
    bool integral_;
    std::vector<std::int64_t> bands_;
};

/// A checked band call: the columns call, the band offsets (n_bands + 1 entries) and each
/// band's rule geometry.
struct BandsCall {
    ColumnsCall columns;
    const std::int64_t* bands;
    std::int64_t n_bands;
    std::vector<RuleGeometry> geometry;  // per band (unused where the band has no member)
    std::vector<char> any;               // per band: whether it has a member
};

/// Checks the call: the columns path's checks and messages first, then the band offsets
/// (1-D, integers, spanning 0 .. len(rho), non-decreasing), then each band's shared rule's
/// termination. Throws std::invalid_argument with the first failing check's message.
inline BandsCall check_bands_args(BandsInput& input) {
    BandsCall call{check_columns_args(input.columns()), nullptr, 0, {}, {}};
    const kv_runtime::ArgArray<std::int64_t>& b = input.bands();
    if (b.ndim != 1) throw std::invalid_argument("bands must be 1-D");
    if (!input.bands_integral()) throw std::invalid_argument("bands must be integers");
    const ColumnsCall& in = call.columns;
    if (b.size < 1 || b.data[0] != 0 || b.data[b.size - 1] != in.n_cols)
        throw std::invalid_argument("bands must span 0 .. len(rho)");
    for (std::int64_t i = 1; i < b.size; ++i) {
        if (b.data[i] < b.data[i - 1]) throw std::invalid_argument("bands must be non-decreasing");
    }
    call.bands = b.data;
    call.n_bands = b.size - 1;
    call.geometry.resize(static_cast<std::size_t>(call.n_bands));
    call.any.assign(static_cast<std::size_t>(call.n_bands), 0);
    for (std::int64_t k = 0; k < call.n_bands; ++k) {
        const BandGeometry bg = band_geometry(in.rho, in.dz_min, in.offsets, b.data[k], b.data[k + 1], in.k_p,
                                              in.k_m, in.lam_mult, in.detour);
        call.geometry[static_cast<std::size_t>(k)] = bg.g;
        call.any[static_cast<std::size_t>(k)] = bg.any ? 1 : 0;
        if (!bg.any) continue;
        // Each column's own rule ends (check_rules_end); the shared one may reach further.
        const RuleCount rc = rule_node_count(bg.g, in.k_p, in.k_m, in.p, in.ng, 0.0, in.shape);
        if (rc.status == RuleStatus::breaks_stall)
            throw std::invalid_argument(kv_runtime::format(
                "band %lld: rho = %.17g is too large for a rule shared by the band (a 2*pi/rho step no longer "
                "moves a breakpoint)",
                static_cast<long long>(k), bg.g.rho));
        if (rc.status == RuleStatus::rays_stall)
            throw std::invalid_argument(kv_runtime::format(
                "band %lld: the rays of the band's rule would never advance (they start at L = %.17g)",
                static_cast<long long>(k), bg.g.L));
    }
    return call;
}

/// The split of the bands with members into small ones (at most ceil(n/T) members: one work
/// item each) and big ones (built by the calling thread, their columns shared out), and
/// each band's node count.
using BandsPlan = ColumnsPlan;

/// Plans the call on `threads` threads and checks that the bands' scratches live at once
/// (up to T small bands, or one big band with a column per thread) fit in budget_bytes;
/// raises ColumnBudgetError naming the band and its node count.
inline BandsPlan plan_bands(const BandsCall& call, int threads, double budget_bytes) {
    const ColumnsCall& in = call.columns;
    BandsPlan plan;
    plan.threads = threads;
    plan.nodes.assign(static_cast<std::size_t>(call.n_bands), 0);
    const std::int64_t unit = (in.n + threads - 1) / threads;
    const double band_cap = std::floor(budget_bytes / KV_BAND_BYTES_PER_NODE);
    const double big_cap =
        std::floor(budget_bytes / (KV_BAND_BYTES_PER_NODE + threads * KV_BAND_COLUMN_BYTES_PER_NODE));
    for (std::int64_t k = 0; k < call.n_bands; ++k) {
        if (!call.any[static_cast<std::size_t>(k)]) continue;
        const std::int64_t count = in.offsets[call.bands[k + 1]] - in.offsets[call.bands[k]];
        const bool big = count > unit;
        const double cap = big ? big_cap : band_cap;
        (big ? plan.big : plan.small).push_back(k);
        const RuleCount rc = rule_node_count(call.geometry[static_cast<std::size_t>(k)], in.k_p, in.k_m, in.p, in.ng,
                                             cap, in.shape);
        check_unit_nodes(rc, "band", k, cap, budget_bytes);
        plan.nodes[static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(rc.nodes);
    }
    check_live_units(plan, "bands", "band", band_cap, budget_bytes);
    return plan;
}

}  // namespace kv899
