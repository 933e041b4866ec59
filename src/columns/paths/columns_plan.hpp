#pragma once
// Plan of one columns call: the thread count, the small/big split of the non-empty
// columns, each column's node count, and the memory budget their scratches must fit.
//
// Columns of at most ceil(n/T) members are one work item each (a scratch per item,
// up to T alive at once); a bigger column is built once and its members shared out.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns/rule/column_count.hpp"
#include "columns/paths/columns_call.hpp"
#include "runtime/format.hpp"
#include "runtime/memory_limit.hpp"
#include "runtime/threads.hpp"

namespace kv899 {

/// Bytes a column scratch holds per node: lam, lam_w, g_p, g_m and the factors
/// (160), the largest stage's abscissae and weights (16), breakpoint slack (16).
inline constexpr double KV_SCRATCH_BYTES_PER_NODE = 192.0;
/// Upper limit of the scratch bytes live at once in one call (8 GiB).
inline constexpr double KV_SCRATCH_BUDGET_CAP = 8589934592.0;

/// The split of the non-empty units (columns, or bands of columns) and each unit's node count.
struct ColumnsPlan {
    int threads;                        // T
    std::vector<std::int64_t> small;    // units of at most ceil(n/T) members
    std::vector<std::int64_t> big;      // the other non-empty units
    std::vector<std::uint64_t> nodes;   // node count of each unit (0 when empty)
};

/// Raised when the scratches of a call would not fit in the memory budget.
struct ColumnBudgetError : kv_runtime::BudgetError {
    using kv_runtime::BudgetError::BudgetError;
};

/// Scratch budget of one call with `limit` bytes of memory: half of it, at most 8 GiB.
inline double scratch_budget(double limit) {
    const double half = 0.5 * limit;
    return half < KV_SCRATCH_BUDGET_CAP ? half : KV_SCRATCH_BUDGET_CAP;
}

/// The budget from this process's own limits (physical memory, control-group limit,
/// address-space limit: the least).
inline double default_scratch_budget() { return scratch_budget(kv_runtime::memory_limit()); }

/// Thread count: min(n_threads, M) for n_threads > 0, else M, the default team size; at least 1.
inline int column_threads(int n_threads) {
    const int m = kv_runtime::max_threads();
    int t = n_threads > 0 ? std::min(n_threads, m) : m;
    return std::max(t, 1);
}

/// Raises ColumnBudgetError where unit k ("column" or "band") needs more than `cap` nodes
/// (rc, counted up to the cap); does nothing where its count is ok.
inline void check_unit_nodes(const RuleCount& rc, const char* unit, std::int64_t k, double cap, double budget_bytes) {
    if (rc.status == RuleStatus::ok) return;
    const std::string count = rc.status == RuleStatus::over_cap ? kv_runtime::format("about %.3g", rc.nodes)
                                                                : kv_runtime::format("%.0f", rc.nodes);
    throw ColumnBudgetError(kv_runtime::format(
        "%s %lld needs %s quadrature nodes, more than the %.0f that fit in the column scratch budget of %.0f bytes",
        unit, static_cast<long long>(k), count.c_str(), cap, budget_bytes));
}

/// Raises ColumnBudgetError where the scratches of up to T small units, alive at once, need
/// more than `cap` nodes together, naming the largest ("columns"/"column" or "bands"/"band").
inline void check_live_units(const ColumnsPlan& plan, const char* units, const char* unit, double cap,
                             double budget_bytes) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(plan.small.size());
    for (std::int64_t k : plan.small) sizes.push_back(plan.nodes[static_cast<std::size_t>(k)]);
    const std::size_t live = std::min(sizes.size(), static_cast<std::size_t>(plan.threads));
    std::partial_sort(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(live), sizes.end(),
                      std::greater<std::uint64_t>());
    double together = 0.0;
    for (std::size_t k = 0; k < live; ++k) together += static_cast<double>(sizes[k]);
    if (together <= cap) return;
    std::int64_t largest = plan.small.front();
    for (std::int64_t k : plan.small) {
        if (plan.nodes[static_cast<std::size_t>(k)] > plan.nodes[static_cast<std::size_t>(largest)]) largest = k;
    }
    throw ColumnBudgetError(kv_runtime::format(
        "%s need %.0f quadrature nodes at once on %d threads (%s %lld alone %llu), more than the %.0f that fit in "
        "the column scratch budget of %.0f bytes",
        units, together, plan.threads, unit, static_cast<long long>(largest),
        static_cast<unsigned long long>(plan.nodes[static_cast<std::size_t>(largest)]), cap, budget_bytes));
}

/// Splits the non-empty columns at ceil(n/T) members, counts their nodes and checks
/// that the scratches live at once (up to T small ones, or one big one) fit in
/// budget_bytes; raises ColumnBudgetError naming the column and its node count.
inline ColumnsPlan plan_columns(const ColumnsCall& in, int threads, double budget_bytes) {
    ColumnsPlan plan;
    plan.threads = threads;
    plan.nodes.assign(static_cast<std::size_t>(in.n_cols), 0);
    const std::int64_t unit = (in.n + threads - 1) / threads;
    const double node_cap = std::floor(budget_bytes / KV_SCRATCH_BYTES_PER_NODE);
    for (std::int64_t c = 0; c < in.n_cols; ++c) {
        const std::int64_t count = in.offsets[c + 1] - in.offsets[c];
        if (count == 0) continue;
        (count > unit ? plan.big : plan.small).push_back(c);
        const RuleCount rc = column_node_count(in.rho[c], in.k_p, in.k_m, in.dz_min[c], in.lam_mult, in.p,
                                               in.detour, in.ng, node_cap, in.shape);
        check_unit_nodes(rc, "column", c, node_cap, budget_bytes);
        plan.nodes[static_cast<std::size_t>(c)] = static_cast<std::uint64_t>(rc.nodes);
    }
    // Up to T small-column scratches are alive at once.
    check_live_units(plan, "columns", "column", node_cap, budget_bytes);
    return plan;
}

}  // namespace kv899
