#pragma once
// The six spectral kernel factors of the interface at one spectral point, shared by the
// six-point core (numerator T = 2*X*lambda, X = exp(g_m*zp - g_p*z)) and by the column
// factors (numerator 2*lambda, X applied per member):
//   0: T/(g_p + g_m)        TE-type transmission kernel
//   1: U = T/D,  D = k_m^2*g_p + k_p^2*g_m   TM-type transmission kernel
//   2: Z = (g_p - g_m)*U
//   3: -g_p*Z
//   4: -g_p*g_m*U
//   5: g_m*Z
// This order is the component order of every six-vector and result row.
#include <complex>

namespace kv_contour {

/// Writes the six factors over numerator T into out[0..5]; k_p2, k_m2 are the squared wavenumbers.
inline void kernel_factors(const std::complex<double>& T, const std::complex<double>& gp,
                           const std::complex<double>& gm, const std::complex<double>& k_p2,
                           const std::complex<double>& k_m2, std::complex<double>* out) {
    out[0] = T / (gp + gm);
    const std::complex<double> U = T / (k_m2 * gp + k_p2 * gm);
    out[1] = U;
    const std::complex<double> Z = (gp - gm) * U;
    out[2] = Z;
    out[3] = (-gp) * Z;
    out[4] = (-(gp * gm)) * U;
    out[5] = gm * Z;
}

}  // namespace kv_contour
