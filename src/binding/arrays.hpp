#pragma once
// The array types in which the entry points receive and return their arrays, and the
// plain view (data, size, ndim) the numerical code reads them through.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>

#include "runtime/arg_array.hpp"

namespace kv_binding {

/// C-contiguous, converted on the way in, and aligned: NumPy would hand a misaligned
/// C-contiguous array (a view into a byte buffer at an odd offset) through uncopied, and
/// reading its elements is undefined.
inline constexpr int KV_ARRAY_FLAGS =
    pybind11::array::c_style | pybind11::array::forcecast | pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_;

using RealArray = pybind11::array_t<double, KV_ARRAY_FLAGS>;
using IntArray = pybind11::array_t<std::int64_t, KV_ARRAY_FLAGS>;
/// The (n, 6) complex result of every entry.
using SixRows = pybind11::array_t<std::complex<double>, pybind11::array::forcecast>;

/// The view of a converted argument array.
template <class T, int F>
kv_runtime::ArgArray<T> view(const pybind11::array_t<T, F>& a) {
    return {a.data(), static_cast<std::int64_t>(a.size()), static_cast<int>(a.ndim())};
}

}  // namespace kv_binding
