#pragma once
// The member loop with vector exp/sin/cos: AVX2 (4 lanes) and AVX-512 (8 lanes)
// twins of column_member, and the dispatch between them and the scalar loop. The
// vector loops take up to KV_MEMBER_GROUP members of a column at once: the block sums
// are bound by the factor streams, so each factor vector is loaded once for all of them.
//
// Per block of 64 nodes, as in column_member:
//   1. r_i = fma(gm_re_i, zp, -(gp_re_i*z)) and the block maximum (a NaN never raises
//      it); the block is skipped when the maximum is below -746. Both are exact, so a
//      block is skipped here exactly when the scalar loop skips it.
//   2. q_i = fma(gm_im_i, zp, -(gp_im_i*z)), X_i = exp(r_i)*(cos q_i, sin q_i) with the
//      vector functions (within a few ulp of the scalar ones).
//   3. Each block sum is a lane-wise reduction (lane j holds nodes j, j+W, ...),
//      folded at the end of the block and added to the running totals. The products
//      are the plain complex product, one fused multiply-add per part. A member's
//      operations and their order do not depend on the other members of its group.
// A block's last, partial vector is read with masked loads; its missing lanes carry
// zero factors and never reach the maximum. Vector types only appear inside
// functions compiled for their instruction set, which are called only after the
// run-time check of VectorMath.
#include <complex>
#include <cstddef>

#include "columns/column_member.hpp"
#include "columns/scratch.hpp"
#include "columns/vector_math.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_MEMBER_HAVE_X86 1
#else
#define KV_MEMBER_HAVE_X86 0
#endif

namespace kv899 {

/// Members evaluated together by the vector loops (they share the factor loads).
inline constexpr std::size_t KV_MEMBER_GROUP = 4;

#if KV_MEMBER_HAVE_X86
// GCC 12's AVX-512 intrinsics fill their pass-through operand from _mm512_undefined_pd,
// which its uninitialised-value analysis reports at every inlined call (GCC PR 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace detail_simd {

using vfun4 = __m256d (*)(__m256d);
using vfun8 = __m512d (*)(__m512d);

// Sum of the four lanes.
__attribute__((target("avx2,fma"))) inline double hsum4(__m256d v) {
    const __m128d lo = _mm256_castpd256_pd128(v);
    const __m128d hi = _mm256_extractf128_pd(v, 1);
    const __m128d s = _mm_add_pd(lo, hi);
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Largest of the four lanes (no NaN reaches it).
__attribute__((target("avx2,fma"))) inline double hmax4(__m256d v) {
    const __m128d m = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
}

// Sum of the eight lanes.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline double hsum8(__m512d v) {
    return hsum4(_mm512_castpd512_pd256(_mm512_add_pd(v, _mm512_shuffle_f64x2(v, v, 0x4E))));
}

// Largest of the eight lanes (no NaN reaches it).
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline double hmax8(__m512d v) {
    return hmax4(_mm512_castpd512_pd256(_mm512_max_pd(v, _mm512_shuffle_f64x2(v, v, 0x4E))));
}

#define KV_T2 __attribute__((target("avx2,fma")))
#define KV_T512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

// Block sums of NA members whose X sit in xr[a], xi[a] (nv vectors of 4, the last one
// masked by `tail` when partial), added to their totals tr[a][c], ti[a][c]. Each factor
// vector is loaded once for all NA members; member a's sums run over the vectors in
// order, whatever NA is.
template <int NA>
KV_T2 inline void block_sums_avx2(const double* fac_re, const double* fac_im, std::size_t n, std::size_t b0,
                                  std::size_t full, std::size_t nv, __m256i tail, const double* const* xr,
                                  const double* const* xi, double* const* tr, double* const* ti) {
    constexpr std::size_t W = 4;
    for (std::size_t c = 0; c < 6; ++c) {
        const double* const fr = fac_re + c * n + b0;
        const double* const fi = fac_im + c * n + b0;
        __m256d sr[NA], si[NA];
        for (int a = 0; a < NA; ++a) sr[a] = si[a] = _mm256_setzero_pd();
        for (std::size_t v = 0; v < nv; ++v) {
            __m256d f_r, f_i;
            if (v < full) {
                f_r = _mm256_loadu_pd(fr + v * W);
                f_i = _mm256_loadu_pd(fi + v * W);
            } else {
                f_r = _mm256_maskload_pd(fr + v * W, tail);
                f_i = _mm256_maskload_pd(fi + v * W, tail);
            }
            for (int a = 0; a < NA; ++a) {
                const __m256d x_r = _mm256_load_pd(xr[a] + v * W);
                const __m256d x_i = _mm256_load_pd(xi[a] + v * W);
                sr[a] = _mm256_add_pd(sr[a], _mm256_fmsub_pd(f_r, x_r, _mm256_mul_pd(f_i, x_i)));
                si[a] = _mm256_add_pd(si[a], _mm256_fmadd_pd(f_r, x_i, _mm256_mul_pd(f_i, x_r)));
            }
        }
        for (int a = 0; a < NA; ++a) {
            tr[a][c] += hsum4(sr[a]);
            ti[a][c] += hsum4(si[a]);
        }
    }
}

// Member loop with 4-lane AVX2 vectors for g <= KV_MEMBER_GROUP members at once
// (z[j], zp[j]) into out[6*j .. 6*j+5].
KV_T2 inline void group_avx2(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                             std::complex<double>* out, const VectorMath& vm) {
    constexpr std::size_t W = 4;
    const vfun4 vexp = reinterpret_cast<vfun4>(vm.exp4);
    const vfun4 vsin = reinterpret_cast<vfun4>(vm.sin4);
    const vfun4 vcos = reinterpret_cast<vfun4>(vm.cos4);
    double tot_re[KV_MEMBER_GROUP][6] = {};
    double tot_im[KV_MEMBER_GROUP][6] = {};
    const double* const gp_re = s.gp_re.data();
    const double* const gp_im = s.gp_im.data();
    const double* const gm_re = s.gm_re.data();
    const double* const gm_im = s.gm_im.data();
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d minus_inf = _mm256_set1_pd(-__builtin_inf());
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);

