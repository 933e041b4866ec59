#pragma once
// The one sequence of every entry, once pybind11 has converted the arguments:
//
//   private copy -> checks -> result -> lock released -> run -> raise
//
// Job is the path's call without Python: its constructor takes the private copy of
// what steers the work and runs the checks, with the lock held; rows() is the result's
// row count; run(out, stop) fills the rows. A path with a numerical failure returns
// false from run for it, raised as RuntimeError(Job::failure()) once the lock is back.
// A check's std::invalid_argument becomes ValueError (pybind11's translation) and a
// kv_runtime::BudgetError MemoryError, both before the result is allocated.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/unlocked.hpp"
#include "runtime/memory_limit.hpp"
#include "runtime/stop.hpp"

namespace kv_binding {

/// The (rows, 6) result of a call of Job made from `args`; see the file comment.
template <class Job, class... Args>
inline SixRows six_rows_call(Args&&... args) {
    namespace py = pybind11;
    auto checked = [&]() -> Job {
        try {
            return Job(std::forward<Args>(args)...);
        } catch (const kv_runtime::BudgetError& e) {
            py::set_error(PyExc_MemoryError, e.what());
            throw py::error_already_set();
        }
    };
    const Job job = checked();
    SixRows rows({static_cast<py::ssize_t>(job.rows()), static_cast<py::ssize_t>(6)});
    auto* const out = rows.mutable_data();
    if constexpr (std::is_same_v<decltype(job.run(out, std::declval<kv_runtime::Stop&>())), bool>) {
        const bool ok = run_unlocked([&](kv_runtime::Stop& stop) { return job.run(out, stop); });
        if (!ok) throw std::runtime_error(Job::failure());
    } else {
        run_unlocked([&](kv_runtime::Stop& stop) { job.run(out, stop); });
    }
    return rows;
}

}  // namespace kv_binding
