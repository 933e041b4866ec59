#pragma once
// The stop flag of one call, and the calling thread's poll for signals.
//
// Work items look at the flag between steps (Stop::checkpoint); on the calling thread a
// check also runs the caller's poll every KV_POLL_INTERVAL (the Python binding retakes
// the interpreter lock there and runs the pending signal handlers). A poll that reports
// an interrupt stops every worker at its next check, and the call ends with Interrupted,
// nothing partial handed back. That poll is the last one: the exception its handler
// left pending must reach the caller as it is, and a later poll would run the other
// handlers on top of it.
#include <atomic>
#include <chrono>
#include <exception>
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

    /// Polls now if the interval has passed and no poll has reported an interrupt yet
    /// (calling thread only).
    void poll_if_due() {
        if (interrupted()) return;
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

}  // namespace kv_runtime
