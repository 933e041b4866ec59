#pragma once
// Mathematical constants of the contour geometry, its sub-seeds and the Bessel
// function, each the double nearest its value.

namespace kv_contour {

/// pi.
inline constexpr double KV_PI = 3.141592653589793;
/// 2*pi: one period of J0(lambda*rho) is KV_TWO_PI/rho.
inline constexpr double KV_TWO_PI = 6.283185307179586;
/// sqrt(2): the ray decay length is KV_SQRT2/(rho + dz).
inline constexpr double KV_SQRT2 = 1.4142135623730951;

}  // namespace kv_contour
