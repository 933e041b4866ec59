#pragma once
// Run-time choice of the member loop's instruction set and vector math, made once
// per process.
//
// The vector exp, sin and cos come from glibc's libmvec where it is there
// (_ZGVdN4v_* for AVX2 with 4 lanes, _ZGVeN8v_* for AVX-512 with 8 lanes), found with
// dlopen/dlsym, so one portable build runs on any x86-64. Where libmvec is absent
// (another C library, a hidden libmvec) the loop runs with the project's own vector
// exp and sine-cosine (vector_exp_sincos-inl.hpp) on the widest vectors the CPU has;
// on aarch64 that is the only vector loop. The library is opened once with
// RTLD_NODELETE and stays loaded for the life of the process.
#if defined(__x86_64__) && defined(__GNUC__)
#include <dlfcn.h>
#include <immintrin.h>
#define KV_MEMBER_HAVE_X86 1
#else
#define KV_MEMBER_HAVE_X86 0
#endif
#if defined(__aarch64__) && defined(__GNUC__)
#define KV_MEMBER_HAVE_NEON 1
#else
#define KV_MEMBER_HAVE_NEON 0
#endif

namespace kv899 {

/// Member loop variant: the instruction set and whose vector math it calls. `best`
/// asks for the preferred usable one: libmvec's widest, else the own math's widest,
/// else the scalar loop.
enum class MemberIsa { scalar = 0, avx2 = 1, avx512 = 2, best = 3, avx2_own = 4, avx512_own = 5, neon_own = 6 };

#if KV_MEMBER_HAVE_X86
/// A libmvec entry point with 4 (AVX2) or 8 (AVX-512) lanes.
using VecFun4 = __m256d (*)(__m256d);
using VecFun8 = __m512d (*)(__m512d);
#endif

/// The CPU's vector features and libmvec's entry points, found once per process.
struct VectorMath {
    bool cpu_avx2 = false;    // AVX2 and FMA
    bool cpu_avx512 = false;  // AVX-512 F and DQ, besides AVX2 and FMA
    bool mvec4 = false;       // libmvec's 4-lane exp, sin and cos all found
    bool mvec8 = false;       // libmvec's 8-lane exp, sin and cos all found
#if KV_MEMBER_HAVE_X86
    VecFun4 exp4 = nullptr, sin4 = nullptr, cos4 = nullptr;
    VecFun8 exp8 = nullptr, sin8 = nullptr, cos8 = nullptr;
#endif

    /// Whether the loop variant can run here (scalar always can).
    bool usable(MemberIsa isa) const noexcept {
        switch (isa) {
            case MemberIsa::scalar: return true;
            case MemberIsa::avx2: return cpu_avx2 && mvec4;
            case MemberIsa::avx512: return cpu_avx512 && mvec8;
            case MemberIsa::avx2_own: return cpu_avx2;
            case MemberIsa::avx512_own: return cpu_avx512;
            case MemberIsa::neon_own: return KV_MEMBER_HAVE_NEON != 0;
            default: return false;
        }
    }

    /// The requested variant if usable, the preferred usable one for `best`, otherwise
    /// the scalar loop.
    MemberIsa pick(MemberIsa want) const noexcept {
        if (want != MemberIsa::best) return usable(want) ? want : MemberIsa::scalar;
        for (MemberIsa isa : {MemberIsa::avx512, MemberIsa::avx2, MemberIsa::avx512_own, MemberIsa::avx2_own,
                              MemberIsa::neon_own})
            if (usable(isa)) return isa;
        return MemberIsa::scalar;
    }
};

namespace detail {
#if KV_MEMBER_HAVE_X86
// One libmvec symbol as the typed entry point F, or null.
template <class F>
F mvec_symbol(void* lib, const char* name) noexcept {
    return reinterpret_cast<F>(dlsym(lib, name));
}
#endif

inline VectorMath find_vector_math() noexcept {
    VectorMath vm;
#if KV_MEMBER_HAVE_X86
    __builtin_cpu_init();
    vm.cpu_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    vm.cpu_avx512 = vm.cpu_avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    if (!vm.cpu_avx2) return vm;
    void* const lib = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (lib == nullptr) return vm;
    vm.exp4 = mvec_symbol<VecFun4>(lib, "_ZGVdN4v_exp");
    vm.sin4 = mvec_symbol<VecFun4>(lib, "_ZGVdN4v_sin");
    vm.cos4 = mvec_symbol<VecFun4>(lib, "_ZGVdN4v_cos");
    vm.mvec4 = vm.exp4 != nullptr && vm.sin4 != nullptr && vm.cos4 != nullptr;
    if (vm.cpu_avx512) {
        vm.exp8 = mvec_symbol<VecFun8>(lib, "_ZGVeN8v_exp");
        vm.sin8 = mvec_symbol<VecFun8>(lib, "_ZGVeN8v_sin");
        vm.cos8 = mvec_symbol<VecFun8>(lib, "_ZGVeN8v_cos");
        vm.mvec8 = vm.exp8 != nullptr && vm.sin8 != nullptr && vm.cos8 != nullptr;
    }
    // The handle is dropped on purpose: RTLD_NODELETE keeps the library, and the
    // entry points stay valid for the life of the process.
#endif
    return vm;
}
}  // namespace detail

/// The process's vector math, found on first use (thread-safe) and never changed.
inline const VectorMath& vector_math() noexcept {
    static const VectorMath vm = detail::find_vector_math();
    return vm;
}

}  // namespace kv899