    alignas(32) double ex[KV_MEMBER_GROUP][KV_MEMBER_BLOCK];
    alignas(32) double xr[KV_MEMBER_GROUP][KV_MEMBER_BLOCK];
    alignas(32) double xi[KV_MEMBER_GROUP][KV_MEMBER_BLOCK];
    for (std::size_t b0 = 0; b0 < n; b0 += KV_MEMBER_BLOCK) {
        const std::size_t len = n - b0 < KV_MEMBER_BLOCK ? n - b0 : KV_MEMBER_BLOCK;
        const std::size_t full = len / W;           // whole vectors
        const std::size_t nv = (len + W - 1) / W;   // vectors, the last one maybe partial
        // Lanes of the partial vector that hold nodes.
        const __m256i tail = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(len - full * W)), lane);

        // Exponents and the skip test, member by member.
        std::size_t act[KV_MEMBER_GROUP];
        std::size_t na = 0;
        for (std::size_t j = 0; j < g; ++j) {
            const __m256d vz = _mm256_set1_pd(z[j]);
            const __m256d vzp = _mm256_set1_pd(zp[j]);
            __m256d top = minus_inf;
            for (std::size_t v = 0; v < nv; ++v) {
                const std::size_t i = b0 + v * W;
                __m256d pr, mr;
                if (v < full) {
                    pr = _mm256_loadu_pd(gp_re + i);
                    mr = _mm256_loadu_pd(gm_re + i);
                } else {
                    pr = _mm256_maskload_pd(gp_re + i, tail);
                    mr = _mm256_maskload_pd(gm_re + i, tail);
                }
                __m256d r = _mm256_fmadd_pd(mr, vzp, _mm256_xor_pd(_mm256_mul_pd(pr, vz), sign));
                if (v >= full) r = _mm256_blendv_pd(minus_inf, r, _mm256_castsi256_pd(tail));
                _mm256_store_pd(ex[j] + v * W, r);
                top = _mm256_max_pd(r, top);  // a NaN lane of r keeps top
            }
            if (!(hmax4(top) < KV_MEMBER_SKIP_EXPONENT)) act[na++] = j;
        }
        if (na == 0) continue;

        // X of the members that evaluate this block.
        const double* xrp[KV_MEMBER_GROUP];
        const double* xip[KV_MEMBER_GROUP];
        double* trp[KV_MEMBER_GROUP];
        double* tip[KV_MEMBER_GROUP];
        for (std::size_t a = 0; a < na; ++a) {
            const std::size_t j = act[a];
            const __m256d vz = _mm256_set1_pd(z[j]);
            const __m256d vzp = _mm256_set1_pd(zp[j]);
            for (std::size_t v = 0; v < nv; ++v) {
                const std::size_t i = b0 + v * W;
                __m256d pi, mi;
                if (v < full) {
                    pi = _mm256_loadu_pd(gp_im + i);
                    mi = _mm256_loadu_pd(gm_im + i);
                } else {
                    pi = _mm256_maskload_pd(gp_im + i, tail);
                    mi = _mm256_maskload_pd(gm_im + i, tail);
                }
                const __m256d q = _mm256_fmadd_pd(mi, vzp, _mm256_xor_pd(_mm256_mul_pd(pi, vz), sign));
                const __m256d e = vexp(_mm256_load_pd(ex[j] + v * W));
                const __m256d c = vcos(q);
                const __m256d sn = vsin(q);
                _mm256_store_pd(xr[j] + v * W, _mm256_mul_pd(e, c));
                _mm256_store_pd(xi[j] + v * W, _mm256_mul_pd(e, sn));
            }
            xrp[a] = xr[j];
            xip[a] = xi[j];
            trp[a] = tot_re[j];
            tip[a] = tot_im[j];
        }
        const double* const fr = s.fac_re.data();
        const double* const fi = s.fac_im.data();
        switch (na) {
            case 1: block_sums_avx2<1>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
            case 2: block_sums_avx2<2>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
            case 3: block_sums_avx2<3>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
            default: block_sums_avx2<4>(fr, fi, n, b0, full, nv, tail, xrp, xip, trp, tip); break;
        }
    }
    for (std::size_t j = 0; j < g; ++j)
        for (std::size_t c = 0; c < 6; ++c) out[6 * j + c] = std::complex<double>(tot_re[j][c], tot_im[j][c]);
}

