#pragma once
// Array types of the test extension and a scratch built by hand from NumPy arrays.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>

#include "columns/paths/columns_call.hpp"
#include "columns/rule/scratch.hpp"
#include "runtime/arg_array.hpp"

namespace testkit {

namespace py = pybind11;
using cplx = std::complex<double>;
using darr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using iarr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using carr = py::array_t<cplx, py::array::c_style | py::array::forcecast>;

/// View of a test kit array as an entry point's argument.
template <class T, int F>
inline kv_runtime::ArgArray<T> view(const py::array_t<T, F>& a) {
    return {a.data(), static_cast<std::int64_t>(a.size()), static_cast<int>(a.ndim())};
}

/// Arguments of a columns call.
inline kv899::ColumnsArgs columns_args(double k_p, cplx k_m, const darr& rho, const iarr& offsets, const darr& z,
                                       const darr& zp, double lam_mult, int p, double detour, const darr& gx,
                                       const darr& gw) {
    return kv899::ColumnsArgs{k_p, k_m, view(rho), view(offsets), view(z), view(zp), lam_mult, p, detour,
                              view(gx), view(gw)};
}

/// Scratch holding only what the member loop reads: g_p, g_m of length N, factors of shape (6, N).
inline kv899::Scratch member_scratch(const carr& gp, const carr& gm, const carr& fac) {
    const std::size_t n = static_cast<std::size_t>(gp.shape(0));
    if (gm.shape(0) != gp.shape(0) || fac.ndim() != 2 || fac.shape(0) != 6 ||
        static_cast<std::size_t>(fac.shape(1)) != n)
        throw std::invalid_argument("need gp, gm of length N and fac of shape (6, N)");
    kv899::Scratch s;
    for (std::size_t i = 0; i < n; ++i) {
        s.gp_re.push_back(gp.data()[i].real());
        s.gp_im.push_back(gp.data()[i].imag());
        s.gm_re.push_back(gm.data()[i].real());
        s.gm_im.push_back(gm.data()[i].imag());
    }
    for (std::size_t i = 0; i < 6 * n; ++i) {
        s.fac_re.push_back(fac.data()[i].real());
        s.fac_im.push_back(fac.data()[i].imag());
    }
    return s;
}

}  // namespace testkit
