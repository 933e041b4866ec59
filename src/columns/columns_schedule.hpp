#pragma once
// Work of one columns call, without Python: member checks, the termination and
// memory checks of the column rules, the small/big split and the two kinds of
// parallel regions.
//
// Column c owns members offsets[c] .. offsets[c+1]-1, all at rho[c]. Columns of at
// most ceil(n/T) members are one work item each (one region, chunk 1, a scratch
// per item); a bigger column has its rule built by the calling thread and its
// members spread over a region of their own (chunk 32) on the shared, read-only
// scratch. No exception leaves a region: each work item catches, the region runs
// out, and the first caught exception is rethrown after it.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns/column_count.hpp"
#include "columns/column_factors.hpp"
#include "columns/column_member.hpp"
#include "columns/column_member_simd.hpp"
#include "columns/column_rule.hpp"
#include "columns/scratch.hpp"

namespace kv899 {

/// Bytes a column scratch holds per node: lam, lam_w, g_p, g_m and the factors
/// (160), the largest stage's abscissae and weights (16), breakpoint slack (16).
inline constexpr double KV_SCRATCH_BYTES_PER_NODE = 192.0;
/// Members of a big column handed out together to a thread.
inline constexpr std::size_t KV_BIG_COLUMN_CHUNK = 32;
/// Upper limit of the scratch bytes live at once in one call (8 GiB).
inline constexpr double KV_SCRATCH_BUDGET_CAP = 8589934592.0;

/// Arguments of one columns call, as raw C-contiguous data.
struct ColumnsCall {
    double k_p;
    std::complex<double> k_m;
    const double* rho;
    std::int64_t n_cols;            // len(rho)
    const std::int64_t* offsets;    // n_cols + 1 entries
    const double* z;
    const double* zp;
    std::int64_t n;                 // len(z)
    double lam_mult;
    int p;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

/// The split of the non-empty columns and each column's node count.
struct ColumnsPlan {
    int threads;                        // T
    std::vector<std::int64_t> small;    // columns of at most ceil(n/T) members
    std::vector<std::int64_t> big;      // the other non-empty columns
    std::vector<std::uint64_t> nodes;   // node count of each column (0 when empty)
};

/// Raised when the scratches of a call would not fit in the memory budget.
struct ColumnBudgetError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Test hook that does nothing; the public entry runs with it.
struct NoHook {
    void operator()(std::int64_t, std::int64_t) const noexcept {}
};

namespace detail {
inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}
}  // namespace detail

/// Scratch budget of one call: 8 GiB, or half the physical memory if that is less.
inline double default_scratch_budget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return KV_SCRATCH_BUDGET_CAP;
    const double half = 0.5 * static_cast<double>(pages) * static_cast<double>(page);
    return half < KV_SCRATCH_BUDGET_CAP ? half : KV_SCRATCH_BUDGET_CAP;
}

/// Thread count: min(n_threads, M) for n_threads > 0, else M = omp_get_max_threads(); at least 1.
inline int column_threads(int n_threads) {
    const int m = omp_get_max_threads();
    int t = n_threads > 0 ? std::min(n_threads, m) : m;
    return std::max(t, 1);
}

