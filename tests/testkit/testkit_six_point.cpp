#include <pybind11/pybind11.h>
namespace py = pybind11;
void add_six_point(py::module_&) {}
