// The member loop, written once for every instruction set. No include guard:
// column_member_isa.hpp includes it once per set, with KV_ISA_BEGIN and KV_ISA_END
// opening and closing that set's namespace (kv899::isa_avx2, ...) and its target
// options; the set's `Traits` is declared there first.
//
// Six integrals of up to KV_MEMBER_GROUP members (z, zp) of one column:
//
//   out[c] = sum_i F_c,i * X_i,   X_i = exp(g_m,i*zp - g_p,i*z),
//
// in blocks of 64 nodes. Per block and member:
//   1. r_i = fma(gm_re_i, zp, -(gp_re_i*z)) and the block maximum (a NaN never raises
//      it); the block is skipped, without any exponential or sine, when the maximum is
//      below -746: every exp there underflows, so it would only add exact zeros. Both
//      steps are exact, so every variant skips the same blocks.
//   2. q_i = fma(gm_im_i, zp, -(gp_im_i*z)), X_i = exp(r_i)*(cos q_i, sin q_i) with the
//      variant's math.
//   3. The block sums are lane-wise (lane j holds nodes j, j+W, ...) of the plain complex
//      product, one fused multiply-add per part (no recovery of infinities), folded by
//      Traits::hsum at the end of the block and added to the running totals.
// A block's last, partial vector is read with masked loads; its empty lanes hold zero
// factors and zero X, and never reach the maximum. Each factor vector is loaded once for
// the whole group; a member's operations and their order do not depend on the other
// members of its group, so its bits are the same as alone.

#include <complex>
#include <cstddef>
#include <limits>

#include "columns/member/member_block.hpp"
#include "columns/rule/scratch.hpp"

#if !defined(KV_ISA_BEGIN) || !defined(KV_ISA_END)
#error "column_member_loop-inl.hpp is included by column_member_isa.hpp, once per instruction set"
#endif

KV_ISA_BEGIN

/// Block sums of NA members whose X sit in xr[a], xi[a] (nv vectors, the last one
/// masked by `tail` when nv > full), added to their totals tr[a][c], ti[a][c].
template <int NA>
inline void block_sums(const double* fac_re, const double* fac_im, std::size_t n, std::size_t b0, std::size_t full,
                       std::size_t nv, Traits::Mask tail, const double* const* xr, const double* const* xi,
                       double* const* tr, double* const* ti) {
    using V = Traits::V;
    constexpr std::size_t W = Traits::W;
    for (std::size_t c = 0; c < 6; ++c) {
        const double* const fr = fac_re + c * n + b0;
        const double* const fi = fac_im + c * n + b0;
        V sr[NA], si[NA];
        for (int a = 0; a < NA; ++a) sr[a] = si[a] = Traits::set1(+0.0);
        for (std::size_t v = 0; v < nv; ++v) {
            const V f_r = v < full ? Traits::load(fr + v * W) : Traits::load_first(fr + v * W, tail);
            const V f_i = v < full ? Traits::load(fi + v * W) : Traits::load_first(fi + v * W, tail);
            for (int a = 0; a < NA; ++a) {
                const V x_r = Traits::load(xr[a] + v * W);
                const V x_i = Traits::load(xi[a] + v * W);
                sr[a] = sr[a] + Traits::fma(f_r, x_r, -(f_i * x_i));
                si[a] = si[a] + Traits::fma(f_r, x_i, f_i * x_r);
            }
        }
        for (int a = 0; a < NA; ++a) {
            tr[a][c] += Traits::hsum(sr[a]);
            ti[a][c] += Traits::hsum(si[a]);
        }
    }
}

