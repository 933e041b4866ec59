// Test access to the contour kit (geometry, quadrature, special functions) and the spectral core.
#include <pybind11/complex.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <complex>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

#include "contour/adaptive_segment.hpp"
#include "contour/special/bessel_j0_j1.hpp"
#include "contour/branch.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/special/hankel0.hpp"
#include "contour/special/hankel0_fast.hpp"
#include "contour/wraps.hpp"
#include "six_point/spectral_core.hpp"
#include "testkit_arrays.hpp"

namespace py = pybind11;
using namespace testkit;

namespace {

// A Python callable as a six-component integrand, counting its evaluations.
struct PyIntegrand {
    // Calling it needs the GIL, so an entry that uses this integrand must not release the lock
    // around the kernel. A Python exception passes through the kernel as a C++ exception.
    py::function fn;
    // Mutable because the call operator is const, yet each evaluation has to be counted.
    mutable long count = 0;
    // The argument type is open because a caller may pass a real parameter or a complex point;
    // pybind11 converts either one for Python.
    template <class Arg>
    void operator()(const Arg& x, cplx* out) const {
        // Raised before the callable runs, so an evaluation that throws is counted too.
        ++count;
        // The result must be a sequence of at least six numbers. A shorter one raises IndexError
        // at the first missing item, and items after the sixth are ignored.
        py::sequence vals = fn(x);
        for (int k = 0; k < 6; ++k) out[k] = vals[k].cast<cplx>();
    }
};

// Copies exactly six values, so v must point to at least that many; the caller's buffer can go out
// of scope afterwards.
std::vector<cplx> six(const cplx* v) { return std::vector<cplx>(v, v + 6); }

// The core carries the squares beside the wavenumbers, and they must agree, which is why both are
// derived here. For example, k_p = 2 gives kp * kp = 4, and k_m = 1+1i gives k_m * k_m = 2i.
kv680::CoreSix make_core(double z, double zp, double k_p, cplx k_m) {
    const cplx kp(k_p, 0.0);
    return kv680::CoreSix{z, zp, kp, k_m, kp * kp, k_m * k_m};
}

}  // namespace

