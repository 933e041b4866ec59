#pragma once
// The one parallel loop of the module.
//
// parallel_for(n, threads, chunk, stop, body) runs body(i) for i in [0, n) on up to
// `threads` threads (never more than max_threads(), threads.hpp) with a nonmonotonic
// dynamic schedule of the given chunk. Nothing leaves a region by exception: the first
// exception any item raises is kept, the remaining items are skipped, and after the
// join it is rethrown as it was (std::bad_alloc stays std::bad_alloc).
//
// Each item looks at the call's stop flag (stop.hpp) first. While the calling thread
// has no items left it keeps polling until the others are done, so an interrupt is
// seen however long the last items run; the loop then throws Interrupted.
//
// Without OpenMP (_OPENMP undefined) every loop runs inline, with the same results.
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "runtime/stop.hpp"
#include "runtime/threads.hpp"

namespace kv_runtime {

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
