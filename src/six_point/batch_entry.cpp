// Binding of near_interface_six_batch: converts the arguments and runs the one call
// sequence of the entries (private copy of every array, checks with the lock held,
// result, every triple on its own contour with the lock released, raise).
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>

#include "binding/arrays.hpp"
#include "binding/registration.hpp"
#include "binding/six_rows_call.hpp"
#include "six_point/batch_job.hpp"

namespace py = pybind11;

namespace kv680 {
namespace {

using kv_binding::RealArray;
using kv_binding::SixRows;
using kv_binding::view;

constexpr const char* KV_SIX_BATCH_DOC =
    R"doc(six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE triples only.)doc";

SixRows six_batch(double k_p, std::complex<double> k_m, const RealArray& rho, const RealArray& z,
                  const RealArray& zp, double rtol, double lam_mult, int depth, double detour, const RealArray& gx,
                  const RealArray& gw) {
    return kv_binding::six_rows_call<BatchJob>(
        BatchArgs{k_p, k_m, view(rho), view(z), view(zp), rtol, lam_mult, depth, detour, view(gx), view(gw)});
}

}  // namespace

void register_six_batch(py::module_& m) {
    m.def("near_interface_six_batch", &six_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), KV_SIX_BATCH_DOC);
}

}  // namespace kv680
