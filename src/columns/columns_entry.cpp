// Binding of near_interface_six_columns: argument checks with the lock held, the
// result allocated, then the column work with the lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <stdexcept>

#include "columns/columns_schedule.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace {

// Aligned as well: NumPy would hand a misaligned C-contiguous array (a view into a byte
// buffer at an odd offset) through uncopied, and reading its elements is undefined.
constexpr int KV_ARRAY_FLAGS = py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using real_array = py::array_t<double, KV_ARRAY_FLAGS>;
using int_array = py::array_t<std::int64_t, KV_ARRAY_FLAGS>;
using result_array = py::array_t<std::complex<double>, py::array::forcecast>;

constexpr const char* KV_SIX_COLUMNS_DOC =
    R"doc(six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. No rtol: the fixed rule's resolution is `p` and its extents the e^{-60} dead range.)doc";

result_array six_columns(double k_p, std::complex<double> k_m, const real_array& rho, const int_array& offsets,
                         const real_array& z, const real_array& zp, double lam_mult, int p, double detour,
                         int n_threads, const real_array& gx, const real_array& gw) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    const std::int64_t n_cols = rho.shape(0);
    const std::int64_t n = z.shape(0);
    if (offsets.shape(0) != n_cols + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (zp.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    const auto off = offsets.unchecked<1>();
    if (off(0) != 0 || off(n_cols) != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (std::int64_t i = 0; i < n_cols; ++i) {
        if (off(i + 1) < off(i)) throw std::invalid_argument("offsets must be non-decreasing");
    }
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) == 0)
        throw std::invalid_argument("bad Gauss rule");
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");

    const kv899::ColumnsCall call{k_p,           k_m,     rho.data(), n_cols,   offsets.data(),
                                  z.data(),      zp.data(), n,        lam_mult, p,
                                  detour,        gx.data(), gw.data(), static_cast<int>(gx.shape(0))};
    kv899::check_members(call);
    kv899::check_rules_end(call);
    kv899::ColumnsPlan plan;
    try {
        plan = kv899::plan_columns(call, kv899::column_threads(n_threads), kv899::default_scratch_budget());
    } catch (const kv899::ColumnBudgetError& e) {
        py::set_error(PyExc_MemoryError, e.what());
        throw py::error_already_set();
    }

    result_array result({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    std::complex<double>* const out = result.mutable_unchecked<2>().mutable_data(0, 0);
    {
        py::gil_scoped_release release;
        kv899::run_columns(call, plan, out, kv899::NoHook{});
    }
    return result;
}

}  // namespace

namespace kv899 {
void register_six_columns(pybind11::module_& m) {
    m.def("near_interface_six_columns", &six_columns, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), KV_SIX_COLUMNS_DOC);
}
}  // namespace kv899
