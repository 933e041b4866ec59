#pragma once
// The complex matrix product of the OpenBLAS that NumPy ships (scipy-openblas, ILP64, its
// symbols prefixed `scipy_` and suffixed `64_`), found among the libraries already loaded
// into the process, so the module neither links nor bundles a BLAS of its own.
//
// OpenBLAS splits a product over its own threads by the product's size and its thread
// count, and the bits of the result depend on that split. A product call pins it to one
// thread for its whole duration (BlasPin: the first of overlapping calls saves the count
// and sets 1, the last restores it) and runs its products on its own threads, one product
// per thread; the rows then do not depend on the thread count. While a call runs, other
// NumPy products in the process run on one BLAS thread too.
// Where the library is not found (NumPy built against another BLAS), `zgemm` is null and
// the caller takes its path without products.
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#define KV_HAVE_DL_ITERATE 1
#else
#define KV_HAVE_DL_ITERATE 0
#endif

namespace kv_runtime {

/// Entry points of NumPy's OpenBLAS (null when not found).
struct NumpyBlas {
    // cblas_zgemm(order, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), 64-bit ints
    using Zgemm = void (*)(int, int, int, std::int64_t, std::int64_t, std::int64_t, const void*, const void*,
                           std::int64_t, const void*, std::int64_t, const void*, void*, std::int64_t);
    using SetThreads = void (*)(int);
    using GetThreads = int (*)();
    Zgemm zgemm = nullptr;
    SetThreads set_threads = nullptr;
    GetThreads get_threads = nullptr;
};

/// CBLAS constants of a row-major product without transposes.
inline constexpr int KV_CBLAS_ROW_MAJOR = 101;
inline constexpr int KV_CBLAS_NO_TRANS = 111;

namespace detail_blas {
#if KV_HAVE_DL_ITERATE
inline int visit(dl_phdr_info* info, std::size_t, void* data) {
    NumpyBlas& blas = *static_cast<NumpyBlas*>(data);
    const char* name = info->dlpi_name;
    if (name == nullptr || std::strstr(name, "openblas") == nullptr) return 0;
    // Already loaded: RTLD_NOLOAD only takes a reference, which is kept (the library stays
    // loaded as long as NumPy is).
    void* lib = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return 0;
    NumpyBlas found;
    found.zgemm = reinterpret_cast<NumpyBlas::Zgemm>(dlsym(lib, "scipy_cblas_zgemm64_"));
    found.set_threads = reinterpret_cast<NumpyBlas::SetThreads>(dlsym(lib, "scipy_openblas_set_num_threads64_"));
    found.get_threads = reinterpret_cast<NumpyBlas::GetThreads>(dlsym(lib, "scipy_openblas_get_num_threads64_"));
    if (found.zgemm == nullptr || found.set_threads == nullptr || found.get_threads == nullptr) {
        dlclose(lib);
        return 0;
    }
    blas = found;
    return 1;
}
#endif

inline NumpyBlas find() noexcept {
    NumpyBlas blas;
#if KV_HAVE_DL_ITERATE
    dl_iterate_phdr(&visit, &blas);
#endif
    return blas;
}
}  // namespace detail_blas

/// NumPy's OpenBLAS, looked for on first use (NumPy is loaded by then: every call converts
/// NumPy arrays) and never again.
inline const NumpyBlas& numpy_blas() noexcept {
    static const NumpyBlas blas = detail_blas::find();
    return blas;
}

/// Pins NumPy's OpenBLAS to one thread while at least one pin is alive.
class BlasPin {
public:
    explicit BlasPin(const NumpyBlas& blas) : blas_(blas) {
        if (blas_.zgemm == nullptr) return;
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().users++ == 0) {
            state().saved = blas_.get_threads();
            if (state().saved != 1) blas_.set_threads(1);
        }
    }
    ~BlasPin() {
        if (blas_.zgemm == nullptr) return;
        std::lock_guard<std::mutex> lock(state().mutex);
        if (--state().users == 0 && state().saved != 1) blas_.set_threads(state().saved);
    }
    BlasPin(const BlasPin&) = delete;
    BlasPin& operator=(const BlasPin&) = delete;

private:
    struct State {
        std::mutex mutex;
        int users = 0;
        int saved = 1;
    };
    static State& state() {
        static State s;
        return s;
    }
    const NumpyBlas& blas_;
};

}  // namespace kv_runtime
