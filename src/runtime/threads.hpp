#pragma once
// Thread counts and the fork rule of the module's parallel loops.
//
// Fork: GCC's OpenMP runtime cannot run a region in a child made by fork once the
// parent has run one (the child waits forever for the parent's pool threads). A child
// handler marks the process as forked, and from then on every region runs inline on
// the calling thread. Results never depend on the thread count, so a child's rows are
// the parent's bit for bit.
//
// Without OpenMP (_OPENMP undefined) there is one thread, with the same results.
#ifdef _OPENMP
#include <omp.h>
#endif
#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace kv_runtime {

namespace detail {
inline std::atomic<bool>& forked_child() {
    static std::atomic<bool> flag{false};
    return flag;
}
inline void mark_forked_child() { forked_child().store(true, std::memory_order_relaxed); }
}  // namespace detail

/// Registered when the module is loaded, so that a child is marked even when the
/// parent's regions ran before its first call of ours.
inline const bool KV_FORK_HANDLER = pthread_atfork(nullptr, nullptr, &detail::mark_forked_child) == 0;

/// True in a process made by fork (from a process that had loaded the module).
inline bool in_forked_child() { return detail::forked_child().load(std::memory_order_relaxed); }

/// Threads a region may use: OpenMP's default team size, or 1 without OpenMP or in a forked child.
inline int max_threads() {
    if (in_forked_child()) return 1;
#ifdef _OPENMP
    return std::max(omp_get_max_threads(), 1);
#else
    return 1;
#endif
}

/// Index of the calling thread in the team of the region it runs (0 outside a region or
/// inline): lets a loop body keep per-thread scratch in a vector of `threads` entries.
inline int team_member() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

/// Sets the default team size of the calling thread (no effect without OpenMP).
inline void set_max_threads(int n) {
#ifdef _OPENMP
    omp_set_num_threads(std::max(n, 1));
#else
    (void)n;
#endif
}

}  // namespace kv_runtime
