#pragma once
// One call of the six-point batch without Python: its arguments, the private copy the
// entry takes of them, and the run over the triples.
//
// Every array of the call steers control flow (a triple's contour follows its rho, z
// and zp; the Gauss rule's size bounds the loops), and all of them are small next to
// the work of a triple, so the entry copies them all before it releases the lock.
#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include "runtime/arg_array.hpp"
#include "runtime/parallel_for.hpp"
#include "six_point/six_point_driver.hpp"

namespace kv680 {

/// Arguments of one batch call, as the entry received them.
struct BatchArgs {
    double k_p;
    cplx k_m;
    kv_runtime::ArgArray<double> rho;
    kv_runtime::ArgArray<double> z;
    kv_runtime::ArgArray<double> zp;
    double rtol;
    double lam_mult;
    int depth;
    double detour;
    kv_runtime::ArgArray<double> gx;
    kv_runtime::ArgArray<double> gw;
};

/// The batch's arguments over private copies of every array.
class BatchInput : public kv_runtime::PrivateArgs<BatchArgs> {
public:
    explicit BatchInput(const BatchArgs& a) : PrivateArgs(a) {
        args_.rho = kv_runtime::keep_copy(a.rho, rho_);
        args_.z = kv_runtime::keep_copy(a.z, z_);
        args_.zp = kv_runtime::keep_copy(a.zp, zp_);
        args_.gx = kv_runtime::keep_copy(a.gx, gx_);
        args_.gw = kv_runtime::keep_copy(a.gw, gw_);
    }

private:
    std::vector<double> rho_, z_, zp_, gx_, gw_;
};

/// Triples handed out together to a thread: one, as their costs differ widely.
inline constexpr std::int64_t KV_BATCH_CHUNK = 1;

/// How the run of a batch ended: every row written, or the failure the entry reports.
struct BatchOutcome {
    /// Some triple's rays did not go quiet.
    bool rays_failed = false;
    /// Smallest index of a triple stopped at its work limit, -1 when none.
    std::int64_t over_work_pair = -1;

    bool ok() const { return !rays_failed && over_work_pair < 0; }
};

/// Rows of every triple of a checked call into out (n rows of six), on the default
/// thread count, each triple's work limited to `work_multiple` times its estimate (see
/// six_point_driver.hpp).
inline BatchOutcome run_batch(const BatchArgs& a, cplx* out, kv_runtime::Stop& stop,
                              double work_multiple = KV_RUNAWAY_MULTIPLE) {
    const SixSettings settings{a.k_p,     a.k_m,     a.rtol,      a.lam_mult,
                               a.depth,   a.detour,  a.gx.data,   a.gw.data,
                               static_cast<int>(a.gx.size), work_multiple};
    BatchFailures failed;
    const int threads = kv_runtime::max_threads();
    // One stack of pending halves per thread, made once for all the triples it takes.
    std::vector<kv_contour::AdaptiveStack<6>> work(static_cast<std::size_t>(threads),
                                                   kv_contour::AdaptiveStack<6>(a.depth));
    kv_runtime::parallel_for(a.rho.size, threads, KV_BATCH_CHUNK, stop, [&](std::int64_t i) {
        six_point_index(settings, i, a.rho.data[i], a.z.data[i], a.zp.data[i], failed, out + 6 * i,
                        work[static_cast<std::size_t>(kv_runtime::team_member())]);
    });
    BatchOutcome outcome;
    outcome.rays_failed = failed.rays.load(std::memory_order_relaxed);
    const std::int64_t first = failed.first_over_work.load(std::memory_order_relaxed);
    if (first != INT64_MAX) outcome.over_work_pair = first;
    return outcome;
}

}  // namespace kv680
