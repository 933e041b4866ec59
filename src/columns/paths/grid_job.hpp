#pragma once
// One product call without Python, as its entry runs it: the private copy and the
// checks (with the lock held), the plan, then the run (grid_run.hpp).
#include <complex>
#include <cstdint>
#include <vector>

#include "columns/paths/columns_plan.hpp"
#include "columns/paths/grid_call.hpp"
#include "columns/paths/grid_run.hpp"
#include "runtime/stop.hpp"

namespace kv899 {

/// A product call copied, checked and planned on min(n_threads, M) threads (M when
/// n_threads <= 0); a budget overrun raises ColumnBudgetError. `products` false runs every
/// pair through the member loop instead (the test kit's check of that path).
class GridJob {
public:
    GridJob(const GridArgs& args, int n_threads, double budget_bytes, bool products = true)
        : input_(args),
          call_(input_.check()),
          threads_(column_threads(n_threads)),
          nodes_(plan_grids(call_, threads_, budget_bytes)),
          products_(products) {}

    std::int64_t rows() const { return call_.columns.n; }

    /// Every grid's rows into out (the product path has no numerical failure).
    void run(std::complex<double>* out, kv_runtime::Stop& stop) const {
        run_grids(call_, nodes_, threads_, out, stop, products_);
    }

private:
    GridInput input_;
    GridCall call_;
    int threads_;
    std::vector<std::uint64_t> nodes_;
    bool products_;
};

}  // namespace kv899
