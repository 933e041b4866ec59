// Preload shim that hides glibc's libmvec, as on a system without it: every dlopen of
// a file whose name contains "libmvec" fails, every other one goes to the C library.
//
//   LD_PRELOAD=libnia_hide_libmvec.so python ...
//
// Built beside the test extension; the tests and benchmarks/run.py use it to check that
// the columns path then picks the own vector math, and at what rate.
#include <dlfcn.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    using Open = void* (*)(const char*, int);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strstr(file, "libmvec") != nullptr) return nullptr;
    return next(file, mode);
}