// The AVX-512 twin of block_sums_avx2: nv vectors of 8, the last one masked by `last`.
template <int NA>
KV_T512 inline void block_sums_avx512(const double* fac_re, const double* fac_im, std::size_t n, std::size_t b0,
                                      std::size_t nv, __mmask8 last, const double* const* xr,
                                      const double* const* xi, double* const* tr, double* const* ti) {
    constexpr std::size_t W = 8;
    for (std::size_t c = 0; c < 6; ++c) {
        const double* const fr = fac_re + c * n + b0;
        const double* const fi = fac_im + c * n + b0;
        __m512d sr[NA], si[NA];
        for (int a = 0; a < NA; ++a) sr[a] = si[a] = _mm512_setzero_pd();
        for (std::size_t v = 0; v < nv; ++v) {
            const __mmask8 m = v + 1 < nv ? static_cast<__mmask8>(0xFF) : last;
            const __m512d f_r = _mm512_maskz_loadu_pd(m, fr + v * W);
            const __m512d f_i = _mm512_maskz_loadu_pd(m, fi + v * W);
            for (int a = 0; a < NA; ++a) {
                const __m512d x_r = _mm512_load_pd(xr[a] + v * W);
                const __m512d x_i = _mm512_load_pd(xi[a] + v * W);
                sr[a] = _mm512_add_pd(sr[a], _mm512_fmsub_pd(f_r, x_r, _mm512_mul_pd(f_i, x_i)));
                si[a] = _mm512_add_pd(si[a], _mm512_fmadd_pd(f_r, x_i, _mm512_mul_pd(f_i, x_r)));
            }
        }
        for (int a = 0; a < NA; ++a) {
            tr[a][c] += hsum8(sr[a]);
            ti[a][c] += hsum8(si[a]);
        }
    }
}

