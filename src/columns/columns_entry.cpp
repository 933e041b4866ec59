// Binding of near_interface_six_columns (placeholder until the columns path lands).
#include "module/registration.hpp"

namespace kv899 {
void register_six_columns(pybind11::module_&) {}
}  // namespace kv899