/// Smallest z - zp of column c (members in order, strict decrease only).
inline double column_dz_min(const ColumnsCall& in, std::int64_t c) {
    const std::int64_t start = in.offsets[c];
    const std::int64_t end = in.offsets[c + 1];
    double dz = in.z[start] - in.zp[start];
    for (std::int64_t m = start + 1; m < end; ++m) {
        const double d = in.z[m] - in.zp[m];
        if (d < dz) dz = d;
    }
    return dz;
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
    if (!std::isfinite(in.lam_mult) || !(in.lam_mult > 0.0))
        throw std::invalid_argument("lam_mult must be finite and > 0");
    if (!std::isfinite(in.k_p) || !std::isfinite(in.k_m.real()) || !std::isfinite(in.k_m.imag()))
        throw std::invalid_argument("k_p and k_m must be finite");
    const double abs_km = std::hypot(in.k_m.real(), in.k_m.imag());
    const double kmax = abs_km > in.k_p ? abs_km : in.k_p;
    if (!(kmax > 0.0)) throw std::invalid_argument("need max(|k_m|, k_p) > 0");
    if (!std::isfinite(kmax * 1.1) || !std::isfinite(kmax * in.lam_mult))
        throw std::invalid_argument("lam_mult * max(|k_m|, k_p) must be finite");
    for (std::int64_t c = first; c < in.n_cols; ++c) {
        if (in.offsets[c] >= in.offsets[c + 1]) continue;
        const double rho = in.rho[c];
        if (std::isinf(rho))
            throw std::invalid_argument(detail::format("column %lld: rho must be finite", static_cast<long long>(c)));
        // A zero node cap keeps the count to the termination tests.
        const RuleCount rc = column_node_count(rho, in.k_p, in.k_m, column_dz_min(in, c), in.lam_mult, in.p,
                                               in.detour, in.ng, 0.0);
        if (rc.status == RuleStatus::breaks_stall)
            throw std::invalid_argument(detail::format(
                "column %lld: rho = %.17g is too large for the column rule (a 2*pi/rho step no longer "
                "moves a breakpoint)",
                static_cast<long long>(c), rho));
        if (rc.status == RuleStatus::rays_stall) {
            const ColumnExtents e = column_extents(rho, in.k_p, in.k_m, column_dz_min(in, c), in.lam_mult, in.detour);
            throw std::invalid_argument(detail::format(
                "column %lld: the rays of the column rule would never advance (they start at L = %.17g)",
                static_cast<long long>(c), e.L));
        }
    }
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
        const RuleCount rc = column_node_count(in.rho[c], in.k_p, in.k_m, column_dz_min(in, c), in.lam_mult, in.p,
                                               in.detour, in.ng, node_cap);
        if (rc.status != RuleStatus::ok) {
            const std::string count = rc.status == RuleStatus::over_cap ? detail::format("about %.3g", rc.nodes)
                                                                        : detail::format("%.0f", rc.nodes);
            throw ColumnBudgetError(detail::format(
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
        throw ColumnBudgetError(detail::format(
            "columns need %.0f quadrature nodes at once on %d threads (column %lld alone %llu), more than the "
            "%.0f that fit in the column scratch budget of %.0f bytes",
            together, threads, static_cast<long long>(largest),
            static_cast<unsigned long long>(plan.nodes[static_cast<std::size_t>(largest)]), node_cap, budget_bytes));
    }
    return plan;
}

namespace detail {
/// Rule and factors of column c in s, its arrays sized for `nodes` up front.
inline void build_column(const ColumnsCall& in, std::int64_t c, std::uint64_t nodes, Scratch& s) {
    s.lam.reserve(nodes);
    s.lam_w.reserve(nodes);
    column_rule(in.rho[c], in.k_p, in.k_m, column_dz_min(in, c), in.lam_mult, in.p, in.detour, in.gx, in.gw,
                in.ng, s);
    column_factors(std::complex<double>(in.k_p, 0.0), in.k_m, s);
}

/// Rows m .. m+g-1 (g <= KV_MEMBER_GROUP members of one column) from the column's scratch.
inline void member_rows(const ColumnsCall& in, const MemberLoop& member, const Scratch& s, std::size_t n_nodes,
                        std::int64_t m, std::size_t g, std::complex<double>* out) {
    std::complex<double> six[6 * KV_MEMBER_GROUP] = {};
    member.group(s, n_nodes, in.z + m, in.zp + m, g, six);
    std::complex<double>* row = out + 6 * m;
    for (std::size_t k = 0; k < 6 * g; ++k) row[k] = six[k];
}

/// Rethrows the first exception a region's workers kept, if any.
inline void rethrow_kept(std::vector<std::exception_ptr>& kept) {
    for (std::exception_ptr& e : kept) {
        if (e) std::rethrow_exception(e);
    }
}
}  // namespace detail

/// Computes every member's row into out (n rows of six). hook(c, m) runs at the
/// start of each work item (m = -1 for building column c); tests use it to inject
/// failures, the entry passes NoHook. Exceptions are rethrown after the regions.
/// The member loop's instruction set is picked once per call (`want`, by default the
/// widest one this CPU and its libmvec offer), so it never depends on the threads.
template <class Hook>
inline void run_columns(const ColumnsCall& in, const ColumnsPlan& plan, std::complex<double>* out,
                        const Hook& hook, MemberIsa want = MemberIsa::best) {
    const VectorMath vm;
    const MemberLoop member{vm.pick(want), &vm};
    constexpr std::int64_t group = static_cast<std::int64_t>(KV_MEMBER_GROUP);
    const int threads = plan.threads;
    std::vector<std::exception_ptr> kept(static_cast<std::size_t>(threads));
    std::atomic<bool> failed{false};

    const std::int64_t n_small = static_cast<std::int64_t>(plan.small.size());
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(nonmonotonic : dynamic, 1)
        for (std::int64_t pos = 0; pos < n_small; ++pos) {
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                const std::int64_t c = plan.small[static_cast<std::size_t>(pos)];
                hook(c, -1);
                Scratch s;
                detail::build_column(in, c, plan.nodes[static_cast<std::size_t>(c)], s);
                const std::size_t n_nodes = s.lam.size();
                const std::int64_t end = in.offsets[c + 1];
                for (std::int64_t m = in.offsets[c]; m < end; m += group) {
                    const std::size_t g = static_cast<std::size_t>(std::min<std::int64_t>(group, end - m));
                    for (std::size_t j = 0; j < g; ++j) hook(c, m + static_cast<std::int64_t>(j));
                    detail::member_rows(in, member, s, n_nodes, m, g, out);
                }
            } catch (...) {
                kept[static_cast<std::size_t>(omp_get_thread_num())] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    detail::rethrow_kept(kept);

    for (std::int64_t c : plan.big) {
        hook(c, -1);
        Scratch s;
        detail::build_column(in, c, plan.nodes[static_cast<std::size_t>(c)], s);
        const std::size_t n_nodes = s.lam.size();
        const std::int64_t start = in.offsets[c];
        const std::uint64_t count = static_cast<std::uint64_t>(in.offsets[c + 1] - start);
        // Members in groups of KV_MEMBER_GROUP; chunks of 32 members, as eight groups.
        const std::uint64_t per = KV_MEMBER_GROUP;
        const std::uint64_t n_groups = (count + per - 1) / per;
#pragma omp parallel num_threads(threads)
        {
#pragma omp for schedule(nonmonotonic : dynamic, KV_BIG_COLUMN_CHUNK / KV_MEMBER_GROUP)
            for (std::uint64_t pos = 0; pos < n_groups; ++pos) {
                if (failed.load(std::memory_order_relaxed)) continue;
                try {
                    const std::uint64_t first = pos * per;
                    const std::size_t g = static_cast<std::size_t>(std::min(per, count - first));
                    const std::int64_t m = start + static_cast<std::int64_t>(first);
                    for (std::size_t j = 0; j < g; ++j) hook(c, m + static_cast<std::int64_t>(j));
                    detail::member_rows(in, member, s, n_nodes, m, g, out);
                } catch (...) {
                    kept[static_cast<std::size_t>(omp_get_thread_num())] = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            }
        }
        detail::rethrow_kept(kept);
    }
}

}  // namespace kv899
