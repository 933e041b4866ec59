#pragma once
// Run of one planned columns call: every member's row, in two kinds of parallel loops.
//
// Small columns are one work item each (chunk 1): the item builds the column's rule
// and factors in a scratch of its own and evaluates its members. A big column has its
// rule built by the calling thread, then its members are shared out in chunks of 32
// over the shared, read-only scratch. Work stops at the call's stop flag every few
// thousand nodes of a rule build and of the member loop, and between groups of members.
#include <algorithm>
#include <complex>
#include <cstdint>

#include "columns/rule/column_factors.hpp"
#include "columns/member/column_member.hpp"
#include "columns/rule/column_rule.hpp"
#include "columns/paths/columns_call.hpp"
#include "columns/paths/columns_plan.hpp"
#include "columns/rule/scratch.hpp"
#include "runtime/parallel_for.hpp"

namespace kv899 {

/// Members of a big column handed out together to a thread.
inline constexpr std::size_t KV_BIG_COLUMN_CHUNK = 32;

/// Test hook that does nothing; the public entry runs with it.
struct NoHook {
    void operator()(std::int64_t, std::int64_t) const noexcept {}
};

namespace detail {
/// Rule and factors of column c in s, its arrays sized for `nodes` up front; Hankel gives
/// the rule's rays their Hankel values.
template <class Hankel = AmosHankel>
inline void build_column(const ColumnsCall& in, std::int64_t c, std::uint64_t nodes, Scratch& s,
                         kv_runtime::Stop& stop) {
    s.lam.reserve(nodes);
    s.lam_w.reserve(nodes);
    const auto pause = [&stop] { stop.checkpoint(); };
    column_rule(in.rho[c], in.k_p, in.k_m, in.dz_min[c], in.lam_mult, in.p, in.detour, in.gx, in.gw, in.ng, s,
                pause, Hankel{}, in.shape);
    column_factors(std::complex<double>(in.k_p, 0.0), in.k_m, s, pause, in.shape.sum_difference);
}

/// Rows m .. m+g-1 (g <= KV_MEMBER_GROUP members of one column) from the column's scratch;
/// the member loop stops at the call's stop flag every few thousand nodes of a long rule.
inline void member_rows(const ColumnsCall& in, const MemberVariant& member, const Scratch& s, std::size_t n_nodes,
                        std::int64_t m, std::size_t g, std::complex<double>* out, kv_runtime::Stop& stop) {
    std::complex<double> six[6 * KV_MEMBER_GROUP] = {};
    const MemberPause pause{[](void* at) { static_cast<kv_runtime::Stop*>(at)->checkpoint(); }, &stop};
    member.group(s, n_nodes, in.z + m, in.zp + m, g, six, pause);
    std::complex<double>* row = out + 6 * m;
    for (std::size_t k = 0; k < 6 * g; ++k) row[k] = six[k];
}

/// Every member of column c, in groups, on one thread; hook(c, m) before each member.
template <class Hook>
inline void column_members(const ColumnsCall& in, const MemberVariant& member, const Scratch& s, std::size_t n_nodes,
                           std::int64_t c, std::complex<double>* out, const Hook& hook, kv_runtime::Stop& stop) {
    constexpr std::int64_t group = static_cast<std::int64_t>(KV_MEMBER_GROUP);
    const std::int64_t end = in.offsets[c + 1];
    for (std::int64_t m = in.offsets[c]; m < end; m += group) {
        stop.checkpoint();
        const std::size_t g = static_cast<std::size_t>(std::min<std::int64_t>(group, end - m));
        for (std::size_t j = 0; j < g; ++j) hook(c, m + static_cast<std::int64_t>(j));
        member_rows(in, member, s, n_nodes, m, g, out, stop);
    }
}

/// Every member of a big column c shared out over `threads`: groups of KV_MEMBER_GROUP,
/// handed out in chunks of KV_BIG_COLUMN_CHUNK members; hook(c, m) before each member.
template <class Hook>
inline void big_column_members(const ColumnsCall& in, const MemberVariant& member, const Scratch& s,
                               std::size_t n_nodes, std::int64_t c, int threads, std::complex<double>* out,
                               const Hook& hook, kv_runtime::Stop& stop) {
    const std::int64_t start = in.offsets[c];
    const std::uint64_t count = static_cast<std::uint64_t>(in.offsets[c + 1] - start);
    const std::uint64_t per = KV_MEMBER_GROUP;
    const std::int64_t n_groups = static_cast<std::int64_t>((count + per - 1) / per);
    kv_runtime::parallel_for(n_groups, threads, KV_BIG_COLUMN_CHUNK / KV_MEMBER_GROUP, stop, [&](std::int64_t pos) {
        const std::uint64_t first = static_cast<std::uint64_t>(pos) * per;
        const std::size_t g = static_cast<std::size_t>(std::min(per, count - first));
        const std::int64_t m = start + static_cast<std::int64_t>(first);
        for (std::size_t j = 0; j < g; ++j) hook(c, m + static_cast<std::int64_t>(j));
        member_rows(in, member, s, n_nodes, m, g, out, stop);
    });
}
}  // namespace detail

/// Computes every member's row into out (n rows of six). hook(c, m) runs at the
/// start of each work item (m = -1 for building column c); tests use it to inject
/// failures, the entry passes NoHook. The first exception of a work item is rethrown
/// after its loop; an interrupt ends the run with kv_runtime::Interrupted.
/// Every member runs in the one variant of the member loop given (by default the one
/// picked for the process), so rows never depend on the threads. Hankel gives the rules'
/// rays their Hankel values (AMOS: the columns entry's rows).
template <class Hook, class Hankel = AmosHankel>
inline void run_columns(const ColumnsCall& in, const ColumnsPlan& plan, std::complex<double>* out,
                        const Hook& hook, kv_runtime::Stop& stop,
                        const MemberVariant& member = best_member_variant()) {
    StoppedScratches::wait_for_released(stop);
    const std::int64_t n_small = static_cast<std::int64_t>(plan.small.size());
    StoppedScratches stopped;
    kv_runtime::parallel_for(n_small, plan.threads, 1, stop, [&](std::int64_t pos) {
        const std::int64_t c = plan.small[static_cast<std::size_t>(pos)];
        hook(c, -1);
        Scratch s;
        try {
            detail::build_column<Hankel>(in, c, plan.nodes[static_cast<std::size_t>(c)], s, stop);
            detail::column_members(in, member, s, s.lam.size(), c, out, hook, stop);
        } catch (...) {
            stopped.keep(s);
            throw;
        }
    });

    for (std::int64_t c : plan.big) {
        stop.checkpoint();
        hook(c, -1);
        Scratch s;
        try {
            detail::build_column<Hankel>(in, c, plan.nodes[static_cast<std::size_t>(c)], s, stop);
            detail::big_column_members(in, member, s, s.lam.size(), c, plan.threads, out, hook, stop);
        } catch (...) {
            stopped.keep(s);
            throw;
        }
    }
}

}  // namespace kv899
