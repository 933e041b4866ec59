#pragma once
// The one parallel loop of the module, and the only place that talks to OpenMP.
//
// parallel_for(n, threads, chunk, stop, body) runs body(i) for i in [0, n) on up to
// `threads` threads with a nonmonotonic dynamic schedule of the given chunk. Nothing
// leaves a region by exception: the first exception any item raises is kept, the
// remaining items are skipped, and after the join it is rethrown as it was
// (std::bad_alloc stays std::bad_alloc).
//
// Stop is the shared stop flag of one call. Work items look at it between steps
// (Stop::checkpoint); on the calling thread a check also runs the caller's poll every
// KV_POLL_INTERVAL (the Python binding retakes the interpreter lock there and runs the
// pending signal handlers). A poll that reports an interrupt stops every worker at its
// next check, and the call ends with Interrupted, nothing partial handed back. While
// the calling thread has no items left it keeps polling until the others are done.
//
// Fork: GCC's OpenMP runtime cannot run a region in a child made by fork once the
// parent has run one (the child waits forever for the parent's pool threads). A child
// handler marks the process as forked, and from then on every region runs inline on
// the calling thread. Results never depend on the thread count, so a child's rows are
// the parent's bit for bit.
//
// Without OpenMP (_OPENMP undefined) every loop runs inline, with the same results.
#ifdef _OPENMP
#include <omp.h>
#endif
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace kv_runtime {

/// Interval between two polls of the calling thread: short next to the half second
/// a user waits for Ctrl-C, long next to the microseconds a poll costs.
inline constexpr std::chrono::milliseconds KV_POLL_INTERVAL{20};

/// Raised after the join when a poll reported an interrupt.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

/// Raised by Stop::checkpoint inside a work item once the call is stopping; it only
/// ends the item, and is never the call's error.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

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

/// Stop flag of one call, with the calling thread's poll.
class Stop {
public:
    /// poll() runs on the calling thread only; it returns true when the call must end.
    using Poll = bool (*)();

    explicit Stop(Poll poll = nullptr)
        : poll_(poll), owner_(std::this_thread::get_id()), next_poll_(Clock::now() + KV_POLL_INTERVAL) {}

    /// True once the call is stopping (an interrupt, or an item's exception).
    bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }
    /// Stops every worker at its next check.
    void request() noexcept { flag_.store(true, std::memory_order_relaxed); }
    /// True when a poll reported an interrupt.
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed); }

    /// Between two steps of work: polls when due on the calling thread, and returns
    /// true when the work should stop.
    bool check() {
        if (poll_ != nullptr && std::this_thread::get_id() == owner_) poll_if_due();
        return requested();
    }

    /// check() for code between steps: throws Stopped inside a work item, and on the
    /// calling thread outside a region Interrupted when a poll asked for it.
    void checkpoint() {
        if (!check()) return;
        if (interrupted()) throw Interrupted();
        throw Stopped();
    }

    /// Polls now if the interval has passed (calling thread only).
    void poll_if_due() {
        const Clock::time_point now = Clock::now();
        if (now < next_poll_) return;
        next_poll_ = now + KV_POLL_INTERVAL;
        if (poll_()) {
            interrupted_.store(true, std::memory_order_relaxed);
            request();
        }
    }

    bool polls() const noexcept { return poll_ != nullptr; }

private:
    using Clock = std::chrono::steady_clock;
    Poll poll_;
    std::thread::id owner_;
    Clock::time_point next_poll_;  // touched by the calling thread only
    std::atomic<bool> flag_{false};
    std::atomic<bool> interrupted_{false};
};

namespace detail {
/// The first exception of a region, kept until after the join.
class FirstError {
public:
    void keep(std::exception_ptr e) noexcept {
        if (!taken_.exchange(true, std::memory_order_acq_rel)) error_ = std::move(e);
    }
    void rethrow_if_any() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> taken_{false};
    std::exception_ptr error_;
};

/// Lets the calling thread wait for its team while polling.
class TeamDone {
public:
    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_one();
    }
    void wait_polling(int others, Stop& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (arrived_ < others) {
            cv_.wait_for(lock, KV_POLL_INTERVAL);
            if (arrived_ >= others) break;
            lock.unlock();
            stop.check();
            lock.lock();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
};
}  // namespace detail

/// Runs body(i) for every i in [0, n); see the file comment. Throws Interrupted, or
/// the first exception of an item, after all threads are done.
template <class Body>
inline void parallel_for(std::int64_t n, int threads, [[maybe_unused]] std::int64_t chunk, Stop& stop,
                         const Body& body) {
    detail::FirstError first;
    const auto item = [&](std::int64_t i) {
        if (stop.check()) return;
        try {
            body(i);
        } catch (const Stopped&) {
        } catch (...) {
            first.keep(std::current_exception());
            stop.request();
        }
    };
    const std::int64_t team = std::min<std::int64_t>(std::min(threads, max_threads()), n);
    if (team <= 1) {
        for (std::int64_t i = 0; i < n; ++i) item(i);
    } else {
#ifdef _OPENMP
        detail::TeamDone done;
#pragma omp parallel num_threads(static_cast<int>(team))
        {
#pragma omp for schedule(nonmonotonic : dynamic, chunk) nowait
            for (std::int64_t i = 0; i < n; ++i) item(i);
            // The calling thread keeps polling while the others finish their items.
            if (stop.polls()) {
                if (omp_get_thread_num() == 0)
                    done.wait_polling(omp_get_num_threads() - 1, stop);
                else
                    done.arrive();
            }
        }
#endif
    }
    if (stop.interrupted()) throw Interrupted();
    first.rethrow_if_any();
}

}  // namespace kv_runtime
