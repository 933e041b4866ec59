#pragma once
// Six integrals of members (z, zp) of a column on the column's fixed rule:
//
//   out[c] = sum_i F_c,i * X_i,   X_i = exp(g_m,i*zp - g_p,i*z),
//
// by the one member loop (column_member_loop-inl.hpp) in a variant from the table
// below, picked once per process. column_member is the scalar reference: the C
// library's exp, sin and cos, block sums as two interleaved partial sums. The vector
// variants skip exactly the same blocks; their exp, sin and cos are within a few ulp of
// the C library's and their sums run in another order, so their rows differ from the
// scalar ones by a few ulp of the terms' sizes.
#include <complex>
#include <cstddef>
#include <cstring>

#include "columns/member/column_member_isa.hpp"
#include "columns/member/cpu_features.hpp"
#include "columns/rule/scratch.hpp"

namespace kv899 {

/// Writes the six integrals of member (z, zp) to out[0..5]; n is the node count of s.
inline void column_member(const Scratch& s, std::size_t n, double z, double zp, std::complex<double>* out) {
    isa_lanes2::libm_group(s, n, &z, &zp, 1, out, MemberPause{});
}

/// One variant of the member loop: its name, whether this process can run it, and its
/// entry points.
struct MemberVariant {
    /// Rows of g <= KV_MEMBER_GROUP members (z[j], zp[j]) into out[6*j .. 6*j+5]; the
    /// members share each factor load, and every member's six values are the same bits
    /// as when it is evaluated alone. pause() runs every few thousand nodes.
    using Group = void (*)(const Scratch& s, std::size_t n, const double* z, const double* zp, std::size_t g,
                           std::complex<double>* out, const MemberPause& pause);
    /// exp, sin and cos of x[0..n) into e, s and c.
    using Math = void (*)(const double* x, std::size_t n, double* e, double* s, double* c);
    /// e^r (cos q, sin q) of r[0..n) and q[0..n) into xr and xi.
    using Phasor = void (*)(const double* r, const double* q, std::size_t n, double* xr, double* xi);

    const char* name;
    bool (*available)(const CpuFeatures& f);
    Group group;
    Math own_math;      // the own vector math; null where the variant calls libmvec or the C library
    Phasor own_phasor;  // the same math as phasors; null with own_math

    /// column_member in this variant.
    void operator()(const Scratch& s, std::size_t n, double z, double zp, std::complex<double>* out) const {
        group(s, n, &z, &zp, 1, out, MemberPause{});
    }
};

namespace detail {
inline bool anywhere(const CpuFeatures&) { return true; }
inline bool has_avx2(const CpuFeatures& f) { return f.cpu_avx2; }
inline bool has_avx512(const CpuFeatures& f) { return f.cpu_avx512; }
inline bool has_avx2_mvec(const CpuFeatures& f) { return f.cpu_avx2 && f.mvec4; }
inline bool has_avx512_mvec(const CpuFeatures& f) { return f.cpu_avx512 && f.mvec8; }
inline bool has_neon(const CpuFeatures& f) { return f.cpu_neon; }
}  // namespace detail

/// Every variant, the preferred first: libmvec's widest, then the own math's widest,
/// then the scalar loop, which runs anywhere. libmvec comes first where it is present so
/// that the public rows stay the bits they were; the own math would change them by a
/// few ulp.
inline constexpr MemberVariant KV_MEMBER_VARIANTS[] = {
#if KV_MEMBER_HAVE_X86
    {"avx512", &detail::has_avx512_mvec, &isa_avx512::mvec_group, nullptr, nullptr},
    {"avx2", &detail::has_avx2_mvec, &isa_avx2::mvec_group, nullptr, nullptr},
    {"avx512_own", &detail::has_avx512, &isa_avx512::own_group, &isa_avx512::own_math_arrays,
     &isa_avx512::own_phasor_arrays},
    {"avx2_own", &detail::has_avx2, &isa_avx2::own_group, &isa_avx2::own_math_arrays, &isa_avx2::own_phasor_arrays},
#endif
#if KV_MEMBER_HAVE_NEON
    {"neon_own", &detail::has_neon, &isa_lanes2::own_group, &isa_lanes2::own_math_arrays,
     &isa_lanes2::own_phasor_arrays},
#endif
    {"scalar", &detail::anywhere, &isa_lanes2::libm_group, nullptr, nullptr},
};

/// The variant named `name` if this process can run it ("best": the preferred one that
/// it can), else null.
inline const MemberVariant* find_member_variant(const char* name) {
    const bool best = std::strcmp(name, "best") == 0;
    for (const MemberVariant& v : KV_MEMBER_VARIANTS)
        if ((best || std::strcmp(name, v.name) == 0) && v.available(cpu_features())) return &v;
    return nullptr;
}

/// The widest variant with the own vector math that this process can run, else null: the
/// product path's exponential factors (as accurate as libmvec's and faster, and with no
/// slow path where a block's exponents partly underflow).
inline const MemberVariant* own_math_variant() {
    for (const MemberVariant& v : KV_MEMBER_VARIANTS)
        if (v.own_phasor != nullptr && v.available(cpu_features())) return &v;
    return nullptr;
}

/// The preferred variant this process can run, picked on first use and kept.
inline const MemberVariant& best_member_variant() {
    static const MemberVariant* const best = find_member_variant("best");
    return *best;
}

/// The fast entries' member loop: the own vector math's variant where the CPU has one, else
/// the preferred one.
inline const MemberVariant& fast_member_variant() {
    const MemberVariant* const own = own_math_variant();
    return own != nullptr ? *own : best_member_variant();
}

}  // namespace kv899
