#pragma once
// An offsets argument: converted to int64 like IntArray, remembering whether the caller's
// values were integers, since a float array-like such as [0, 1.7, 3] would otherwise be
// truncated by the cast.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "binding/arrays.hpp"

namespace kv_binding {

/// offsets as int64, and whether the caller's values were integers.
struct Offsets {
    IntArray values;
    bool integral = true;
};

}  // namespace kv_binding

namespace pybind11::detail {
// Converts like IntArray and renders the same annotation; non-integral floats (and NaN or
// infinite ones) leave `integral` false and a zero array of their shape, refused by the
// checks.
template <>
struct type_caster<kv_binding::Offsets> {
    PYBIND11_TYPE_CASTER(kv_binding::Offsets, handle_type_name<kv_binding::IntArray>::name);

    bool load(handle src, bool convert) {
        if (!convert && !kv_binding::IntArray::check_(src)) return false;
        value.integral = true;
        if (convert) {
            const array any = array::ensure(src);
            if (any && any.dtype().kind() == 'f') {
                const auto reals = kv_binding::RealArray::ensure(any);
                if (!reals) return false;
                for (ssize_t i = 0; i < reals.size(); ++i) {
                    const double v = reals.data()[i];
                    if (!(std::isfinite(v) && v == std::floor(v))) value.integral = false;
                }
                if (!value.integral) {
                    value.values =
                        kv_binding::IntArray(std::vector<ssize_t>(reals.shape(), reals.shape() + reals.ndim()));
                    std::fill_n(value.values.mutable_data(), value.values.size(), std::int64_t{0});
                    return true;
                }
            }
        }
        value.values = kv_binding::IntArray::ensure(src);
        return static_cast<bool>(value.values);
    }
};
}  // namespace pybind11::detail

