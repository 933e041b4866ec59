#pragma once
// Argument checks of the six-point batch, in the order the first failing one is
// reported: dimensions (rho, z, zp), lengths, Gauss rule, the triples in index order
// (z and zp, then R), then the settings under which the rays would start at a
// non-positive or undefined point and come back with a wrong row instead of an error.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "contour/contour_geometry.hpp"
#include "six_point/batch_call.hpp"

namespace kv680 {

/// Throws std::invalid_argument with the first failing check's message.
inline void check_batch_args(const BatchArgs& a) {
    for (const kv_runtime::ArgArray<double>* v : {&a.rho, &a.z, &a.zp}) {
        if (v->ndim != 1)
            throw std::invalid_argument("array has incorrect number of dimensions: " + std::to_string(v->ndim) +
                                        "; expected 1");
    }
    const std::int64_t n = a.rho.size;
    if (a.z.size != n || a.zp.size != n) throw std::invalid_argument("rho, z and zp must have the same length");
    if (a.gx.ndim != 1 || a.gw.ndim != 1 || a.gx.size != a.gw.size || a.gx.size < 1)
        throw std::invalid_argument("bad Gauss rule");
    for (std::int64_t i = 0; i < n; ++i) {
        const double rho = a.rho.data[i];
        const double z = a.z.data[i];
        const double zp = a.zp.data[i];
        // Written so that a NaN height fails.
        if (!(z >= 0.0) || !(zp <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
        if (rho < 0.0 || (z - zp) + rho <= 0.0) throw std::invalid_argument("need R > 0");
    }
    if (!(a.lam_mult > 0.0) || !std::isfinite(a.lam_mult))
        throw std::invalid_argument("lam_mult must be finite and > 0");
    if (kv_contour::k_max(a.k_p, a.k_m) <= 0.0) throw std::invalid_argument("need max(|k_m|, k_p) > 0");
}

}  // namespace kv680
