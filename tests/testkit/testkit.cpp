// Test-only extension: exposes the numerical kernels to the test suite.
// Built by tools/dev_build.sh and by the test command; never installed.
#include <pybind11/pybind11.h>

namespace py = pybind11;

void add_contour(py::module_& m);
void add_six_point(py::module_& m);
void add_columns(py::module_& m);
void add_perf(py::module_& m);

PYBIND11_MODULE(_nia_testkit, m) {
    m.doc() = "test-only access to the numerical kernels";
    add_contour(m);
    add_six_point(m);
    add_columns(m);
    add_perf(m);
}