// Member loop with 8-lane AVX-512 vectors for g <= KV_MEMBER_GROUP members at once.
KV_T512 inline void group_avx512(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                                 std::complex<double>* out, const VectorMath& vm) {
    constexpr std::size_t W = 8;
    const vfun8 vexp = reinterpret_cast<vfun8>(vm.exp8);
    const vfun8 vsin = reinterpret_cast<vfun8>(vm.sin8);
    const vfun8 vcos = reinterpret_cast<vfun8>(vm.cos8);
    double tot_re[KV_MEMBER_GROUP][6] = {};
    double tot_im[KV_MEMBER_GROUP][6] = {};
    const double* const gp_re = s.gp_re.data();
    const double* const gp_im = s.gp_im.data();
    const double* const gm_re = s.gm_re.data();
    const double* const gm_im = s.gm_im.data();
    const __m512d sign = _mm512_set1_pd(-0.0);
    const __m512d minus_inf = _mm512_set1_pd(-__builtin_inf());

    alignas(64) double ex[KV_MEMBER_GROUP][KV_MEMBER_BLOCK];
    alignas(64) double xr[KV_MEMBER_GROUP][KV_MEMBER_BLOCK];
    alignas(64) double xi[KV_MEMBER_GROUP][KV_MEMBER_BLOCK];
    for (std::size_t b0 = 0; b0 < n; b0 += KV_MEMBER_BLOCK) {
        const std::size_t len = n - b0 < KV_MEMBER_BLOCK ? n - b0 : KV_MEMBER_BLOCK;
        const std::size_t nv = (len + W - 1) / W;
        // Lanes of the block's last vector that hold nodes.
        const __mmask8 last = static_cast<__mmask8>((1u << (len - (nv - 1) * W)) - 1u);

        std::size_t act[KV_MEMBER_GROUP];
        std::size_t na = 0;
        for (std::size_t j = 0; j < g; ++j) {
            const __m512d vz = _mm512_set1_pd(z[j]);
            const __m512d vzp = _mm512_set1_pd(zp[j]);
            __m512d top = minus_inf;
            for (std::size_t v = 0; v < nv; ++v) {
                const std::size_t i = b0 + v * W;
                const __mmask8 m = v + 1 < nv ? static_cast<__mmask8>(0xFF) : last;
                const __m512d pr = _mm512_maskz_loadu_pd(m, gp_re + i);
                const __m512d mr = _mm512_maskz_loadu_pd(m, gm_re + i);
                const __m512d r = _mm512_fmadd_pd(mr, vzp, _mm512_xor_pd(_mm512_mul_pd(pr, vz), sign));
                _mm512_store_pd(ex[j] + v * W, r);
                top = _mm512_mask_max_pd(top, m, r, top);  // a NaN lane of r keeps top
            }
            if (!(hmax8(top) < KV_MEMBER_SKIP_EXPONENT)) act[na++] = j;
        }
        if (na == 0) continue;

        const double* xrp[KV_MEMBER_GROUP];
        const double* xip[KV_MEMBER_GROUP];
        double* trp[KV_MEMBER_GROUP];
        double* tip[KV_MEMBER_GROUP];
        for (std::size_t a = 0; a < na; ++a) {
            const std::size_t j = act[a];
            const __m512d vz = _mm512_set1_pd(z[j]);
            const __m512d vzp = _mm512_set1_pd(zp[j]);
            for (std::size_t v = 0; v < nv; ++v) {
                const std::size_t i = b0 + v * W;
                const __mmask8 m = v + 1 < nv ? static_cast<__mmask8>(0xFF) : last;
                const __m512d pi = _mm512_maskz_loadu_pd(m, gp_im + i);
                const __m512d mi = _mm512_maskz_loadu_pd(m, gm_im + i);
                const __m512d q = _mm512_fmadd_pd(mi, vzp, _mm512_xor_pd(_mm512_mul_pd(pi, vz), sign));
                const __m512d e = vexp(_mm512_load_pd(ex[j] + v * W));
                const __m512d c = vcos(q);
                const __m512d sn = vsin(q);
                _mm512_store_pd(xr[j] + v * W, _mm512_mul_pd(e, c));
                _mm512_store_pd(xi[j] + v * W, _mm512_mul_pd(e, sn));
            }
            xrp[a] = xr[j];
            xip[a] = xi[j];
            trp[a] = tot_re[j];
            tip[a] = tot_im[j];
        }
        const double* const fr = s.fac_re.data();
        const double* const fi = s.fac_im.data();
        switch (na) {
            case 1: block_sums_avx512<1>(fr, fi, n, b0, nv, last, xrp, xip, trp, tip); break;
            case 2: block_sums_avx512<2>(fr, fi, n, b0, nv, last, xrp, xip, trp, tip); break;
            case 3: block_sums_avx512<3>(fr, fi, n, b0, nv, last, xrp, xip, trp, tip); break;
            default: block_sums_avx512<4>(fr, fi, n, b0, nv, last, xrp, xip, trp, tip); break;
        }
    }
    for (std::size_t j = 0; j < g; ++j)
        for (std::size_t c = 0; c < 6; ++c) out[6 * j + c] = std::complex<double>(tot_re[j][c], tot_im[j][c]);
}

#undef KV_T2
#undef KV_T512

}  // namespace detail_simd
#pragma GCC diagnostic pop
#endif

/// The member loop of one call: the instruction set chosen once, for every thread.
struct MemberLoop {
    MemberIsa isa;
    const VectorMath* vm;

    /// column_member with the chosen instruction set.
    void operator()(const Scratch& s, std::size_t n, double z, double zp, std::complex<double>* out) const {
        group(s, n, &z, &zp, 1, out);
    }

    /// column_member of g <= KV_MEMBER_GROUP members (z[j], zp[j]) into out[6*j .. 6*j+5].
    /// The vector loops share each factor load among the members; every member's six
    /// values are the same bits as when it is evaluated alone.
    void group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
               std::complex<double>* out) const {
#if KV_MEMBER_HAVE_X86
        if (isa == MemberIsa::avx512) return detail_simd::group_avx512(s, n, z, zp, g, out, *vm);
        if (isa == MemberIsa::avx2) return detail_simd::group_avx2(s, n, z, zp, g, out, *vm);
#endif
        for (std::size_t j = 0; j < g; ++j) column_member(s, n, z[j], zp[j], out + 6 * j);
    }
};

}  // namespace kv899
