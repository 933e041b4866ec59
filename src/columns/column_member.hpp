#pragma once
// Six integrals of one member (z, zp) of a column on the column's fixed rule:
//
//   out[c] = sum_i F_c,i * X_i,   X_i = exp(g_m,i*zp - g_p,i*z),
//
// in blocks of 64 nodes. A block whose largest real exponent is below -746 would
// only add exact zeros (exp underflows there) and is skipped without any
// exponential or sine. X is formed from a real exponential and a sine-cosine
// pair, and F*X is the plain complex product (no recovery of infinities), one
// fused multiply-add per part. Block sums run as two interleaved partial sums.
#include <complex>
#include <cmath>
#include <cstddef>
#include <limits>

#include "columns/scratch.hpp"

namespace kv899 {

/// Nodes per block of the member loop.
inline constexpr std::size_t KV_MEMBER_BLOCK = 64;
/// A block whose largest real exponent is below this contributes only underflowed zeros.
inline constexpr double KV_MEMBER_SKIP_EXPONENT = -746.0;

/// Writes the six integrals of member (z, zp) to out[0..5]; n is the node count of s.
inline void column_member(const Scratch& s, std::size_t n, double z, double zp, std::complex<double>* out) {
    double tot_re[6] = {+0.0, +0.0, +0.0, +0.0, +0.0, +0.0};
    double tot_im[6] = {+0.0, +0.0, +0.0, +0.0, +0.0, +0.0};
    const double* const gp_re = s.gp_re.data();
    const double* const gp_im = s.gp_im.data();
    const double* const gm_re = s.gm_re.data();
    const double* const gm_im = s.gm_im.data();
    const double* const fac_re = s.fac_re.data();
    const double* const fac_im = s.fac_im.data();

    double ex[KV_MEMBER_BLOCK];
    double xr[KV_MEMBER_BLOCK];
    double xi[KV_MEMBER_BLOCK];
    for (std::size_t b0 = 0; b0 < n; b0 += KV_MEMBER_BLOCK) {
        const std::size_t len = n - b0 < KV_MEMBER_BLOCK ? n - b0 : KV_MEMBER_BLOCK;
        const double* const pr = gp_re + b0;
        const double* const mr = gm_re + b0;
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < len; ++i) {
            ex[i] = std::fma(mr[i], zp, -(pr[i] * z));
            if (top < ex[i]) top = ex[i];  // a NaN exponent never raises the maximum
        }
        if (top < KV_MEMBER_SKIP_EXPONENT) continue;

        const double* const pi = gp_im + b0;
        const double* const mi = gm_im + b0;
        for (std::size_t i = 0; i < len; ++i) {
            const double q = std::fma(mi[i], zp, -(pi[i] * z));
            const double e = std::exp(ex[i]);
            xr[i] = e * std::cos(q);
            xi[i] = e * std::sin(q);
        }
        for (std::size_t c = 0; c < 6; ++c) {
            const double* const fr = fac_re + c * n + b0;
            const double* const fi = fac_im + c * n + b0;
            double sr0 = +0.0, si0 = +0.0, sr1 = +0.0, si1 = +0.0;
            std::size_t i = 0;
            for (; i + 1 < len; i += 2) {
                sr0 += std::fma(fr[i], xr[i], -(fi[i] * xi[i]));
                si0 += std::fma(fr[i], xi[i], fi[i] * xr[i]);
                sr1 += std::fma(fr[i + 1], xr[i + 1], -(fi[i + 1] * xi[i + 1]));
                si1 += std::fma(fr[i + 1], xi[i + 1], fi[i + 1] * xr[i + 1]);
            }
            if (i < len) {
                sr0 += std::fma(fr[i], xr[i], -(fi[i] * xi[i]));
                si0 += std::fma(fr[i], xi[i], fi[i] * xr[i]);
            }
            tot_re[c] += sr0 + sr1;
            tot_im[c] += si0 + si1;
        }
    }
    for (std::size_t c = 0; c < 6; ++c) out[c] = std::complex<double>(tot_re[c], tot_im[c]);
}

}  // namespace kv899
