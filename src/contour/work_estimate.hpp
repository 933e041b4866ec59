#pragma once
// A-priori work of one adaptive triple, counted by the same walk that builds a column's
// rule: the head seeds and the real segment [a, L] cut into pieces no longer than one turn
// 2*pi/(rho + d) of the integrand's phase. J0(lambda*rho) turns at the rate rho; below the
// branch points e^(g_m*zp - g_p*z) turns at up to d = z - zp, or d = z where the lower
// medium's factor is zero all along the head: Re g_m grows from -Im k_m at lambda = 0, so
// e^(Im(k_m)*|zp|) < e^-1490 (twice the exponent where doubles underflow) leaves nothing
// there to resolve. Every piece costs at least one application of the Gauss rule on each of
// its halves, and the adaptive path's time per triple grows in proportion (measured: about
// 40 us per piece at rtol 1e-10, 8 points).
//
// The phases g_p*z and g_m*zp reach about k_p*z + |k_m|*|zp| (the second only where the
// lower factor lives) and carry a rounding error of 2^-52 times that, which the integrand
// carries as relative noise. Once that noise passes about 4*rtol no piece meets its
// tolerance (measured at rtol 1e-10 and 1e-12: finished at 4.4*rtol, ran for minutes at
// 6.7*rtol). The adaptive segment's floor rule then ends the bisection at the noise as long
// as the noise stays well below KV_NOISE_RATIO; above that every piece is bisected to the
// full depth, and the estimate counts 2^depth applications per piece.
#include <cmath>
#include <complex>
#include <limits>

#include "contour/adaptive_segment.hpp"
#include "contour/contour_geometry.hpp"
#include "contour/sub_seed.hpp"

namespace kv_contour {

/// Largest work estimate of a triple that the adaptive path takes on (a few seconds).
inline constexpr double KV_WORK_CAP = 5e4;
/// Phase noise over rtol above which the estimate takes every piece to the full depth (half
/// the smallest ratio measured to hang, for margin).
inline constexpr double KV_NOISE_OVER_RTOL = 2.0;

/// Margin below KV_NOISE_RATIO within which the floor rule is sure to end a noisy piece.
inline constexpr double KV_NOISE_OVER_FLOOR = 4.0;

/// Attenuation exponent of the lower medium's factor beyond which it is zero along the head.
inline constexpr double KV_LOWER_DEAD = 1490.0;

/// Estimated pieces of head and tail work of the triple (z, zp) with extents e at the given
/// rtol and depth: the walk's quick estimate, times 2^depth when the phase noise passes rtol
/// and is too large for the floor rule; +inf when the walk would never end.
inline double adaptive_work(const ContourExtents& e, double k_p, const std::complex<double>& k_m, double z,
                            double zp, double rtol, int depth) {
    const bool lower_dead = -k_m.imag() * -zp > KV_LOWER_DEAD;
    const double d = lower_dead ? z : z - zp;
    const double phase = k_p * z + (lower_dead ? 0.0 : std::hypot(k_m.real(), k_m.imag()) * -zp);
    const double rate = e.rho + d;
    double seeds[KV_HEAD_SEEDS_MAX];
    const std::size_t n_seeds = static_cast<std::size_t>(head_seeds(e.a, k_p, k_m, seeds));
    const double real_seeds[2] = {e.a, e.L};
    IntervalEstimate head{sub_seed_limit(rate)};
    IntervalEstimate real{sub_seed_limit(rate)};
    if (sub_seed(seeds, n_seeds, rate, head) == WalkStatus::stalls ||
        sub_seed(real_seeds, 2, rate, real) == WalkStatus::stalls)
        return std::numeric_limits<double>::infinity();
    const double pieces = head.intervals + real.intervals;
    const double noise = 0x1p-52 * phase;
    if (depth > 0 && noise > KV_NOISE_OVER_RTOL * rtol && noise > KV_NOISE_RATIO / KV_NOISE_OVER_FLOOR)
        return std::ldexp(pieces, depth < 1100 ? depth : 1100);
    return pieces;
}

}  // namespace kv_contour
