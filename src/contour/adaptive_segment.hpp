#pragma once
// Adaptive Gauss quadrature of an N-component complex integrand on a real segment.
//
// The caller's rule (gx, gw, ng) on [-1, 1] maps onto [lo, hi] as
//   x_i = h*gx[i] + c  (one fused multiply-add),  w_i = h*gw[i],
// with c = (lo + hi)/2 and h = (hi - lo)/2. A segment compares the two-half estimate R
// with the one-piece estimate W and accepts R when
//   max_k |R_k - W_k| <= rtol * max(scale, max_k |R_k|, 1e-300),
// NaN moduli counting as 0; otherwise it bisects, handing each half its own estimate as
// the child's W. At depth <= 0 it takes R without a test, and so it does for a segment
// too narrow to bisect.
//
// Rounding floor: the nodes are rounded to doubles and the integrand is evaluated in
// floating point, so the relative difference r = |R - W| / ref of a segment cannot fall
// much below about eps * x * |f'/f| (for J0(lambda*rho) on the tail, eps * lambda * rho,
// 1e-12 at lambda*rho ~ 4000). Past that floor halving no longer shrinks r, and an rtol
// below it bisects every segment down to the depth budget: 2^depth segments. So the
// segments that end on their depth budget (or too narrow to bisect) are counted, per
// AdaptiveStack round (one triple); once more than KV_FLOOR_LEAVES of them have ended so
// under a budget of at least KV_FLOOR_MIN_DEPTH levels, the rest of the round stops at the
// floor: a failing segment whose r is at most KV_NOISE_RATIO and not under half its
// parent's r is taken as it is (a rule of order >= 2 cuts r by a factor of 4 or more per
// halving wherever the difference is still truncation error). A round that stays within
// the count is integrated exactly as without this rule.
//
// Work limit: a round may be given a limit on the integrand evaluations it makes. A
// segment that would pass the limit is not integrated: the call returns at once with NaN
// values and the stack reports the round as exhausted, so that the caller can stop the
// triple instead of running it for minutes. A round within its limit is integrated
// exactly as without one.
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "contour/max_modulus.hpp"

namespace kv_contour {

/// Most nested bisections of a finite segment before its midpoint is no longer strictly
/// inside: widths halve from at most 2^1025 to at least 2^-1074, with a margin for the
/// rounding of the midpoints.
inline constexpr int KV_MAX_BISECTIONS = 2200;

/// Largest relative difference of a segment that may be rounding noise: far above the
/// floor of any contour within the valid domain, far below the differences of a segment
/// whose integrand is not yet resolved.
inline constexpr double KV_NOISE_RATIO = 1e-9;

/// Segments ended by the depth budget in one round before the floor rule starts. Ordinary
/// triples end at most a few hundred so (near a branch point); a triple whose rtol sits
/// below its rounding floor ends thousands within a fraction of a second.
inline constexpr long KV_FLOOR_LEAVES = 1024;

/// Smallest depth budget whose exhaustion counts: below it a segment costs at most
/// 2^KV_FLOOR_MIN_DEPTH rule applications anyway.
inline constexpr int KV_FLOOR_MIN_DEPTH = 16;

namespace detail_adaptive {

// One application of the rule on [centre - half, centre + half], accumulated in node order.
template <int N, class F>
inline void apply_rule(const F& f, double centre, double half, const double* gx, const double* gw,
                       int ng, cplx* est) {
    double re[N], im[N];
    for (int k = 0; k < N; ++k) re[k] = im[k] = 0.0;
    cplx vals[N];
    for (int i = 0; i < ng; ++i) {
        const double x = std::fma(half, gx[i], centre);
        const double w = half * gw[i];
        f(x, vals);
        for (int k = 0; k < N; ++k) {
            re[k] = re[k] + w * vals[k].real();
            im[k] = im[k] + w * vals[k].imag();
        }
    }
    for (int k = 0; k < N; ++k) est[k] = cplx(re[k], im[k]);
}

// A split segment waiting for its halves: the right half [m, b] with its one-piece
// estimate, and the left half's result once that is done.
template <int N>
struct Pending {
    double m;
    double b;
    int depth;       // budget of both halves
    double ratio;    // the split segment's relative difference
    bool left_done;
    cplx right_whole[N];
    cplx left[N];
};

// Relative difference max|d| / max(scale, max|r|, 1e-300) with hypot moduli, NaN as 0.
template <int N>
inline double relative_difference(const cplx* r, const cplx* d, double scale) {
    double ref = scale;
    const double M = max_modulus<N>(r);
    if (M > ref) ref = M;
    if (!(ref >= 1e-300)) ref = 1e-300;
    return max_modulus<N>(d) / ref;
}

}  // namespace detail_adaptive

/// Pending right halves of one adaptive integration, the count of the floor rule and the
/// round's work; one per thread, reused by every call of that thread with a depth budget
/// of at most the one it was made for. restart() begins a new round (the batch path: one
/// per triple), with a limit on the integrand evaluations it may make (none by default).
template <int N>
class AdaptiveStack {
public:
    explicit AdaptiveStack(int depth)
        : frames_(static_cast<std::size_t>(depth <= 0 ? 0 : (depth < KV_MAX_BISECTIONS ? depth : KV_MAX_BISECTIONS))) {}

    std::size_t size() const { return frames_.size(); }
    detail_adaptive::Pending<N>& operator[](std::size_t i) { return frames_[i]; }

