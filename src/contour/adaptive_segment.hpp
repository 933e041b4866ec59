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
#include <cmath>
#include <complex>

#include "contour/six_vector.hpp"

namespace kv_contour {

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

}  // namespace detail_adaptive

/// Integral of f over [a, b] into out (N values); `whole` is the one-piece estimate
/// when the caller already has it (the recursion), null otherwise.
template <int N, class F>
inline void adaptive_segment(const F& f, double a, double b, double rtol, int depth, const double* gx,
                             const double* gw, int ng, const cplx* whole, double scale, cplx* out) {
    const double m = (a + b) * 0.5;
    cplx W[N], Lh[N], Rh[N], R[N];
    if (whole != nullptr) {
        for (int k = 0; k < N; ++k) W[k] = whole[k];
    } else {
        detail_adaptive::apply_rule<N>(f, m, (b - a) * 0.5, gx, gw, ng, W);
    }
    detail_adaptive::apply_rule<N>(f, (m + a) * 0.5, (m - a) * 0.5, gx, gw, ng, Lh);
    detail_adaptive::apply_rule<N>(f, (m + b) * 0.5, (b - m) * 0.5, gx, gw, ng, Rh);
    for (int k = 0; k < N; ++k) R[k] = Lh[k] + Rh[k];
    if (depth <= 0) {
        for (int k = 0; k < N; ++k) out[k] = R[k];
        return;
    }
    cplx diff[N];
    for (int k = 0; k < N; ++k) diff[k] = R[k] - W[k];
    // E <= rtol * max(scale, M, 1e-300): the floor lets an identically zero segment pass at
    // once, equality passes and a NaN threshold fails.
    if (within_tolerance<N>(R, diff, rtol, scale)) {
        for (int k = 0; k < N; ++k) out[k] = R[k];
        return;
    }
    // A segment whose midpoint is not strictly inside it (an interval a few ulps wide, or
    // a NaN or infinite end) cannot be refined: its halves would repeat it, and a threshold
    // that never passes (rtol < 0 or NaN) would recurse until the stack runs out.
    if (!((a < m && m < b) || (b < m && m < a))) {
        for (int k = 0; k < N; ++k) out[k] = R[k];
        return;
    }
    cplx left[N], right[N];
    adaptive_segment<N>(f, a, m, rtol, depth - 1, gx, gw, ng, Lh, scale, left);
    adaptive_segment<N>(f, m, b, rtol, depth - 1, gx, gw, ng, Rh, scale, right);
    for (int k = 0; k < N; ++k) out[k] = left[k] + right[k];
}

}  // namespace kv_contour
