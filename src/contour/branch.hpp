#pragma once
// Branch convention of the vertical wavenumbers.
//
//   g(lambda; k) = sqrt(-j*(lambda - k)) * sqrt(j*(lambda + k)),   g^2 = lambda^2 - k^2,
//
// with principal roots. The cuts run vertically: down from +k and up from -k. For
// real lambda and Im k <= 0, Re g >= 0. The constant -j is written (-0.0, -1.0):
// its negative zero real part makes a point lying exactly on the cut below k take
// the limit from the side Re lambda < Re k.
#include <complex>

namespace kv_branch {

/// The imaginary unit j = (0.0, 1.0) used as left operand of the branch products.
inline constexpr std::complex<double> KV_BRANCH_J{0.0, 1.0};

/// Vertical wavenumber g of a medium with wavenumber k at the spectral point lambda.
inline std::complex<double> vertical_wavenumber(const std::complex<double>& lambda,
                                                const std::complex<double>& k) {
    const std::complex<double> minus_j{-0.0, -1.0};
    return std::sqrt(minus_j * (lambda - k)) * std::sqrt(KV_BRANCH_J * (lambda + k));
}

}  // namespace kv_branch
