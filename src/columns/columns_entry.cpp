// Binding of near_interface_six_columns: converts the arguments and hands them to the
// call sequence (private copy, checks with the lock held, plan, result, run with the
// lock released).
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "module/columns_call.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace {

// Aligned as well: NumPy would hand a misaligned C-contiguous array (a view into a byte
// buffer at an odd offset) through uncopied, and reading its elements is undefined.
constexpr int KV_ARRAY_FLAGS = py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using real_array = py::array_t<double, KV_ARRAY_FLAGS>;
using int_array = py::array_t<std::int64_t, KV_ARRAY_FLAGS>;
using result_array = py::array_t<std::complex<double>, py::array::forcecast>;

// offsets as int64, and whether the caller's values were integers: a float array-like
// such as [0, 1.7, 3] would otherwise be truncated by the cast.
struct Offsets {
    int_array values;
    bool integral = true;
};

}  // namespace

namespace pybind11::detail {
// Converts like int_array and renders the same annotation; non-integral floats (and NaN
// or infinite ones) leave `integral` false and a zero array of their shape, refused by
// the checks.
template <>
struct type_caster<Offsets> {
    PYBIND11_TYPE_CASTER(Offsets, handle_type_name<int_array>::name);

    bool load(handle src, bool convert) {
        if (!convert && !int_array::check_(src)) return false;
        value.integral = true;
        if (convert) {
            const array any = array::ensure(src);
            if (any && any.dtype().kind() == 'f') {
                const auto reals = array_t<double, KV_ARRAY_FLAGS>::ensure(any);
                if (!reals) return false;
                for (py::ssize_t i = 0; i < reals.size(); ++i) {
                    const double v = reals.data()[i];
                    if (!(std::isfinite(v) && v == std::floor(v))) value.integral = false;
                }
                if (!value.integral) {
                    value.values = int_array(std::vector<py::ssize_t>(reals.shape(), reals.shape() + reals.ndim()));
                    std::fill_n(value.values.mutable_data(), value.values.size(), std::int64_t{0});
                    return true;
                }
            }
        }
        value.values = int_array::ensure(src);
        return static_cast<bool>(value.values);
    }
};
}  // namespace pybind11::detail

namespace {

constexpr const char* KV_SIX_COLUMNS_DOC =
    R"doc(six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. No rtol: the fixed rule's resolution is `p` and its extents the e^{-60} dead range.)doc";

template <class T, int F>
kv_runtime::ArgArray<T> view(const py::array_t<T, F>& a) {
    return {a.data(), static_cast<std::int64_t>(a.size()), static_cast<int>(a.ndim())};
}

result_array six_columns(double k_p, std::complex<double> k_m, const real_array& rho, const Offsets& offsets,
                         const real_array& z, const real_array& zp, double lam_mult, int p, double detour,
                         int n_threads, const real_array& gx, const real_array& gw) {
    const kv899::ColumnsArgs args{k_p,      k_m,      view(rho), view(offsets.values), view(z), view(zp), lam_mult, p,
                                  detour,   view(gx), view(gw),  offsets.integral};
    return kv_module::six_columns_call(args, n_threads, kv899::default_scratch_budget(), kv899::NoHook{});
}

}  // namespace

namespace kv899 {
void register_six_columns(pybind11::module_& m) {
    m.def("near_interface_six_columns", &six_columns, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), KV_SIX_COLUMNS_DOC);
}
}  // namespace kv899
