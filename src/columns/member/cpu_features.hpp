#pragma once
// What this process can run the member loop with: the CPU's vector features and glibc's
// libmvec entry points, looked up once per process.
//
// The vector exp, sin and cos come from libmvec where it is there (_ZGVdN4v_* for
// AVX2 with 4 lanes, _ZGVeN8v_* for AVX-512 with 8 lanes), found with dlopen/dlsym, so
// one portable build runs on any x86-64. Where libmvec is absent (another C library, a
// hidden libmvec) the loop runs with the project's own vector exp and sine-cosine
// (vector_exp_sincos-inl.hpp) on the widest vectors the CPU has; on aarch64 that is the
// only vector loop. The library is opened once with RTLD_NODELETE and stays loaded for
// the life of the process.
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

#if KV_MEMBER_HAVE_X86
/// A libmvec entry point with 4 (AVX2) or 8 (AVX-512) lanes.
using VecFun4 = __m256d (*)(__m256d);
using VecFun8 = __m512d (*)(__m512d);
#endif

/// The CPU's vector features and libmvec's entry points.
struct CpuFeatures {
    bool cpu_avx2 = false;    // AVX2 and FMA
    bool cpu_avx512 = false;  // AVX-512 F and DQ, besides AVX2 and FMA
    bool cpu_neon = KV_MEMBER_HAVE_NEON != 0;
    bool mvec4 = false;       // libmvec's 4-lane exp, sin and cos all found
    bool mvec8 = false;       // libmvec's 8-lane exp, sin and cos all found
#if KV_MEMBER_HAVE_X86
    VecFun4 exp4 = nullptr, sin4 = nullptr, cos4 = nullptr;
    VecFun8 exp8 = nullptr, sin8 = nullptr, cos8 = nullptr;
#endif
};

namespace detail {
#if KV_MEMBER_HAVE_X86
// One libmvec symbol as the typed entry point F, or null.
template <class F>
F mvec_symbol(void* lib, const char* name) noexcept {
    return reinterpret_cast<F>(dlsym(lib, name));
}
#endif

inline CpuFeatures find_cpu_features() noexcept {
    CpuFeatures f;
#if KV_MEMBER_HAVE_X86
    __builtin_cpu_init();
    f.cpu_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    f.cpu_avx512 = f.cpu_avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    if (!f.cpu_avx2) return f;
    void* const lib = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (lib == nullptr) return f;
    f.exp4 = mvec_symbol<VecFun4>(lib, "_ZGVdN4v_exp");
    f.sin4 = mvec_symbol<VecFun4>(lib, "_ZGVdN4v_sin");
    f.cos4 = mvec_symbol<VecFun4>(lib, "_ZGVdN4v_cos");
    f.mvec4 = f.exp4 != nullptr && f.sin4 != nullptr && f.cos4 != nullptr;
    if (f.cpu_avx512) {
        f.exp8 = mvec_symbol<VecFun8>(lib, "_ZGVeN8v_exp");
        f.sin8 = mvec_symbol<VecFun8>(lib, "_ZGVeN8v_sin");
        f.cos8 = mvec_symbol<VecFun8>(lib, "_ZGVeN8v_cos");
        f.mvec8 = f.exp8 != nullptr && f.sin8 != nullptr && f.cos8 != nullptr;
    }
    // The handle is dropped on purpose: RTLD_NODELETE keeps the library, and the
    // entry points stay valid for the life of the process.
#endif
    return f;
}
}  // namespace detail

/// The process's CPU features and libmvec, found on first use (thread-safe) and never changed.
inline const CpuFeatures& cpu_features() noexcept {
    static const CpuFeatures f = detail::find_cpu_features();
    return f;
}

}  // namespace kv899
