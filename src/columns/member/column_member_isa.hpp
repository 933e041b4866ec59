#pragma once
// The member loop (column_member_loop-inl.hpp) and the own vector math
// (vector_exp_sincos-inl.hpp), compiled once per instruction set, and each set's entry
// points for the table of variants (column_member.hpp).
//
// Each instruction set gets a namespace holding its `Traits`: the vector type V of W
// doubles and the few operations the loop needs that plain vector arithmetic does not
// give (loads, masked loads of a partial vector, fused multiply-add, selection, the
// lane reductions, `any` of a comparison). The two shared texts are then included once
// per set, with KV_ISA_BEGIN and KV_ISA_END set to open and close the set's namespace
// under its target options (`#pragma GCC target`; clang: `#pragma clang attribute`), so
// one portable build holds every variant and picks one at run time. The shared texts
// make their own includes before KV_ISA_BEGIN, so no header lands in a set's namespace
// or under its target options.
// Arithmetic is written with GCC's vector operators, which round each operation as
// its scalar twin does (-ffp-contract=off: only the written fused multiply-adds fuse).
//
// Sets:
//   isa_lanes2  two lanes of plain doubles (SSE2 on x86-64, NEON on aarch64), built with
//               the translation unit's own flags. With the C library's exp, sin and cos
//               lane by lane it is the scalar loop, whose block sums are two interleaved
//               partial sums; with the own math it is the aarch64 vector loop. It sits in
//               an unnamed namespace (internal linkage): a unit built with other flags
//               (-mavx2, -march=native) keeps its own copy, and the linker never swaps one
//               for the other.
//   isa_avx2    4 lanes (AVX2 + FMA), libmvec's _ZGVdN4v_* or the own math.
//   isa_avx512  8 lanes (AVX-512 F + DQ), libmvec's _ZGVeN8v_* or the own math.
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "columns/member/cpu_features.hpp"
#include "columns/member/member_block.hpp"
#include "columns/rule/scratch.hpp"

#if KV_MEMBER_HAVE_NEON
#include <arm_neon.h>
#endif

#if defined(KV_ISA_BEGIN) || defined(KV_ISA_END)
#error "KV_ISA_BEGIN and KV_ISA_END are column_member_isa.hpp's own"
#endif

// ---------------------------------------------------------------------------------------
#define KV_ISA_BEGIN namespace kv899 { namespace { namespace isa_lanes2 {
#define KV_ISA_END } } }
KV_ISA_BEGIN

/// Two lanes of plain doubles.
struct Traits {
    using V = double __attribute__((vector_size(16)));
    using I = decltype(V{} < V{});
    using Mask = std::size_t;  // lanes 0 .. Mask-1 hold nodes
    static constexpr std::size_t W = 2;

    static V set1(double a) { return V{a, a}; }
    static V load(const double* p) { return V{p[0], p[1]}; }
    static Mask first(std::size_t k) { return k; }
    static V load_first(const double* p, Mask m) { return V{p[0], m > 1 ? p[1] : 0.0}; }
    static V select(Mask m, V a, V b) { return V{m > 0 ? a[0] : b[0], m > 1 ? a[1] : b[1]}; }
    static void store(double* p, V a) {
        p[0] = a[0];
        p[1] = a[1];
    }
    static V fma(V a, V b, V c) {
#if KV_MEMBER_HAVE_NEON
        return reinterpret_cast<V>(vfmaq_f64(reinterpret_cast<float64x2_t>(c), reinterpret_cast<float64x2_t>(a),
                                             reinterpret_cast<float64x2_t>(b)));
#else
        return V{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1])};
#endif
    }
    static V max(V a, V b) { return a > b ? a : b; }
    static double hsum(V a) { return a[0] + a[1]; }
    static double hmax(V a) { return a[0] > a[1] ? a[0] : a[1]; }
    static bool any(I m) { return (m[0] | m[1]) != 0; }
};

/// The C library's exp, sin and cos, lane by lane (the scalar loop).
struct LibmMath {
    Traits::V exp(Traits::V x) const { return Traits::V{std::exp(x[0]), std::exp(x[1])}; }
    void sincos(Traits::V q, Traits::V& s, Traits::V& c) const {
        c = Traits::V{std::cos(q[0]), std::cos(q[1])};
        s = Traits::V{std::sin(q[0]), std::sin(q[1])};
    }
};

KV_ISA_END
#include "columns/member/vector_exp_sincos-inl.hpp"
#include "columns/member/column_member_loop-inl.hpp"
KV_ISA_BEGIN

/// The scalar loop's entry: the C library's math.
inline void libm_group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                       std::complex<double>* out, const MemberPause& pause) {
    member_group(s, n, z, zp, g, out, LibmMath{}, pause);
}

/// The own math's entry (the aarch64 vector loop).
inline void own_group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                      std::complex<double>* out, const MemberPause& pause) {
    member_group(s, n, z, zp, g, out, OwnMath{}, pause);
}

KV_ISA_END
#undef KV_ISA_BEGIN
#undef KV_ISA_END

