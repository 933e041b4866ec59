// Binding of near_interface_six_batch: checks the arguments with the lock held,
// allocates the (n, 6) result, then releases the lock for one OpenMP region in which
// every triple is integrated on its own contour by the six-point driver.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "module/registration.hpp"
#include "six_point/six_point_driver.hpp"

namespace py = pybind11;

namespace kv680 {
namespace {

// Aligned as well: NumPy would hand a misaligned C-contiguous float64 array (a view into a
// byte buffer at an odd offset) through uncopied, and reading doubles from it is undefined.
using f64_array =
    py::array_t<double, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;
using c128_array = py::array_t<std::complex<double>, py::array::forcecast>;

constexpr const char* KV_SIX_BATCH_DOC =
    R"doc(six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE triples only.)doc";

c128_array six_batch(double k_p, std::complex<double> k_m, const f64_array& rho, const f64_array& z,
                     const f64_array& zp, double rtol, double lam_mult, int depth, double detour,
                     const f64_array& gx, const f64_array& gw) {
    // Views first: a wrong dimension count is reported for rho, then z, then zp.
    const auto rho_v = rho.unchecked<1>();
    const auto z_v = z.unchecked<1>();
    const auto zp_v = zp.unchecked<1>();
    const std::int64_t n = rho_v.shape(0);
    if (z_v.shape(0) != n || zp_v.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1)
        throw std::invalid_argument("bad Gauss rule");
    for (std::int64_t i = 0; i < n; ++i) {
        // Written so that a NaN height fails.
        if (!(z_v(i) >= 0.0) || !(zp_v(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
        if (rho_v(i) < 0.0 || (z_v(i) - zp_v(i)) + rho_v(i) <= 0.0) throw std::invalid_argument("need R > 0");
    }
    // Settings under which the rays would start at a non-positive or undefined point and
    // come back with a wrong row instead of an error.
    if (!(lam_mult > 0.0) || !std::isfinite(lam_mult))
        throw std::invalid_argument("lam_mult must be finite and > 0");
    if (six_k_max(k_p, k_m) <= 0.0) throw std::invalid_argument("need max(|k_m|, k_p) > 0");

    const int ng = static_cast<int>(gx.shape(0));
    c128_array result({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    auto res_v = result.mutable_unchecked<2>();
    const SixSettings settings{k_p, k_m, rtol, lam_mult, depth, detour, gx.data(), gw.data(), ng};
    std::atomic<bool> failed{false};
    // Nothing may leave the region by exception: each worker keeps the first one its items
    // raised in its own slot, and the first slot in thread order is rethrown afterwards.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));
    std::atomic<bool> unslotted{false};
    {
        py::gil_scoped_release release;
#pragma omp parallel
        {
            const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(nonmonotonic : dynamic, 1)
            for (std::int64_t i = 0; i < n; ++i) {
                try {
                    six_point_index(settings, rho_v(i), z_v(i), zp_v(i), failed, &res_v(i, 0));
                } catch (...) {
                    if (me < errors.size()) {
                        if (!errors[me]) errors[me] = std::current_exception();
                    } else {
                        unslotted.store(true, std::memory_order_relaxed);
                    }
                }
            }
        }
    }
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    if (unslotted.load(std::memory_order_relaxed)) throw std::runtime_error("a worker thread failed");
    if (failed.load(std::memory_order_relaxed))
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return result;
}

}  // namespace

void register_six_batch(py::module_& m) {
    m.def("near_interface_six_batch", &six_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), KV_SIX_BATCH_DOC);
}

}  // namespace kv680
