#pragma once
// Argument checks that every entry makes (the batch checks and the columns checks): the contents of the caller's Gauss rule
// and the wavenumbers of the two media.
//
// Gauss rule (gx, gw) on [-1, 1]. The quadrature maps node i onto a segment as
// centre + half*gx[i], so a node outside [-1, 1] samples outside the segment (past a breakpoint, or before 0), and a
// NaN node poisons every estimate. Weights that do not sum to 2 scale every result by
// their sum / 2 (0 gives zero rows, 2*gw doubles them), and a rule that is not exact on
// constants never lets a segment's two estimates agree. Nor is a rule of the right sum
// enough: both paths assume the Gauss-Legendre rule's order, and another rule (equal
// weights on equally spaced nodes, a Lobatto rule, nodes and weights out of step) makes
// the adaptive path bisect to its depth on every segment and the columns path return rows
// that are wrong in the fourth digit. The ng-point Gauss-Legendre rule is the only one that
// integrates every polynomial of degree below 2*ng exactly, so that is what is tested, on
// the Legendre polynomials P_k (whose integrals are 2 for k = 0 and 0 otherwise) rather
// than on the monomials, whose moments cancel badly: P_k is at most 1 on [-1, 1] and its
// recurrence is stable there, so a true rule's moments come out within a few ulps times ng.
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
#include <vector>

namespace kv_contour {

/// Largest |sum of the weights - 2| of an accepted rule: Gauss-Legendre weights from
/// NumPy sum to 2 within a few ulps at any order.
inline constexpr double KV_RULE_WEIGHT_SUM_TOLERANCE = 1e-12;

/// Most points of an accepted rule. Each of the adaptive path's segments applies the rule
/// two or three times, so a rule of thousands of points makes every triple pass its work
/// limit; checking the rule takes 2*ng^2 steps (about 3 ms at this size).
inline constexpr std::int64_t KV_RULE_MAX_NODES = 1024;

/// Largest |sum_i gw[i]*P_k(gx[i]) - integral of P_k| of an accepted ng-point rule, in units
/// of ng * 2^-52 (measured: at most 1.8 for the rules of numpy's leggauss and scipy's
/// roots_legendre of 1 to 512 points, in any order of the nodes).
inline constexpr double KV_RULE_MOMENT_ULPS = 16.0;

/// Whether the nodes gx (within [-1, 1]) and weights gw integrate P_0 .. P_{2ng-1} exactly
/// to within the tolerance: P_k at every node by the three-term recurrence
/// (k+1) P_{k+1} = (2k+1) x P_k - k P_{k-1}, all nodes advancing together.
inline bool legendre_moments_exact(const double* gx, const double* gw, std::int64_t ng) {
    std::vector<double> prev(static_cast<std::size_t>(ng), 0.0);
    std::vector<double> cur(static_cast<std::size_t>(ng), 1.0);
    const double tolerance = KV_RULE_MOMENT_ULPS * static_cast<double>(ng) * 0x1p-52;
    for (std::int64_t k = 0; k < 2 * ng; ++k) {
        const double kd = static_cast<double>(k);
        const double a = (2.0 * kd + 1.0) / (kd + 1.0);
        const double b = kd / (kd + 1.0);
        double moment = 0.0;
        for (std::int64_t i = 0; i < ng; ++i) {
            const std::size_t j = static_cast<std::size_t>(i);
            moment += gw[i] * cur[j];
            const double next = a * gx[i] * cur[j] - b * prev[j];
            prev[j] = cur[j];
            cur[j] = next;
        }
        if (k == 0) moment -= 2.0;
        if (!(std::fabs(moment) <= tolerance)) return false;  // a NaN or infinite moment fails
    }
    return true;
}

/// Whether ng > 0 nodes gx and weights gw form the ng-point Gauss-Legendre rule on
/// [-1, 1]: every node finite and within [-1, 1], the weights (summed in index order)
/// within the tolerance of 2, at most KV_RULE_MAX_NODES points, and the Legendre moments
/// of degree below 2*ng exact.
inline bool gauss_rule_ok(const double* gx, const double* gw, std::int64_t ng) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < ng; ++i) {
        if (!(gx[i] >= -1.0 && gx[i] <= 1.0)) return false;  // a NaN node fails
        sum += gw[i];
    }
    if (!(std::fabs(sum - 2.0) <= KV_RULE_WEIGHT_SUM_TOLERANCE)) return false;  // a NaN or infinite sum fails
    return ng <= KV_RULE_MAX_NODES && legendre_moments_exact(gx, gw, ng);
}

/// Refuses a meaningless k_p or k_m (see above) with std::invalid_argument naming it.
inline void check_wavenumbers(double k_p, const std::complex<double>& k_m) {
    if (k_p < DBL_MIN) throw std::invalid_argument("k_p must be > 0 and not subnormal");
    if (k_m.real() < 0.0) throw std::invalid_argument("k_m must have Re k_m >= 0");
}

}  // namespace kv_contour
