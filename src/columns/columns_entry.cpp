// Binding of near_interface_six_columns: converts the arguments and runs the one call
// sequence of the entries (private copy, checks with the lock held, plan, result, run
// with the lock released).
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "binding/arrays.hpp"
#include "binding/registration.hpp"
#include "binding/six_rows_call.hpp"
#include "columns/columns_job.hpp"

namespace py = pybind11;

namespace {

using kv_binding::IntArray;
using kv_binding::RealArray;
using kv_binding::SixRows;
using kv_binding::view;

// offsets as int64, and whether the caller's values were integers: a float array-like
// such as [0, 1.7, 3] would otherwise be truncated by the cast.
struct Offsets {
    IntArray values;
    bool integral = true;
};

}  // namespace

namespace pybind11::detail {
// Converts like IntArray and renders the same annotation; non-integral floats (and NaN
// or infinite ones) leave `integral` false and a zero array of their shape, refused by
// the checks.
template <>
struct type_caster<Offsets> {
    PYBIND11_TYPE_CASTER(Offsets, handle_type_name<IntArray>::name);

    bool load(handle src, bool convert) {
        if (!convert && !IntArray::check_(src)) return false;
        value.integral = true;
        if (convert) {
            const array any = array::ensure(src);
            if (any && any.dtype().kind() == 'f') {
                const auto reals = RealArray::ensure(any);
                if (!reals) return false;
                for (py::ssize_t i = 0; i < reals.size(); ++i) {
                    const double v = reals.data()[i];
                    if (!(std::isfinite(v) && v == std::floor(v))) value.integral = false;
                }
                if (!value.integral) {
                    value.values = IntArray(std::vector<py::ssize_t>(reals.shape(), reals.shape() + reals.ndim()));
                    std::fill_n(value.values.mutable_data(), value.values.size(), std::int64_t{0});
                    return true;
                }
            }
        }
        value.values = IntArray::ensure(src);
        return static_cast<bool>(value.values);
    }
};
}  // namespace pybind11::detail

namespace {

constexpr const char* KV_SIX_COLUMNS_DOC =
    R"doc(six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. No rtol: the fixed rule's resolution is `p` and its extents the e^{-60} dead range.)doc";

SixRows six_columns(double k_p, std::complex<double> k_m, const RealArray& rho, const Offsets& offsets,
                    const RealArray& z, const RealArray& zp, double lam_mult, int p, double detour, int n_threads,
                    const RealArray& gx, const RealArray& gw) {
    const kv899::ColumnsArgs args{k_p,      k_m,      view(rho), view(offsets.values), view(z), view(zp), lam_mult, p,
                                  detour,   view(gx), view(gw),  offsets.integral};
    return kv_binding::six_rows_call<kv899::ColumnsJob<kv899::NoHook>>(args, n_threads,
                                                                       kv899::default_scratch_budget(),
                                                                       kv899::NoHook{});
}

}  // namespace

namespace kv899 {
void register_six_columns(pybind11::module_& m) {
    m.def("near_interface_six_columns", &six_columns, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), KV_SIX_COLUMNS_DOC);
}
}  // namespace kv899