#if KV_MEMBER_HAVE_X86
// GCC 12's AVX-512 intrinsics fill their pass-through operand from _mm512_undefined_pd,
// which its uninitialised-value analysis reports at every inlined call (GCC PR 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a GCC-only warning group
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Target options as pragmas that a macro can hold.
#if defined(__clang__)
#define KV_TARGET_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define KV_TARGET_AVX512 \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512dq,avx2,fma\"))), apply_to = function)")
#define KV_TARGET_POP _Pragma("clang attribute pop")
#else
#define KV_TARGET_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define KV_TARGET_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512dq,avx2,fma\")")
#define KV_TARGET_POP _Pragma("GCC pop_options")
#endif

// ---------------------------------------------------------------------------------------
#define KV_ISA_BEGIN KV_TARGET_AVX2 namespace kv899 { namespace isa_avx2 {
#define KV_ISA_END } } KV_TARGET_POP
KV_ISA_BEGIN

/// Four lanes of AVX2.
struct Traits {
    using V = __m256d;
    using I = decltype(V{} < V{});
    using Mask = __m256i;
    static constexpr std::size_t W = 4;

    static V set1(double a) { return _mm256_set1_pd(a); }
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static Mask first(std::size_t k) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(k)), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    static V load_first(const double* p, Mask m) { return _mm256_maskload_pd(p, m); }
    static V select(Mask m, V a, V b) { return _mm256_blendv_pd(b, a, _mm256_castsi256_pd(m)); }
    static void store(double* p, V a) { _mm256_store_pd(p, a); }
    static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static V max(V a, V b) { return _mm256_max_pd(a, b); }  // a > b ? a : b
    // (l0 + l2) + (l1 + l3)
    static double hsum(V v) {
        const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
    }
    static double hmax(V v) {
        const __m128d m = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
    }
    static bool any(I m) { return _mm256_movemask_pd(reinterpret_cast<V>(m)) != 0; }
};

KV_ISA_END
#include "columns/member/vector_exp_sincos-inl.hpp"
#include "columns/member/column_member_loop-inl.hpp"
KV_ISA_BEGIN

/// The entry with libmvec's 4-lane math.
inline void mvec_group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                       std::complex<double>* out, const MemberPause& pause) {
    const CpuFeatures& f = cpu_features();
    member_group(s, n, z, zp, g, out, MvecMath{f.exp4, f.sin4, f.cos4}, pause);
}

/// The entry with the own math.
inline void own_group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                      std::complex<double>* out, const MemberPause& pause) {
    member_group(s, n, z, zp, g, out, OwnMath{}, pause);
}

KV_ISA_END
#undef KV_ISA_BEGIN
#undef KV_ISA_END

// ---------------------------------------------------------------------------------------
#define KV_ISA_BEGIN KV_TARGET_AVX512 namespace kv899 { namespace isa_avx512 {
#define KV_ISA_END } } KV_TARGET_POP
KV_ISA_BEGIN

/// Eight lanes of AVX-512.
struct Traits {
    using V = __m512d;
    using I = decltype(V{} < V{});
    using Mask = __mmask8;
    static constexpr std::size_t W = 8;

    static V set1(double a) { return _mm512_set1_pd(a); }
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static Mask first(std::size_t k) { return static_cast<Mask>((1u << k) - 1u); }
    static V load_first(const double* p, Mask m) { return _mm512_maskz_loadu_pd(m, p); }
    static V select(Mask m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
    static void store(double* p, V a) { _mm512_store_pd(p, a); }
    static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
    static V max(V a, V b) { return _mm512_max_pd(a, b); }  // a > b ? a : b
    // The halves added lane by lane, then the 4-lane sum.
    static double hsum(V v) {
        return isa_avx2::Traits::hsum(_mm512_castpd512_pd256(_mm512_add_pd(v, _mm512_shuffle_f64x2(v, v, 0x4E))));
    }
    static double hmax(V v) {
        return isa_avx2::Traits::hmax(_mm512_castpd512_pd256(_mm512_max_pd(v, _mm512_shuffle_f64x2(v, v, 0x4E))));
    }
    static bool any(I m) {
        const __m512i b = reinterpret_cast<__m512i>(m);
        return _mm512_test_epi64_mask(b, b) != 0;
    }
};

KV_ISA_END
#include "columns/member/vector_exp_sincos-inl.hpp"
#include "columns/member/column_member_loop-inl.hpp"
KV_ISA_BEGIN

/// The entry with libmvec's 8-lane math.
inline void mvec_group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                       std::complex<double>* out, const MemberPause& pause) {
    const CpuFeatures& f = cpu_features();
    member_group(s, n, z, zp, g, out, MvecMath{f.exp8, f.sin8, f.cos8}, pause);
}

/// The entry with the own math.
inline void own_group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                      std::complex<double>* out, const MemberPause& pause) {
    member_group(s, n, z, zp, g, out, OwnMath{}, pause);
}

KV_ISA_END
#undef KV_ISA_BEGIN
#undef KV_ISA_END
#undef KV_TARGET_AVX2
#undef KV_TARGET_AVX512
#undef KV_TARGET_POP
#pragma GCC diagnostic pop
#endif
