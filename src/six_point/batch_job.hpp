#pragma once
// One batch call without Python, as the entry runs it: the private copy of every
// array and the checks (with the lock held), then the run over the triples.
#include <cstdint>

#include "runtime/stop.hpp"
#include "six_point/batch_call.hpp"
#include "six_point/batch_checks.hpp"

namespace kv680 {

/// A batch call copied and checked.
class BatchJob {
public:
    explicit BatchJob(const BatchArgs& args) : input_(args) { check_batch_args(input_.args()); }

    std::int64_t rows() const { return input_.args().rho.size; }

    /// Every triple's row into out; false when some triple's rays did not go quiet. A
    /// triple stopped at its work limit throws std::invalid_argument naming the first one
    /// (after the loop, on the calling thread).
    bool run(cplx* out, kv_runtime::Stop& stop) const {
        const BatchOutcome outcome = run_batch(input_.args(), out, stop);
        check_work_limit(input_.args(), outcome);
        return !outcome.rays_failed;
    }

    static const char* failure() { return "rotated tail did not go quiet inside the panel budget"; }

private:
    BatchInput input_;
};

}  // namespace kv680
