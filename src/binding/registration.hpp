#pragma once
// Registration hooks of the Python-callable entry points. Each entry's binding
// file defines one; the module's exec step (src/module/module.cpp) calls them in order.
#include <pybind11/pybind11.h>

namespace kv680 {
/// Adds `near_interface_six_batch` to the module.
void register_six_batch(pybind11::module_& m);
}  // namespace kv680

namespace kv899 {
/// Adds `near_interface_six_columns` to the module.
void register_six_columns(pybind11::module_& m);
/// Adds `near_interface_six_columns_fast` to the module.
void register_six_columns_fast(pybind11::module_& m);
/// Adds `near_interface_six_columns_band` to the module.
void register_six_columns_band(pybind11::module_& m);
/// Adds `near_interface_six_grid` to the module.
void register_six_grid(pybind11::module_& m);
}  // namespace kv899

namespace kv_runtime {
/// Adds `near_interface_memory_limits` to the module.
void register_memory_limits(pybind11::module_& m);
}  // namespace kv_runtime
namespace kv_fill {
/// Adds the fill's steps: `near_interface_interpolate_rows`, `near_interface_copy_rows`,
/// `near_interface_stable_order` and `near_interface_merge_starts`.
void register_fill_steps(pybind11::module_& m);
}  // namespace kv_fill
