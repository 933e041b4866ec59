#pragma once
// The work of an entry point with the interpreter lock released, still answering Ctrl-C.
//
// The work runs under a stop flag whose poll (on the calling thread, every few tens
// of milliseconds) briefly retakes the lock and runs Python's pending signal handlers.
// When a handler raises (KeyboardInterrupt for SIGINT), the workers stop at their next
// check, nothing is returned, and that handler's exception is raised once the lock is
// back: no poll follows the one that reported it, so signals that arrive later (or that
// were pending behind it) are left to the interpreter and cannot replace it. Handlers
// run on the main thread only, so a call from another thread never stops.
#include <pybind11/pybind11.h>

#include <utility>

#include "runtime/stop.hpp"

namespace kv_binding {

/// True when a signal handler raised; its exception stays set on the calling thread.
inline bool python_signal_raised() {
    pybind11::gil_scoped_acquire lock;
    return PyErr_CheckSignals() != 0;
}

/// Calls work(stop) with the lock released; an interrupt comes back as the handler's exception.
template <class Work>
inline auto run_unlocked(Work&& work) {
    kv_runtime::Stop stop(&python_signal_raised);
    try {
        pybind11::gil_scoped_release release;
        return std::forward<Work>(work)(stop);
    } catch (const kv_runtime::Interrupted&) {
        throw pybind11::error_already_set();
    }
}

}  // namespace kv_binding
