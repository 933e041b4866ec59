#pragma once
// Run of one planned band call, and the call without Python as its entry runs it.
//
// A band's rule (its nodes, the weights without J0 and H0, g_p, g_m and the six unweighted
// kernel factors) is built once; each of its non-empty columns then takes its weights at its
// own rho (rule_weights) and its weighted factors (weigh_factors), and its members run on the
// member loop as in the columns path. A small band is one work item (chunk 1); a big band is
// built by the calling thread, its columns of at most ceil(n/T) members are shared out one
// per item, each in a scratch of its own, and a bigger column's members in chunks of 32. A
// column's rows depend only on its band's columns, never on the threads or the schedule.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include "columns/paths/band_call.hpp"
#include "columns/rule/column_factors.hpp"
#include "columns/member/column_member.hpp"
#include "columns/rule/column_rule.hpp"
#include "columns/paths/columns_run.hpp"
#include "columns/rule/scratch.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/stop.hpp"

namespace kv899 {

/// The shared part of a band's rule: `s` holds the nodes, the weights without J0 and H0 (in
/// lam_w), g_p and g_m; g_re, g_im the unweighted factors, component-major.
struct BandRule {
    Scratch s;
    std::vector<double> g_re, g_im;
    RuleLayout layout;
};

namespace detail {
/// Builds band k's shared rule in r, its arrays sized for `nodes` up front.
template <class Pause>
inline void build_band(const BandsCall& call, std::int64_t k, std::uint64_t nodes, BandRule& r, const Pause& pause) {
    const ColumnsCall& in = call.columns;
    r.s.lam.reserve(nodes);
    r.s.lam_w.reserve(nodes);
    r.layout = rule_nodes(call.geometry[static_cast<std::size_t>(k)], in.k_p, in.k_m, in.p, in.gx, in.gw, in.ng,
                          r.s, pause, in.shape);
    node_factors<false>(std::complex<double>(in.k_p, 0.0), in.k_m, r.s, r.g_re, r.g_im, pause,
                        in.shape.sum_difference);
}

/// Column c of band k on its shared rule r: its weights into w and its weighted factors into
/// t's factor arrays (t holds r's g_p and g_m, or is r.s itself).
template <class Hankel, class Pause>
inline void band_column(const BandsCall& call, std::int64_t k, const BandRule& r, std::int64_t c,
                        std::vector<std::complex<double>>& w, Scratch& t, const Pause& pause) {
    const ColumnsCall& in = call.columns;
    const std::size_t n = r.s.lam.size();
    const double rho = column_weight_rho(in.rho[c], in.k_p, in.k_m, in.dz_min[c], in.lam_mult, in.detour,
                                         call.geometry[static_cast<std::size_t>(k)]);
    resize_pausing(w, n, pause);
    rule_weights(r.layout, rho, r.s.lam.data(), r.s.lam_w.data(), w.data(), pause, Hankel{});
    weigh_factors(r.g_re, r.g_im, w.data(), n, t.fac_re, t.fac_im, pause);
}

}  // namespace detail

/// Computes every member's row into out (n rows of six); an interrupt ends the run with
/// kv_runtime::Interrupted. Hankel gives the rules' rays their Hankel values.
template <class Hankel>
inline void run_bands(const BandsCall& call, const BandsPlan& plan, std::complex<double>* out,
                      kv_runtime::Stop& stop, const MemberVariant& member) {
    const ColumnsCall& in = call.columns;
    const auto pause = [&stop] { stop.checkpoint(); };
    const std::int64_t unit = (in.n + plan.threads - 1) / plan.threads;

    const std::int64_t n_small = static_cast<std::int64_t>(plan.small.size());
    kv_runtime::parallel_for(n_small, plan.threads, 1, stop, [&](std::int64_t pos) {
        const std::int64_t k = plan.small[static_cast<std::size_t>(pos)];
        BandRule r;
        detail::build_band(call, k, plan.nodes[static_cast<std::size_t>(k)], r, pause);
        std::vector<std::complex<double>> w;
        const std::size_t n = r.s.lam.size();
        for (std::int64_t c = call.bands[k]; c < call.bands[k + 1]; ++c) {
            if (in.offsets[c] >= in.offsets[c + 1]) continue;
            detail::band_column<Hankel>(call, k, r, c, w, r.s, pause);
            detail::column_members(in, member, r.s, n, c, out, NoHook{}, stop);
        }
    });

    for (std::int64_t k : plan.big) {
        stop.checkpoint();
        BandRule r;
        detail::build_band(call, k, plan.nodes[static_cast<std::size_t>(k)], r, pause);
        const std::size_t n = r.s.lam.size();
        std::vector<std::int64_t> small, big;
        for (std::int64_t c = call.bands[k]; c < call.bands[k + 1]; ++c) {
            const std::int64_t count = in.offsets[c + 1] - in.offsets[c];
            if (count > 0) (count > unit ? big : small).push_back(c);
        }
        const auto own_scratch = [&r](Scratch& t) {
            t.gp_re = r.s.gp_re;
            t.gp_im = r.s.gp_im;
            t.gm_re = r.s.gm_re;
            t.gm_im = r.s.gm_im;
        };
        kv_runtime::parallel_for(static_cast<std::int64_t>(small.size()), plan.threads, 1, stop,
                                 [&](std::int64_t pos) {
                                     const std::int64_t c = small[static_cast<std::size_t>(pos)];
                                     Scratch t;
                                     own_scratch(t);
                                     std::vector<std::complex<double>> w;
                                     detail::band_column<Hankel>(call, k, r, c, w, t, pause);
                                     detail::column_members(in, member, t, n, c, out, NoHook{}, stop);
                                 });
        std::vector<std::complex<double>> w;
        Scratch t;
        own_scratch(t);
        for (std::int64_t c : big) {
            stop.checkpoint();
            detail::band_column<Hankel>(call, k, r, c, w, t, pause);
            detail::big_column_members(in, member, t, n, c, plan.threads, out, NoHook{}, stop);
        }
    }
}

/// A band call copied, checked and planned on min(n_threads, M) threads (M when
/// n_threads <= 0); a scratch budget overrun raises ColumnBudgetError.
template <class Hankel>
class BandsJob {
public:
    BandsJob(const BandsArgs& args, int n_threads, double budget_bytes, const MemberVariant& member)
        : input_(args),
          call_(check_bands_args(input_)),
          plan_(plan_bands(call_, column_threads(n_threads), budget_bytes)),
          member_(member) {}

    std::int64_t rows() const { return call_.columns.n; }

    /// Every member's row into out (the band path has no numerical failure).
    void run(std::complex<double>* out, kv_runtime::Stop& stop) const {
        run_bands<Hankel>(call_, plan_, out, stop, member_);
    }

private:
    BandsInput input_;
    BandsCall call_;
    BandsPlan plan_;
    const MemberVariant& member_;
};

}  // namespace kv899
