// Module definition of _near_interface_accel.
//
// PYBIND11_MODULE gives the multi-phase definition: PyInit__near_interface_accel
// checks the interpreter version ("3.11") and returns the definition through
// PyModuleDef_Init; the create slot is pybind11's cached module creation and the
// exec slot is pybind11_exec__near_interface_accel, which populates a module only
// once per interpreter (a second exec on a cached module returns at once).
#include <pybind11/pybind11.h>

#include "binding/registration.hpp"

namespace py = pybind11;

namespace {
constexpr const char* KV_MODULE_DOC =
    R"doc(kavrel#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and _near_interface.six_columns. Optional; _near_interface falls back to the numpy walks without it.)doc";
}  // namespace

PYBIND11_MODULE(_near_interface_accel, m) {
    m.doc() = KV_MODULE_DOC;
    m.attr("near_interface_680") = py::bool_(true);
    m.attr("near_interface_columns_899") = py::bool_(true);
    kv680::register_six_batch(m);
    kv899::register_six_columns(m);
    kv899::register_six_columns_fast(m);
    kv899::register_six_columns_band(m);
    kv899::register_six_grid(m);
    kv_runtime::register_memory_limits(m);
    kv_fill::register_fill_steps(m);
}
