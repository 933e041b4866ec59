#pragma once
// Argument checks that both entry points make: the contents of the caller's Gauss rule
// and the wavenumbers of the two media.
//
// Gauss rule (gx, gw) on [-1, 1]. The quadrature maps node i onto a segment as
// centre + half*gx[i], so a node outside [-1, 1] samples outside the segment (past a breakpoint, or before 0), and a
// NaN node poisons every estimate. Weights that do not sum to 2 scale every result by
// their sum / 2 (0 gives zero rows, 2*gw doubles them), and a rule that is not exact on
// constants never lets a segment's two estimates agree.
//
// Wavenumbers. The upper medium is lossless air or a dielectric: k_p is real and > 0, and
// everything scales with it (lengths in 1/k_p), so 0, a negative k_p (the two media's
// roots then disagree in sign, and the rows come back finite and wrong) and a subnormal
// one (the columns path's rows turn NaN) are refused. The lower medium's
// k_m = k_p * sqrt(eps_r (1 - j tan delta)) takes the principal root, so Re k_m >= 0; a
// negative real part is the other root, whose vertical wavenumber the contour does not
// follow. Im k_m > 0 (a medium with gain, or the e^(-iwt) convention) and k_m = 0 stay
// accepted as documented. NaN wavenumbers pass these tests.
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>

namespace kv_contour {

/// Largest |sum of the weights - 2| of an accepted rule: Gauss-Legendre weights from
/// NumPy sum to 2 within a few ulps at any order.
inline constexpr double KV_RULE_WEIGHT_SUM_TOLERANCE = 1e-12;

/// Whether ng > 0 nodes gx and weights gw form a rule on [-1, 1]: every node finite and
/// within [-1, 1], the weights (summed in index order) within the tolerance of 2.
inline bool gauss_rule_ok(const double* gx, const double* gw, std::int64_t ng) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < ng; ++i) {
        if (!(gx[i] >= -1.0 && gx[i] <= 1.0)) return false;  // a NaN node fails
        sum += gw[i];
    }
    return std::fabs(sum - 2.0) <= KV_RULE_WEIGHT_SUM_TOLERANCE;  // a NaN or infinite sum fails
}

/// Refuses a meaningless k_p or k_m (see above) with std::invalid_argument naming it.
inline void check_wavenumbers(double k_p, const std::complex<double>& k_m) {
    if (k_p < DBL_MIN) throw std::invalid_argument("k_p must be > 0 and not subnormal");
    if (k_m.real() < 0.0) throw std::invalid_argument("k_m must have Re k_m >= 0");
}

}  // namespace kv_contour
