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

#include "columns/column_count.hpp"
#include "columns/columns_call.hpp"
#include "runtime/format.hpp"
#include "runtime/memory_limit.hpp"
#include "runtime/threads.hpp"

namespace kv899 {

/// Bytes a column scratch holds per node: lam, lam_w, g_p, g_m and the factors
/// (160), the largest stage's abscissae and weights (16), breakpoint slack (16).
inline constexpr double KV_SCRATCH_BYTES_PER_NODE = 192.0;
/// Upper limit of the scratch bytes live at once in one call (8 GiB).
inline constexpr double KV_SCRATCH_BUDGET_CAP = 8589934592.0;

/// The split of the non-empty columns and each column's node count.
struct ColumnsPlan {
    int threads;                        // T
    std::vector<std::int64_t> small;    // columns of at most ceil(n/T) members
    std::vector<std::int64_t> big;      // the other non-empty columns
    std::vector<std::uint64_t> nodes;   // node count of each column (0 when empty)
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
        if (rc.status != RuleStatus::ok) {
            const std::string count = rc.status == RuleStatus::over_cap ? kv_runtime::format("about %.3g", rc.nodes)
                                                                        : kv_runtime::format("%.0f", rc.nodes);
            throw ColumnBudgetError(kv_runtime::format(
                "column %lld needs %s quadrature nodes, more than the %.0f that fit in the column scratch "
                "budget of %.0f bytes",
                static_cast<long long>(c), count.c_str(), node_cap, budget_bytes));
        }
        plan.nodes[static_cast<std::size_t>(c)] = static_cast<std::uint64_t>(rc.nodes);
    }
    // Up to T small-column scratches are alive at once.
    std::vector<std::uint64_t> sizes;
    sizes.reserve(plan.small.size());
    for (std::int64_t c : plan.small) sizes.push_back(plan.nodes[static_cast<std::size_t>(c)]);
    const std::size_t live = std::min(sizes.size(), static_cast<std::size_t>(threads));
    std::partial_sort(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(live), sizes.end(),
                      std::greater<std::uint64_t>());
    double together = 0.0;
    for (std::size_t k = 0; k < live; ++k) together += static_cast<double>(sizes[k]);
    if (together > node_cap) {
        std::int64_t largest = plan.small.front();
        for (std::int64_t c : plan.small) {
            if (plan.nodes[static_cast<std::size_t>(c)] > plan.nodes[static_cast<std::size_t>(largest)]) largest = c;
        }
        throw ColumnBudgetError(kv_runtime::format(
            "columns need %.0f quadrature nodes at once on %d threads (column %lld alone %llu), more than the "
            "%.0f that fit in the column scratch budget of %.0f bytes",
            together, threads, static_cast<long long>(largest),
            static_cast<unsigned long long>(plan.nodes[static_cast<std::size_t>(largest)]), node_cap, budget_bytes));
    }
    return plan;
}

}  // namespace kv899
