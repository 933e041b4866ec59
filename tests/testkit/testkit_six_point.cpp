// Test access to the six-point path: the ray walk with an evaluation counter, each triple's
// work against its limit, and the batch run under a chosen work limit.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <tuple>

#include "contour/contour_geometry.hpp"
#include "contour/work_estimate.hpp"
#include "six_point/batch_call.hpp"
#include "six_point/batch_checks.hpp"
#include "six_point/ray_integral.hpp"
#include "six_point/six_point_driver.hpp"
#include "testkit_arrays.hpp"

namespace py = pybind11;

namespace {

using cplx = std::complex<double>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A ray that counts its evaluations.
struct CountingRay {
    const kv680::RayIntegrand* ray;
    long* count;
    void operator()(double t, cplx* out) const {
        // The tally sits behind a pointer, so this const call can add to it and copies of the
        // wrapper share one total. It goes up before the integrand runs.
        ++*count;
        (*ray)(t, out);
    }
};

// Probe handed to the driver: counts the evaluations of the head and tail and of the rays.
struct Counts {
    long j0 = 0;
    long ray = 0;
};
struct CountingJ0 {
    const kv680::J0Core* f;
    long* count;
    void operator()(const cplx& lambda, cplx* out) const {
        ++*count;
        (*f)(lambda, out);
    }
};
// The driver asks this probe to wrap its integrands. Each wrapper keeps the address of the
// integrand it was given and of one field in Counts, not of the Counter, so a temporary Counter is
// enough, but the integrand and the Counts must outlive the wrapper.
struct Counter {
    Counts* counts;
    CountingJ0 j0(const kv680::J0Core& f) const { return CountingJ0{&f, &counts->j0}; }
    CountingRay ray(const kv680::RayIntegrand& f) const { return CountingRay{&f, &counts->ray}; }
};

}  // namespace