/// Six integrals of g <= KV_MEMBER_GROUP members (z[j], zp[j]) into out[6*j .. 6*j+5];
/// n is the node count of s, `math` gives exp(V) and sincos(V, sin, cos). pause() runs
/// before every KV_PAUSE_NODES nodes after the first (it changes no sum).
template <class Math>
inline void member_group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                         std::complex<double>* out, const Math& math, const MemberPause& pause) {
    using V = Traits::V;
    constexpr std::size_t W = Traits::W;
    constexpr std::size_t G = KV_MEMBER_GROUP;
    double tot_re[G][6] = {};
    double tot_im[G][6] = {};
    const double* const gp_re = s.gp_re.data();
    const double* const gp_im = s.gp_im.data();
    const double* const gm_re = s.gm_re.data();
    const double* const gm_im = s.gm_im.data();
    const V minus_inf = Traits::set1(-std::numeric_limits<double>::infinity());
    const V zero = Traits::set1(+0.0);

    using Row = double[KV_MEMBER_BLOCK];
    Row* const ex = reinterpret_cast<Row*>(member_block_rows());
    Row* const xr = ex + G;
    Row* const xi = xr + G;
    for (std::size_t b0 = 0; b0 < n; b0 += KV_MEMBER_BLOCK) {
        if (b0 != 0 && b0 % KV_PAUSE_NODES == 0) pause();
        const std::size_t len = n - b0 < KV_MEMBER_BLOCK ? n - b0 : KV_MEMBER_BLOCK;
        const std::size_t full = len / W;          // whole vectors
        const std::size_t nv = (len + W - 1) / W;  // vectors, the last one maybe partial
        const Traits::Mask tail = Traits::first(len - full * W);

        // Exponents and the skip test, member by member.
        std::size_t act[G];
        std::size_t na = 0;
        for (std::size_t j = 0; j < g; ++j) {
            const V vz = Traits::set1(z[j]);
            const V vzp = Traits::set1(zp[j]);
            V top = minus_inf;
            for (std::size_t v = 0; v < nv; ++v) {
                const std::size_t i = b0 + v * W;
                const bool whole = v < full;
                const V pr = whole ? Traits::load(gp_re + i) : Traits::load_first(gp_re + i, tail);
                const V mr = whole ? Traits::load(gm_re + i) : Traits::load_first(gm_re + i, tail);
                V r = Traits::fma(mr, vzp, -(pr * vz));
                if (!whole) r = Traits::select(tail, r, minus_inf);
                Traits::store(ex[j] + v * W, r);
                top = Traits::max(r, top);  // a NaN lane of r keeps top
            }
            if (!(Traits::hmax(top) < KV_MEMBER_SKIP_EXPONENT)) act[na++] = j;
        }
        if (na == 0) continue;

        // X of the members that evaluate this block.
        const double* xrp[G];
        const double* xip[G];
        double* trp[G];
        double* tip[G];
        for (std::size_t a = 0; a < na; ++a) {
            const std::size_t j = act[a];
            const V vz = Traits::set1(z[j]);
            const V vzp = Traits::set1(zp[j]);
            for (std::size_t v = 0; v < nv; ++v) {
                const std::size_t i = b0 + v * W;
                const bool whole = v < full;
                const V pi = whole ? Traits::load(gp_im + i) : Traits::load_first(gp_im + i, tail);
                const V mi = whole ? Traits::load(gm_im + i) : Traits::load_first(gm_im + i, tail);
                const V q = Traits::fma(mi, vzp, -(pi * vz));
                const V e = math.exp(Traits::load(ex[j] + v * W));
                V sn, cs;
                math.sincos(q, sn, cs);
                V x_r = e * cs;
                V x_i = e * sn;
                if (!whole) {
                    x_r = Traits::select(tail, x_r, zero);
                    x_i = Traits::select(tail, x_i, zero);
                }
                Traits::store(xr[j] + v * W, x_r);
                Traits::store(xi[j] + v * W, x_i);
            }
            xrp[a] = xr[j];
            xip[a] = xi[j];
            trp[a] = tot_re[j];
            tip[a] = tot_im[j];
        }
        const double* const fr = s.fac_re.data();
        const double* const fi = s.fac_im.data();
        switch (na) {
            case 1: block_sums<1>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
            case 2: block_sums<2>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
            case 3: block_sums<3>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
            default: block_sums<4>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
        }
    }
    for (std::size_t j = 0; j < g; ++j)
        for (std::size_t c = 0; c < 6; ++c) out[6 * j + c] = std::complex<double>(tot_re[j][c], tot_im[j][c]);
}

KV_ISA_END