void add_contour(py::module_& m) {
    m.def(
        "contour_extents",
        [](double rho, double k_p, cplx k_m, double dz, double lam_mult, double detour) {
            const kv_contour::ContourExtents e = kv_contour::contour_extents(rho, k_p, k_m, dz, lam_mult, detour);
            return py::make_tuple(e.kmax, e.a, e.L, e.delta, e.h);
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("dz"), py::arg("lam_mult"), py::arg("detour"),
        "(kmax, a, L, delta, h) of the contour of a triple (dz = z - zp) or a column (its smallest z - zp)");
    m.def(
        "head_seeds",
        [](double a, double k_p, cplx k_m) {
            // The buffer has the largest size head_seeds may need. Only the n entries it reports
            // as written are copied out; the rest are uninitialised.
            double t[kv_contour::KV_HEAD_SEEDS_MAX];
            const int n = kv_contour::head_seeds(a, k_p, k_m, t);
            return std::vector<double>(t, t + n);
        },
        py::arg("a"), py::arg("k_p"), py::arg("k_m"), "sorted, duplicate-free head seeds");
    m.def("bessel_j0_j1x", [](carr z) {
        // unchecked<1>() drops the bounds check on each access but still throws if the array is
        // not one-dimensional, so the loop can rely on shape(0) alone.
        auto zin = z.unchecked<1>();
        carr j0(z.shape(0)), j1(z.shape(0));
        auto a = j0.mutable_unchecked<1>();
        auto b = j1.mutable_unchecked<1>();
        // One call writes both results through references, so the two output arrays are filled in
        // step at the same index.
        for (py::ssize_t i = 0; i < zin.shape(0); ++i) kv_contour::bessel_j0_j1x(zin(i), a(i), b(i));
        return py::make_tuple(j0, j1);
    });
    m.def("hankel0", [](carr z, int kind) {
        auto zin = z.unchecked<1>();
        carr h(z.shape(0));
        auto o = h.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < zin.shape(0); ++i) o(i) = kv_contour::hankel0(zin(i), kind);
        return h;
    });
    m.def("hankel0_fast", [](carr z, int kind) {
        auto zin = z.unchecked<1>();
        carr h(z.shape(0));
        auto o = h.mutable_unchecked<1>();
        // Same arguments and layout as hankel0 above, so the two results can be compared element
        // by element.
        for (py::ssize_t i = 0; i < zin.shape(0); ++i) o(i) = kv_contour::hankel0_fast(zin(i), kind);
        return h;
    });
    m.def(
        "hankel0_seconds",
        [](carr z, int kind, bool fast, int reps) {
            // Thread CPU seconds per value, best of reps passes over z (kind 1 or 2).
            auto zin = z.unchecked<1>();
            const py::ssize_t n = zin.shape(0);
            // Start value above any real timing. With reps = 0 no pass lowers it, so the result is
            // then 1e300 / n.
            double best = 1e300;
            cplx sink(0.0, 0.0);
            // The loops below use only the raw view and C++ values, so they can run without the
            // GIL. The lock is taken back when the lambda returns, before pybind11 converts the
            // double.
            py::gil_scoped_release release;
            for (int r = 0; r < reps; ++r) {
                timespec t0, t1;
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
                if (fast) {
                    for (py::ssize_t i = 0; i < n; ++i) sink += kv_contour::hankel0_fast(zin(i), kind);
                } else {
                    for (py::ssize_t i = 0; i < n; ++i) sink += kv_contour::hankel0(zin(i), kind);
                }
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
                // The nanosecond difference may be negative and is then offset by the seconds:
                // from 1.9 s to 2.1 s it gives 1 - 0.8 = 0.2 s.
                const double dt = static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
                if (dt < best) best = dt;
            }
            if (sink == cplx(1e300, 1e300)) best = -best;  // keeps the sums alive
            return n > 0 ? best / static_cast<double>(n) : 0.0;
        },
        py::arg("z"), py::arg("kind"), py::arg("fast"), py::arg("reps"),
        "thread CPU seconds per Hankel value over z: AMOS (fast=False) or the fast value");
    m.def("vertical_wavenumber", [](carr lam, cplx k) {
        auto l = lam.unchecked<1>();
        carr g(lam.shape(0));
        auto o = g.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < l.shape(0); ++i) o(i) = kv_branch::vertical_wavenumber(l(i), k);
        return g;
    });
    m.def(
        "adaptive_segment",
        [](py::function f, double a, double b, double rtol, int depth, darr gx, darr gw,
           std::optional<std::vector<cplx>> whole, double scale) {
            // the kernel reads ng values of each rule array and six of `whole`
            if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0))
                throw std::invalid_argument("gx and gw must be 1-d arrays of one length");
            // A missing value is allowed and reaches the kernel as a null pointer; a given one
            // must have all six components.
            if (whole && whole->size() != 6) throw std::invalid_argument("whole must hold six values");
            PyIntegrand integrand{f};
            cplx out[6];
            const int ng = static_cast<int>(gx.shape(0));
            // Work stack built for the same depth that is handed to the kernel, so the two must be
            // changed together.
            kv_contour::AdaptiveStack<6> work(depth);
            kv_contour::adaptive_segment<6>(integrand, a, b, rtol, depth, gx.data(), gw.data(), ng,
                                            whole ? whole->data() : nullptr, scale, out, work);
            return py::make_tuple(six(out), integrand.count);
        },
        py::arg("f"), py::arg("a"), py::arg("b"), py::arg("rtol"), py::arg("depth"), py::arg("gx"),
        py::arg("gw"), py::arg("whole") = py::none(), py::arg("scale") = 0.0);
    m.def("head_wrap", [](py::function f, double a, double delta, double x) {
        PyIntegrand inner{f};
        // The wrapper keeps a pointer to inner, which must therefore outlive it. Both are locals
        // of this call, and inner is declared first, so it is destroyed last.
        kv_contour::HeadWrap<6, PyIntegrand> w{&inner, a, delta};
        cplx out[6];
        w(x, out);
        return six(out);
    });
    m.def("tail_wrap", [](py::function f, double x) {
        PyIntegrand inner{f};
        kv_contour::TailWrap<6, PyIntegrand> w{&inner};
        cplx out[6];
        w(x, out);
        return six(out);
    });
    m.def("core_six", [](double z, double zp, double k_p, cplx k_m, carr lam, double rho, bool j0) {
        const kv680::CoreSix core = make_core(z, zp, k_p, k_m);
        // Points at core instead of holding a copy, so core has to stay alive through the loop.
        // rho enters only here and has no effect when j0 is false.
        const kv680::J0Core j0core{&core, rho};
        auto l = lam.unchecked<1>();
        py::array_t<cplx> res({l.shape(0), py::ssize_t(6)});
        auto o = res.mutable_unchecked<2>();
        for (py::ssize_t i = 0; i < l.shape(0); ++i) {
            cplx out[6];
            // Either form writes six values for one lambda: the core with the J0 factor, or the
            // bare core. They become row i of the (N, 6) result.
            if (j0) j0core(l(i), out); else core(l(i), out);
            for (int k = 0; k < 6; ++k) o(i, k) = out[k];
        }
        return res;
    }, py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"), py::arg("lam"), py::arg("rho") = 0.0,
       py::arg("j0") = false);
}
