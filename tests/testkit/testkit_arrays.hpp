#pragma once
// Array types of the test extension and a scratch built by hand from NumPy arrays.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>

#include "columns/scratch.hpp"

namespace testkit {

namespace py = pybind11;
using cplx = std::complex<double>;
using darr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using iarr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using carr = py::array_t<cplx, py::array::c_style | py::array::forcecast>;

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
