// Test access to the six-point path: the ray walk with an evaluation counter.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <tuple>

#include "contour/contour_geometry.hpp"
#include "six_point/ray_integral.hpp"

namespace py = pybind11;

namespace {

using cplx = std::complex<double>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A ray that counts its evaluations.
struct CountingRay {
    const kv680::RayIntegrand* ray;
    long* count;
    void operator()(double t, cplx* out) const {
        ++*count;
        (*ray)(t, out);
    }
};

}  // namespace

void add_six_point(py::module_& m) {
    m.def(
        "ray_integral",
        [](double k_p, cplx k_m, double z, double zp, double rho, int kind, double L, double h, double rtol,
           int depth, const f64_array& gx, const f64_array& gw) {
            const cplx kp{k_p, 0.0};
            const kv680::CoreSix core{z, zp, kp, k_m, kp * kp, k_m * k_m};
            const cplx dir = kind == 2 ? kv_contour::KV_RAY_DOWN : kv_contour::KV_RAY_UP;
            const kv680::RayIntegrand ray{&core, cplx{L, 0.0}, dir, rho, kind};
            long count = 0;
            const CountingRay counted{&ray, &count};
            py::array_t<cplx> out(6);
            kv_contour::AdaptiveStack<6> work(depth);
            const bool ok = kv680::ray_integral(counted, L, h, rtol, depth, gx.data(), gw.data(),
                                              static_cast<int>(gx.shape(0)), out.mutable_data(), work);
            return std::make_tuple(ok, out, count);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"), py::arg("rho"), py::arg("kind"), py::arg("L"),
        py::arg("h"), py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "(went_quiet, six values, evaluations) of one ray from (L, 0); kind 2 runs downward");
}
