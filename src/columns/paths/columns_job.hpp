#pragma once
// One columns call without Python, as the entry runs it: the private copy and the
// checks (with the lock held), the plan, then the run. The test kit makes its own with
// a chosen budget, failure hook and member-loop variant.
#include <complex>
#include <cstdint>

#include "columns/member/column_member.hpp"
#include "columns/paths/columns_call.hpp"
#include "columns/paths/columns_checks.hpp"
#include "columns/paths/columns_plan.hpp"
#include "columns/paths/columns_run.hpp"
#include "runtime/stop.hpp"

namespace kv899 {

/// A columns call copied, checked and planned on min(n_threads, M) threads (M when
/// n_threads <= 0); a scratch budget overrun raises ColumnBudgetError. Hankel gives the
/// rules' rays their Hankel values.
template <class Hook, class Hankel = AmosHankel>
class ColumnsJob {
public:
    ColumnsJob(const ColumnsArgs& args, int n_threads, double budget_bytes, const Hook& hook,
               const MemberVariant& member = best_member_variant())
        : input_(args),
          call_(check_columns_args(input_)),
          plan_(plan_columns(call_, column_threads(n_threads), budget_bytes)),
          hook_(hook),
          member_(member) {}

    std::int64_t rows() const { return call_.n; }

    /// Every member's row into out (the columns path has no numerical failure).
    void run(std::complex<double>* out, kv_runtime::Stop& stop) const {
        run_columns<Hook, Hankel>(call_, plan_, out, hook_, stop, member_);
    }

private:
    ColumnsInput input_;
    ColumnsCall call_;
    ColumnsPlan plan_;
    Hook hook_;
    const MemberVariant& member_;
};

}  // namespace kv899
