#include <pybind11/pybind11.h>
namespace py = pybind11;
void add_contour(py::module_&) {}
