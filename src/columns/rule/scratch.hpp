#pragma once
// One column's fixed rule and per-node factors.
//
// The rule builder fills `lam` and `lam_w` (N nodes and weights), using `seeds`,
// `breaks`, `xs` and `ws` as working storage; column_factors then fills the vertical
// wavenumbers and the six weighted kernel factors, split into real and imaginary runs.
// The factor arrays are component-major: component c of node i sits at c*N + i.
#include <complex>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/stop.hpp"
#include "runtime/threads.hpp"

namespace kv899 {

/// Nodes built between two calls of the pause of a rule or factor build: a few
/// milliseconds of work, so a stop request is seen soon even in a rule of millions.
inline constexpr std::size_t KV_PAUSE_NODES = 4096;

/// Pause of a build that never stops it.
struct NoPause {
    void operator()() const noexcept {}
};

/// Resizes v to n elements (value-initialised), pausing every KV_PAUSE_NODES * 64 new
/// elements: zero-filling the factor arrays of a rule of millions of nodes touches hundreds
/// of megabytes of fresh pages.
template <class T, class Pause>
inline void resize_pausing(std::vector<T>& v, std::size_t n, const Pause& pause) {
    constexpr std::size_t step = KV_PAUSE_NODES * 64;
    v.reserve(n);
    while (v.size() + step < n) {
        v.resize(v.size() + step);
        pause();
    }
    v.resize(n);
}

/// Growable arrays of one column's rule and factors; a fresh record per column.
struct Scratch {
    std::vector<double> seeds;                 // working breakpoints of the stage being built
    std::vector<double> breaks;                // refined breakpoints of the head or real segment
    std::vector<double> xs;                    // real abscissae of the stage being built
    std::vector<double> ws;                    // matching real Gauss weights
    std::vector<std::complex<double>> lam;     // spectral nodes, all stages in rule order
    std::vector<std::complex<double>> lam_w;   // complex node weights
    std::vector<double> gp_re;                 // Re g_p at each node
    std::vector<double> gp_im;                 // Im g_p at each node
    std::vector<double> gm_re;                 // Re g_m at each node
    std::vector<double> gm_im;                 // Im g_m at each node
    std::vector<double> fac_re;                // Re of the six weighted factors, 6*N, component-major
    std::vector<double> fac_im;                // Im of the six weighted factors, 6*N, component-major
};

namespace detail {
/// Sets of stopped scratches still being freed on threads of their own.
struct ScratchRelease {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
};
/// Never destroyed: a release may still run while the process exits.
inline ScratchRelease& scratch_release() {
    static ScratchRelease* const r = new ScratchRelease;
    return *r;
}
}  // namespace detail

/// Scratches of the work items a stop ended. Freeing them is slow next to the stop itself:
/// rules of hundreds of megabytes in small pages take tenths of a second to unmap, one
/// after the other, with every thread's page faults waiting. So the items hand them over
/// here, and when the holder goes they are freed on a thread of their own while the call
/// returns; the next run waits for that (wait_for_released) before it allocates.
class StoppedScratches {
public:
    StoppedScratches() = default;
    StoppedScratches(const StoppedScratches&) = delete;
    StoppedScratches& operator=(const StoppedScratches&) = delete;

    /// Takes s over; if that fails, s is freed where it is.
    void keep(Scratch& s) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(std::move(s));
        } catch (...) {
        }
    }
    /// Takes over an array that goes with a scratch (a grid's factor matrix).
    void keep(std::vector<std::complex<double>>& v) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            arrays_.push_back(std::move(v));
        } catch (...) {
        }
    }

    /// Frees what was kept on a thread of its own (here, when no thread can be started).
    ~StoppedScratches() {
        if (kept_.empty() && arrays_.empty()) return;
        detail::ScratchRelease& r = detail::scratch_release();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            ++r.pending;
        }
        try {
            std::thread([kept = std::move(kept_), arrays = std::move(arrays_), &r]() mutable {
                kept.clear();
                arrays.clear();
                std::lock_guard<std::mutex> lock(r.mutex);
                --r.pending;
                r.done.notify_all();
            }).detach();
        } catch (...) {
            std::lock_guard<std::mutex> lock(r.mutex);
            --r.pending;
        }
    }

    /// Waits until the scratches of earlier stopped runs are freed, so that a run never
    /// holds its own scratch beside theirs; polls `stop` meanwhile. A child made by fork
    /// has no such threads (nor their memory's pages in use), so it does not wait.
    static void wait_for_released(kv_runtime::Stop& stop) {
        if (kv_runtime::in_forked_child()) return;
        detail::ScratchRelease& r = detail::scratch_release();
        std::unique_lock<std::mutex> lock(r.mutex);
        while (r.pending > 0) {
            r.done.wait_for(lock, kv_runtime::KV_POLL_INTERVAL);
            if (r.pending == 0) break;
            lock.unlock();
            stop.checkpoint();
            lock.lock();
        }
    }

private:
    std::mutex mutex_;
    std::vector<Scratch> kept_;
    std::vector<std::vector<std::complex<double>>> arrays_;
};

}  // namespace kv899
