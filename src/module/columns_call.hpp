#pragma once
// The sequence of one columns call, shared by the entry point and the test kit (which
// picks the budget, a failure hook and the member loop): private copy, checks with the
// lock held, plan (a budget overrun raises MemoryError), result, run with the lock
// released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>

#include "columns/columns_call.hpp"
#include "columns/columns_checks.hpp"
#include "columns/columns_plan.hpp"
#include "columns/columns_run.hpp"
#include "module/unlocked.hpp"

namespace kv_module {

/// The (n, 6) rows of a columns call on min(n_threads, M) threads (M when n_threads <= 0).
template <class Hook>
inline pybind11::array_t<std::complex<double>> six_columns_call(const kv899::ColumnsArgs& args, int n_threads,
                                                                double budget_bytes, const Hook& hook,
                                                                const kv899::MemberVariant& member =
                                                                    kv899::best_member_variant()) {
    namespace py = pybind11;
    kv899::ColumnsInput input(args);
    const kv899::ColumnsCall call = kv899::check_columns_args(input);
    kv899::ColumnsPlan plan;
    try {
        plan = kv899::plan_columns(call, kv899::column_threads(n_threads), budget_bytes);
    } catch (const kv899::ColumnBudgetError& e) {
        py::set_error(PyExc_MemoryError, e.what());
        throw py::error_already_set();
    }
    py::array_t<std::complex<double>> result({static_cast<py::ssize_t>(call.n), static_cast<py::ssize_t>(6)});
    std::complex<double>* const out = result.mutable_data();
    run_unlocked([&](kv_runtime::Stop& stop) { kv899::run_columns(call, plan, out, hook, stop, member); });
    return result;
}

}  // namespace kv_module