    void restart(double evaluation_limit = std::numeric_limits<double>::infinity()) {
        budget_ends_ = 0;
        evaluations_ = 0.0;
        evaluation_limit_ = evaluation_limit;
        exhausted_ = false;
    }
    /// Counts `n` evaluations about to be made; false (and exhausted from then on) when
    /// they would pass the round's limit. A NaN limit counts as none.
    bool spend(double n) {
        if (exhausted_) return false;
        evaluations_ += n;
        if (evaluations_ > evaluation_limit_) exhausted_ = true;
        return !exhausted_;
    }
    /// Whether the round stopped at its limit.
    bool exhausted() const { return exhausted_; }
    /// Integrand evaluations of the round so far (those it was stopped before included).
    double evaluations() const { return evaluations_; }
    /// Notes a segment ended by its budget (`top_depth`: the call's depth budget).
    void note_budget_end(int top_depth) {
        if (top_depth >= KV_FLOOR_MIN_DEPTH && budget_ends_ <= KV_FLOOR_LEAVES) ++budget_ends_;
    }
    /// Whether the floor rule is on for the rest of the round.
    bool at_floor() const { return budget_ends_ > KV_FLOOR_LEAVES; }

private:
    std::vector<detail_adaptive::Pending<N>> frames_;
    long budget_ends_ = 0;
    double evaluations_ = 0.0;
    double evaluation_limit_ = std::numeric_limits<double>::infinity();
    bool exhausted_ = false;
};

/// Integral of f over [a, b] into out (N values); `whole` is the one-piece estimate
/// when the caller already has it, null otherwise. `work` holds the pending halves; once
/// its round is exhausted, out is NaN.
template <int N, class F>
inline void adaptive_segment(const F& f, double a, double b, double rtol, int depth, const double* gx,
                             const double* gw, int ng, const cplx* whole, double scale, cplx* out,
                             AdaptiveStack<N>& work) {
    cplx W[N], Lh[N], Rh[N], R[N], diff[N];
    bool have_whole = whole != nullptr;
    if (have_whole) {
        for (int k = 0; k < N; ++k) W[k] = whole[k];
    }
    const int top_depth = depth;
    double parent_ratio = HUGE_VAL;
    std::size_t top = 0;  // pending frames in use
    for (;;) {
        // One application of the rule for each half, and one for the whole when it is new.
        if (!work.spend((have_whole ? 2.0 : 3.0) * ng)) {
            for (int k = 0; k < N; ++k) out[k] = cplx(NAN, NAN);
            return;
        }
        // The segment [a, b] with budget `depth`; W is its one-piece estimate if have_whole.
        const double m = (a + b) * 0.5;
        if (!have_whole) detail_adaptive::apply_rule<N>(f, m, (b - a) * 0.5, gx, gw, ng, W);
        detail_adaptive::apply_rule<N>(f, (m + a) * 0.5, (m - a) * 0.5, gx, gw, ng, Lh);
        detail_adaptive::apply_rule<N>(f, (m + b) * 0.5, (b - m) * 0.5, gx, gw, ng, Rh);
        for (int k = 0; k < N; ++k) R[k] = Lh[k] + Rh[k];
        if (depth <= 0) {
            work.note_budget_end(top_depth);
        } else {
            for (int k = 0; k < N; ++k) diff[k] = R[k] - W[k];
            // E <= rtol * max(scale, M, 1e-300): the floor lets an identically zero segment
            // pass at once, equality passes and a NaN threshold fails.
            if (!within_tolerance<N>(R, diff, rtol, scale)) {
                // A segment whose midpoint is not strictly inside it (an interval a few ulps
                // wide, or a NaN or infinite end) cannot be refined: its halves would repeat it.
                bool split = (a < m && m < b) || (b < m && m < a);
                if (!split) work.note_budget_end(top_depth);
                double ratio = HUGE_VAL;
                if (split && work.at_floor()) {
                    ratio = detail_adaptive::relative_difference<N>(R, diff, scale);
                    // Rounding floor reached: halving did not halve the difference.
                    if (ratio <= KV_NOISE_RATIO && ratio + ratio >= parent_ratio) split = false;
                }
                if (split && top < work.size()) {
                    detail_adaptive::Pending<N>& p = work[top++];
                    p.m = m;
                    p.b = b;
                    p.depth = depth - 1;
                    p.ratio = ratio;
                    p.left_done = false;
                    for (int k = 0; k < N; ++k) p.right_whole[k] = Rh[k];
                    // Left half next, with Lh as its one-piece estimate.
                    b = m;
                    depth = depth - 1;
                    parent_ratio = ratio;
                    for (int k = 0; k < N; ++k) W[k] = Lh[k];
                    have_whole = true;
                    continue;
                }
            }
        }
        // R is this segment's result: hand it up until some pending right half is due.
        cplx* res = R;
        for (;;) {
            if (top == 0) {
                for (int k = 0; k < N; ++k) out[k] = res[k];
                return;
            }
            detail_adaptive::Pending<N>& p = work[top - 1];
            if (!p.left_done) {
                for (int k = 0; k < N; ++k) p.left[k] = res[k];
                p.left_done = true;
                break;
            }
            for (int k = 0; k < N; ++k) p.left[k] = p.left[k] + res[k];
            res = p.left;
            --top;
        }
        detail_adaptive::Pending<N>& p = work[top - 1];
        a = p.m;
        b = p.b;
        depth = p.depth;
        parent_ratio = p.ratio;
        for (int k = 0; k < N; ++k) W[k] = p.right_whole[k];
        have_whole = true;
    }
}

}  // namespace kv_contour
