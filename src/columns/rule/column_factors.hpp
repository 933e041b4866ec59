#pragma once
// Weighted kernel factors of a column's rule.
//
// At node lambda_i with weight w_i the six kernels of a member are X_i * G_c(lambda_i),
// X = exp(g_m*zp - g_p*z). This stores F_c = w_i * G_c, G_c the kernel factors
// (kernel_factors.hpp) over the numerator 2*lambda, and the parts of g_p and g_m, so
// that a member costs one exponential per node. g_p - g_m is formed once per node, plainly
// or (sum_difference) without cancellation; the member loop never sees it.
#include <complex>
#include <cstddef>
#include <vector>

#include "columns/rule/scratch.hpp"
#include "contour/branch.hpp"
#include "contour/kernel_factors.hpp"

namespace kv899 {

/// Fills gp/gm of s from its lam, and the six kernel factors G_c at each node into fac_re and
/// fac_im (6*N each, component-major) times `weight(i)` where weighted, else unweighted, with
/// g_p - g_m as kernel_factors_sum_difference forms it where sum_difference, else plain;
/// pause() runs every KV_PAUSE_NODES nodes (it may throw to abandon the build).
template <bool Weighted, class Pause>
inline void node_factors(const std::complex<double>& k_p, const std::complex<double>& k_m, Scratch& s,
                         std::vector<double>& fac_re, std::vector<double>& fac_im, const Pause& pause,
                         bool sum_difference = false) {
    using cplx = std::complex<double>;
    const cplx k_p2 = k_p * k_p;
    const cplx k_m2 = k_m * k_m;
    const cplx dk2 = kv_contour::squares_difference(k_p, k_m);
    const std::size_t n = s.lam.size();
    resize_pausing(s.gp_re, n, pause);
    resize_pausing(s.gp_im, n, pause);
    resize_pausing(s.gm_re, n, pause);
    resize_pausing(s.gm_im, n, pause);
    resize_pausing(fac_re, 6 * n, pause);
    resize_pausing(fac_im, 6 * n, pause);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % KV_PAUSE_NODES == 0) pause();
        const cplx lam = s.lam[i];
        const cplx g_p = kv_branch::vertical_wavenumber(lam, k_p);
        const cplx g_m = kv_branch::vertical_wavenumber(lam, k_m);
        cplx f[6];
        if (sum_difference)
            kv_contour::kernel_factors_sum_difference(lam + lam, g_p, g_m, dk2, k_p2, k_m2, f);
        else
            kv_contour::kernel_factors(lam + lam, g_p, g_m, k_p2, k_m2, f);
        if constexpr (Weighted) {
            const cplx w = s.lam_w[i];
            for (cplx& v : f) v = v * w;
        }
        for (std::size_t c = 0; c < 6; ++c) {
            fac_re[c * n + i] = f[c].real();
            fac_im[c * n + i] = f[c].imag();
        }
        s.gp_re[i] = g_p.real();
        s.gp_im[i] = g_p.imag();
        s.gm_re[i] = g_m.real();
        s.gm_im[i] = g_m.imag();
    }
}

/// Fills gp/gm and the component-major factor arrays of s from its lam and lam_w (g_p - g_m
/// as node_factors forms it); pause() runs every KV_PAUSE_NODES nodes (it may throw to abandon the build).
template <class Pause = NoPause>
inline void column_factors(const std::complex<double>& k_p, const std::complex<double>& k_m, Scratch& s,
                           const Pause& pause = Pause{}, bool sum_difference = false) {
    node_factors<true>(k_p, k_m, s, s.fac_re, s.fac_im, pause, sum_difference);
}

/// The factor arrays fac_re, fac_im (6*n each) of weights w[0..n) from the unweighted factors
/// g_re, g_im that node_factors<false> left: the same values column_factors gives for those
/// weights; pause() runs every KV_PAUSE_NODES nodes.
template <class Pause = NoPause>
inline void weigh_factors(const std::vector<double>& g_re, const std::vector<double>& g_im,
                          const std::complex<double>* w, std::size_t n, std::vector<double>& fac_re,
                          std::vector<double>& fac_im, const Pause& pause = Pause{}) {
    using cplx = std::complex<double>;
    resize_pausing(fac_re, 6 * n, pause);
    resize_pausing(fac_im, 6 * n, pause);
    for (std::size_t c = 0; c < 6; ++c) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % KV_PAUSE_NODES == 0) pause();
            const cplx v = cplx(g_re[c * n + i], g_im[c * n + i]) * w[i];
            fac_re[c * n + i] = v.real();
            fac_im[c * n + i] = v.imag();
        }
    }
}

}  // namespace kv899
