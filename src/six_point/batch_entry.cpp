// Binding of near_interface_six_batch: converts the arguments, takes a private copy of
// them, checks them with the lock held, allocates the (n, 6) result, then runs every
// triple on its own contour with the lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <stdexcept>

#include "module/registration.hpp"
#include "module/unlocked.hpp"
#include "six_point/batch_call.hpp"
#include "six_point/batch_checks.hpp"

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

kv_runtime::ArgArray<double> view(const f64_array& a) {
    return {a.data(), static_cast<std::int64_t>(a.size()), static_cast<int>(a.ndim())};
}

c128_array six_batch(double k_p, std::complex<double> k_m, const f64_array& rho, const f64_array& z,
                     const f64_array& zp, double rtol, double lam_mult, int depth, double detour,
                     const f64_array& gx, const f64_array& gw) {
    const BatchInput input(
        BatchArgs{k_p, k_m, view(rho), view(z), view(zp), rtol, lam_mult, depth, detour, view(gx), view(gw)});
    check_batch_args(input.args());
    c128_array result({static_cast<py::ssize_t>(input.args().rho.size), static_cast<py::ssize_t>(6)});
    std::complex<double>* const out = result.mutable_data();
    const bool ok = kv_module::run_unlocked([&](kv_runtime::Stop& stop) { return run_batch(input.args(), out, stop); });
    if (!ok) throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return result;
}

}  // namespace

void register_six_batch(py::module_& m) {
    m.def("near_interface_six_batch", &six_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), KV_SIX_BATCH_DOC);
}

}  // namespace kv680
