// Binding of near_interface_memory_limits: the limits the module's scratch budget reads,
// for the front door's own memory check (one reader of the control groups for both).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tuple>

#include "binding/registration.hpp"
#include "runtime/memory_limit.hpp"

namespace py = pybind11;

namespace {

constexpr const char* KV_MEMORY_LIMITS_DOC =
    R"doc(The memory limits of this process -> (address_space, machine), in bytes (inf where none): the address-space limit (ulimit -v, RLIMIT_AS), and the least of the physical memory and the memory limit of the process's control group and of every group above it (v1 memory.limit_in_bytes or v2 memory.max). Read at every call.)doc";

std::tuple<double, double> memory_limits() {
    const kv_runtime::MemorySources own;
    const double physical = kv_runtime::detail::physical_memory(own);
    const double cgroup = kv_runtime::detail::cgroup_limit(own);
    return {kv_runtime::detail::address_space_limit(own), cgroup < physical ? cgroup : physical};
}

}  // namespace

namespace kv_runtime {
void register_memory_limits(py::module_& m) {
    m.def("near_interface_memory_limits", &memory_limits, KV_MEMORY_LIMITS_DOC);
}
}  // namespace kv_runtime
