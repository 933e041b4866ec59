#pragma once
// Six integrals of members (z, zp) of a column on the column's fixed rule:
//
//   out[c] = sum_i F_c,i * X_i,   X_i = exp(g_m,i*zp - g_p,i*z),
//
// by the one member loop (column_member_loop-inl.hpp) in the variant picked for the
// process (vector_math.hpp). column_member is the scalar reference: the C library's
// exp, sin and cos, block sums as two interleaved partial sums. The vector variants
// skip exactly the same blocks; their exp, sin and cos are within a few ulp of the
// C library's and their sums run in another order, so their rows differ from the
// scalar ones by a few ulp of the terms' sizes.
#include <complex>
#include <cstddef>

#include "columns/column_member_isa.hpp"
#include "columns/scratch.hpp"
#include "columns/vector_math.hpp"

namespace kv899 {

/// Writes the six integrals of member (z, zp) to out[0..5]; n is the node count of s.
inline void column_member(const Scratch& s, std::size_t n, double z, double zp, std::complex<double>* out) {
    isa_lanes2::member_group(s, n, &z, &zp, 1, out, isa_lanes2::LibmMath{});
}

/// The member loop in one variant, chosen once for every thread of a call.
struct MemberLoop {
    MemberIsa isa = MemberIsa::scalar;  // a usable variant (vector_math().pick), never `best`

    /// The preferred usable variant for `want` (MemberIsa::best: the widest available).
    static MemberLoop pick(MemberIsa want = MemberIsa::best) { return MemberLoop{vector_math().pick(want)}; }

    /// column_member in this variant.
    void operator()(const Scratch& s, std::size_t n, double z, double zp, std::complex<double>* out) const {
        group(s, n, &z, &zp, 1, out);
    }

    /// column_member of g <= KV_MEMBER_GROUP members (z[j], zp[j]) into out[6*j .. 6*j+5].
    /// The members share each factor load; every member's six values are the same bits
    /// as when it is evaluated alone.
    void group(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
               std::complex<double>* out) const {
        switch (isa) {
#if KV_MEMBER_HAVE_X86
            case MemberIsa::avx512: {
                const VectorMath& vm = vector_math();
                const isa_avx512::MvecMath math{vm.exp8, vm.sin8, vm.cos8};
                return isa_avx512::member_group(s, n, z, zp, g, out, math);
            }
            case MemberIsa::avx2: {
                const VectorMath& vm = vector_math();
                const isa_avx2::MvecMath math{vm.exp4, vm.sin4, vm.cos4};
                return isa_avx2::member_group(s, n, z, zp, g, out, math);
            }
            case MemberIsa::avx512_own: return isa_avx512::member_group(s, n, z, zp, g, out, isa_avx512::OwnMath{});
            case MemberIsa::avx2_own: return isa_avx2::member_group(s, n, z, zp, g, out, isa_avx2::OwnMath{});
#endif
#if KV_MEMBER_HAVE_NEON
            case MemberIsa::neon_own: return isa_lanes2::member_group(s, n, z, zp, g, out, isa_lanes2::OwnMath{});
#endif
            default: return isa_lanes2::member_group(s, n, z, zp, g, out, isa_lanes2::LibmMath{});
        }
    }
};

/// exp, sin and cos of x[0..n) into e, s and c with the own vector math of `isa`
/// (avx2_own, avx512_own or neon_own, usable here); false for any other variant.
inline bool own_vector_math(MemberIsa isa, const double* x, std::size_t n, double* e, double* s, double* c) {
    switch (isa) {
#if KV_MEMBER_HAVE_X86
        case MemberIsa::avx512_own: isa_avx512::own_math_arrays(x, n, e, s, c); return true;
        case MemberIsa::avx2_own: isa_avx2::own_math_arrays(x, n, e, s, c); return true;
#endif
#if KV_MEMBER_HAVE_NEON
        case MemberIsa::neon_own: isa_lanes2::own_math_arrays(x, n, e, s, c); return true;
#endif
        default: return false;
    }
}

}  // namespace kv899
