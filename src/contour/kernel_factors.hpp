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
//
// g_p - g_m is either the plain difference or, without its cancellation, the difference of
// squares over the sum (kernel_factors_sum_difference): since g^2 = lambda^2 - k^2 on either sheet,
// g_p - g_m = (k_m^2 - k_p^2)/(g_p + g_m). Where g_p and g_m are close (a low frequency, where
// |k_m^2 - k_p^2| R^2 is small; a near-matched ground) the plain difference keeps only about
// 1e-16/(|k_m^2 - k_p^2| R^2) of itself, the quotient a few units of 1e-16.
#include <complex>

namespace kv_contour {

/// Factors 1..5 from U and Z = (g_p - g_m)*U.
inline void kernel_factors_tail(const std::complex<double>& U, const std::complex<double>& Z,
                                const std::complex<double>& gp, const std::complex<double>& gm,
                                std::complex<double>* out) {
    out[1] = U;
    out[2] = Z;
    out[3] = (-gp) * Z;
    out[4] = (-(gp * gm)) * U;
    out[5] = gm * Z;
}

/// Writes the six factors over numerator T into out[0..5], with the plain difference g_p - g_m;
/// k_p2, k_m2 are the squared wavenumbers.
inline void kernel_factors(const std::complex<double>& T, const std::complex<double>& gp,
                           const std::complex<double>& gm, const std::complex<double>& k_p2,
                           const std::complex<double>& k_m2, std::complex<double>* out) {
    out[0] = T / (gp + gm);
    const std::complex<double> U = T / (k_m2 * gp + k_p2 * gm);
    kernel_factors_tail(U, (gp - gm) * U, gp, gm, out);
}

/// k_m^2 - k_p^2 as (k_m - k_p)(k_m + k_p): no cancellation for k_m close to k_p.
inline std::complex<double> squares_difference(const std::complex<double>& k_p, const std::complex<double>& k_m) {
    return (k_m - k_p) * (k_m + k_p);
}

/// The six factors with g_p - g_m as dk2/(g_p + g_m) (dk2 = squares_difference(k_p, k_m)) where
/// |g_p + g_m| > |g_p - g_m|, else the plain difference (near lambda = k_p = k_m, where the sum
/// is the one that cancels): either way within a few units of 1e-16 of itself, chosen by the
/// node alone. One reciprocal of g_p + g_m serves factor 0 and the quotient, so this costs
/// no more divisions than the plain form.
inline void kernel_factors_sum_difference(const std::complex<double>& T, const std::complex<double>& gp,
                                          const std::complex<double>& gm, const std::complex<double>& dk2,
                                          const std::complex<double>& k_p2, const std::complex<double>& k_m2,
                                          std::complex<double>* out) {
    const std::complex<double> sum = gp + gm;
    const std::complex<double> plain = gp - gm;
    const std::complex<double> inv = 1.0 / sum;
    out[0] = T * inv;
    const std::complex<double> U = T / (k_m2 * gp + k_p2 * gm);
    const std::complex<double> diff = std::norm(sum) > std::norm(plain) ? dk2 * inv : plain;
    kernel_factors_tail(U, diff * U, gp, gm, out);
}

}  // namespace kv_contour