void add_six_point(py::module_& m) {
    m.def(
        "ray_integral",
        [](double k_p, cplx k_m, double z, double zp, double rho, int kind, double L, double h, double rtol,
           int depth, const f64_array& gx, const f64_array& gw) {
            const cplx kp{k_p, 0.0};
            // The last two entries are the squares of the two before them, formed once here; they
            // must come from the same kp and k_m.
            const kv680::CoreSix core{z, zp, kp, k_m, kp * kp, k_m * k_m};
            // Only kind 2 selects the downward direction; any other value goes up, and kind itself
            // is passed on to the ray unchanged.
            const cplx dir = kind == 2 ? kv_contour::KV_RAY_DOWN : kv_contour::KV_RAY_UP;
            const kv680::RayIntegrand ray{&core, cplx{L, 0.0}, dir, rho, kind};
            long count = 0;
            const CountingRay counted{&ray, &count};
            py::array_t<cplx> out(6);
            // The stack is built for the same depth that is handed to the walk below, so the two
            // must change together.
            kv_contour::AdaptiveStack<6> work(depth);
            const bool ok = kv680::ray_integral(counted, L, h, rtol, depth, gx.data(), gw.data(),
                                              static_cast<int>(gx.shape(0)), out.mutable_data(), work);
            // The six values are returned even when ok is false, so the caller has to look at the
            // flag before using them.
            return std::make_tuple(ok, out, count);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"), py::arg("rho"), py::arg("kind"), py::arg("L"),
        py::arg("h"), py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "(went_quiet, six values, evaluations) of one ray from (L, 0); kind 2 runs downward");

    m.def(
        "six_point_work",
        [](double k_p, cplx k_m, const testkit::darr& rho, const testkit::darr& z, const testkit::darr& zp,
           double rtol, double lam_mult, int depth, double detour, const testkit::darr& gx, const testkit::darr& gw,
           double work_multiple) {
            // Triples are matched by index, not combined as a grid: three entries in each of rho,
            // z and zp give three triples, not 27.
            const std::int64_t n = rho.shape(0);
            const kv680::SixSettings s{k_p, k_m, rtol, lam_mult, depth, detour, gx.data(), gw.data(),
                                       static_cast<int>(gx.shape(0)), work_multiple};
            py::array_t<bool> ok(n), stopped(n);
            testkit::darr estimate(n), evaluations(n), j0(n), ray(n);
            {
                // The loop works on raw buffers and C++ objects only, so it can run without the
                // GIL. The inner scope ends before the dict is built, because creating Python
                // objects needs the lock again.
                py::gil_scoped_release release;
                // One stack serves every triple, so its exhausted flag and evaluation count are
                // read right after each driver call, before the next triple uses it.
                kv_contour::AdaptiveStack<6> work(depth);
                for (std::int64_t i = 0; i < n; ++i) {
                    const double r = rho.data()[i], zi = z.data()[i], zpi = zp.data()[i];
                    const kv_contour::ContourExtents e =
                        kv_contour::contour_extents(r, k_p, k_m, zi - zpi, lam_mult, detour);
                    // Fresh counts for each triple start both tallies at zero, so nothing carries
                    // over from the triple before.
                    Counts counts;
                    cplx row[6];
                    // The row is scratch space: its six values are dropped, and only the flag and
                    // the work figures are reported.
                    ok.mutable_data()[i] = kv680::six_point_triple(s, r, zi, zpi, row, work, Counter{&counts});
                    stopped.mutable_data()[i] = work.exhausted();
                    estimate.mutable_data()[i] = kv_contour::adaptive_work(e, k_p, k_m, zi, zpi, rtol, depth);
                    evaluations.mutable_data()[i] = work.evaluations();
                    // These two come from the probe, which sees each call made through its
                    // wrappers, while the evaluations entry comes from the stack's own count.
                    // Keeping them apart lets a test compare the two.
                    j0.mutable_data()[i] = static_cast<double>(counts.j0);
                    ray.mutable_data()[i] = static_cast<double>(counts.ray);
                }
            }
            py::dict d;
            d["ok"] = ok;
            d["stopped"] = stopped;
            d["estimate"] = estimate;
            d["evaluations"] = evaluations;
            d["head_tail_evaluations"] = j0;
            d["ray_evaluations"] = ray;
            return d;
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
        py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
        py::arg("work_multiple") = kv680::KV_RUNAWAY_MULTIPLE,
        "each triple of the six-point driver under the given work multiple: dict of arrays ok (row written), "
        "stopped (at the work limit), estimate (pieces), evaluations (counted against the limit), "
        "head_tail_evaluations and ray_evaluations (made)");
    // Errors here end the whole batch, whereas six_point_work reports ok and stopped per triple.
    // The work multiple has no default, so each call must choose one.
    m.def(
        "six_batch_run",
        [](double k_p, cplx k_m, const testkit::darr& rho, const testkit::darr& z, const testkit::darr& zp,
           double rtol, double lam_mult, int depth, double detour, const testkit::darr& gx, const testkit::darr& gw,
           double work_multiple) {
            const kv680::BatchArgs a{k_p,   k_m,    testkit::view(rho), testkit::view(z), testkit::view(zp),
                                     rtol,  lam_mult, depth, detour, testkit::view(gx), testkit::view(gw)};
            // The checks come before the result is sized from rho and before any integration
            // starts.
            kv680::check_batch_args(a);
            testkit::carr result({static_cast<py::ssize_t>(a.rho.size), static_cast<py::ssize_t>(6)});
            // Declared outside the unlocked block so that the checks after it can still read what
            // the run reported.
            kv680::BatchOutcome outcome;
            {
                py::gil_scoped_release release;
                kv_runtime::Stop stop;
                outcome = kv680::run_batch(a, result.mutable_data(), stop, work_multiple);
            }
            // The work limit is checked before the ray failure, so when a batch has both, the
            // work-limit error takes precedence. Either error discards the result; the
            // runtime_error reaches Python as RuntimeError.
            kv680::check_work_limit(a, outcome, work_multiple);
            if (outcome.rays_failed) throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
            return result;
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
        py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
        py::arg("work_multiple"),
        "the batch entry's checks, run and errors with each triple's work limited to work_multiple times its "
        "estimate");
}
