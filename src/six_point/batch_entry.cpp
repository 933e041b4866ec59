// Binding of near_interface_six_batch (placeholder until the adaptive path lands).
#include "module/registration.hpp"

namespace kv680 {
void register_six_batch(pybind11::module_&) {}
}  // namespace kv680
