#pragma once
// Run-time choice of the member loop's instruction set, and the vector exp, sin and
// cos it calls.
//
// The vector functions are glibc's libmvec entry points (_ZGVdN4v_* for AVX2 with
// 4 lanes, _ZGVeN8v_* for AVX-512 with 8 lanes), resolved with dlopen/dlsym by a
// handle that lives for one call, so one build runs on any x86-64: without the
// CPU features or without libmvec the loop falls back to the scalar reference.
// The library is opened with RTLD_NODELETE, so later calls find it loaded.
#include <dlfcn.h>

namespace kv899 {

/// Instruction set of the member loop; `best` asks for the widest one available.
enum class MemberIsa { scalar = 0, avx2 = 1, avx512 = 2, best = 3 };

/// libmvec's vector exp/sin/cos for one call, and the instruction sets usable with them.
class VectorMath {
public:
    VectorMath() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
        __builtin_cpu_init();
        const bool cpu_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        const bool cpu_avx512 = cpu_avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
        if (!cpu_avx2) return;
        handle_ = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle_ == nullptr) return;
        exp4 = dlsym(handle_, "_ZGVdN4v_exp");
        sin4 = dlsym(handle_, "_ZGVdN4v_sin");
        cos4 = dlsym(handle_, "_ZGVdN4v_cos");
        avx2_ = exp4 != nullptr && sin4 != nullptr && cos4 != nullptr;
        if (cpu_avx512) {
            exp8 = dlsym(handle_, "_ZGVeN8v_exp");
            sin8 = dlsym(handle_, "_ZGVeN8v_sin");
            cos8 = dlsym(handle_, "_ZGVeN8v_cos");
            avx512_ = exp8 != nullptr && sin8 != nullptr && cos8 != nullptr;
        }
#endif
    }
    ~VectorMath() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    VectorMath(const VectorMath&) = delete;
    VectorMath& operator=(const VectorMath&) = delete;

    /// Whether the loop can run with this instruction set here (scalar always can).
    bool usable(MemberIsa isa) const noexcept {
        switch (isa) {
            case MemberIsa::scalar: return true;
            case MemberIsa::avx2: return avx2_;
            case MemberIsa::avx512: return avx512_;
            default: return false;
        }
    }

    /// The requested instruction set if usable, the widest usable one for `best`,
    /// otherwise the scalar loop.
    MemberIsa pick(MemberIsa want) const noexcept {
        if (want == MemberIsa::best) return avx512_ ? MemberIsa::avx512 : avx2_ ? MemberIsa::avx2 : MemberIsa::scalar;
        return usable(want) ? want : MemberIsa::scalar;
    }

    // Entry points, as untyped addresses (the vector types are only named inside
    // functions compiled for their instruction set).
    void* exp4 = nullptr;
    void* sin4 = nullptr;
    void* cos4 = nullptr;
    void* exp8 = nullptr;
    void* sin8 = nullptr;
    void* cos8 = nullptr;

private:
    void* handle_ = nullptr;
    bool avx2_ = false;
    bool avx512_ = false;
};

}  // namespace kv899
