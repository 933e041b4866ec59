#pragma once
// Geometry of the contour in the lambda-plane, one definition for both paths:
//
//   head  [0, a]  on the arch lambda(x) = x + j*delta*sin(pi*x/a), Jacobian 1 + j*(pi/a)*delta*cos(pi*x/a)
//   real  [a, L]  on the axis
//   rays  from L along e^(+-j*pi/4), decay length h = sqrt2/(rho + dz)
//
//   k_max = max(|k_m|, k_p),  a = 1.1*k_max,  L = lam_mult*k_max;
//   decay clamp (dz > 0 and D = 60/dz < L): a = max(min(D, a), 2.2*k_p), L = max(D, 1.5*a), dropped
//     for a triple with rays (rho != 0) whose clamped L would not pass Re k_m, since the lower ray
//     would then cross the branch cut that hangs down from k_m;
//   delta = detour/max(rho, 1e-12) kept within [1e-6*a, 0.35*a], and at most 5/max(rho, 1e-12):
//     J0(lambda*rho) grows like e^(delta*rho) on the arch, and the head's cancellation costs
//     about 0.43*delta*rho + 1 digits (measured: 1e-14 of a row at delta*rho = 5, 1e-10 at 10,
//     1e-7 at 15, 5e-3 at 30), so a rise of 5 keeps that to about two digits;
//   rho*L < 1e-300 is laid out, and integrated, as rho = 0: J0 is 1 to the last bit there long
//     before the Hankel halves on the rays underflow (|lambda*rho| below about 2e-305).
//
// dz is z - zp of a triple, or the smallest z - zp of a column. Head seeds: 0, a, k*a/7 and the
// multiples 1, 0.85, 1.15, 0.6, 1.4 of k_p and |Re k_m| that fall inside (0, a).
// Every comparison is ordered: a NaN operand makes it false, and each choice below says
// which value that leaves.
#include <cmath>
#include <complex>

#include "contour/constants.hpp"

namespace kv_contour {

/// e^(-lambda*dz) has fallen to e^-KV_DECAY at lambda = KV_DECAY/dz; the rays end at KV_DECAY*h.
inline constexpr double KV_DECAY = 60.0;
/// Head end over k_max: past both branch points with room for the arch to come down.
inline constexpr double KV_HEAD_END = 1.1;
/// Lowest clamped head end over k_p, and lowest clamped ray start over the head end.
inline constexpr double KV_CLAMP_HEAD = 2.2;
inline constexpr double KV_CLAMP_RAYS = 1.5;
/// Arch height limits over a, and the rho below which detour/rho is taken at this rho.
inline constexpr double KV_ARCH_MAX = 0.35;
inline constexpr double KV_ARCH_MIN = 1e-6;
inline constexpr double KV_RHO_FLOOR = 1e-12;
/// Largest rise delta*rho of the arch (above: J0's growth e^(delta*rho) on it eats the digits).
inline constexpr double KV_ARCH_RISE = 5.0;
/// rho*L below which a contour takes its rho -> 0 limit.
inline constexpr double KV_RHO_LIMIT = 1e-300;
/// e^(+-j*pi/4): the parts are the double values of cos(pi/4) and sin(pi/4), one ulp apart.
inline constexpr double KV_RAY_RE = 0.7071067811865476;
inline constexpr double KV_RAY_IM = 0.7071067811865475;
inline constexpr std::complex<double> KV_RAY_UP{KV_RAY_RE, KV_RAY_IM};
inline constexpr std::complex<double> KV_RAY_DOWN{KV_RAY_RE, -KV_RAY_IM};
/// Room of the head seed list: 8 fixed entries and at most 10 candidates.
inline constexpr int KV_HEAD_SEEDS_MAX = 18;
/// First ray panel over the decay length h (at most L).
inline constexpr double KV_RAY_STEP = 0.25;

/// How coarse a column rule's panels are beyond p and the Gauss rule, and how its factors form
/// g_p - g_m; the defaults give the columns entry's rule. A loose tolerance affords shorter
/// rays, a longer first ray panel and fewer head panels around the branch points.
struct RuleShape {
    double ray_decay = KV_DECAY;    // the rays end at the first breakpoint at or beyond ray_decay*h
    double ray_step = KV_RAY_STEP;  // first ray panel over h (at most L)
    bool branch_seeds = true;       // head breakpoints at 0.6 .. 1.4 times k_p and |Re k_m| (else at 1 times)
    bool sum_difference = false;    // g_p - g_m as (k_m^2 - k_p^2)/(g_p + g_m) where better (kernel_factors.hpp)
};

/// Extents of one contour.
struct ContourExtents {
    double kmax;   // max(|k_m|, k_p)
    double a;      // head end
    double L;      // ray start
    double delta;  // arch height of the head
    double h;      // decay length of the rays
    double rho;    // the rho the contour is laid for: the caller's, or 0 when rho*L < KV_RHO_LIMIT
};

/// The larger of |k_m| and k_p; a tie or a NaN modulus takes k_p.
inline double k_max(double k_p, const std::complex<double>& k_m) {
    const double km = std::hypot(k_m.real(), k_m.imag());
    return km > k_p ? km : k_p;
}

/// Arch height detour/max(rho, 1e-12) within [1e-6*a, 0.35*a], then at most KV_ARCH_RISE/max(rho,
/// 1e-12). A NaN rho counts as the floor (as rho = 0 does), a NaN quotient as too high.
inline double arch_height(double rho, double a, double detour) {
    const double den = rho > KV_RHO_FLOOR ? rho : KV_RHO_FLOOR;
    double t = detour / den;
    t = t < KV_ARCH_MAX * a ? t : KV_ARCH_MAX * a;
    t = t < KV_ARCH_MIN * a ? KV_ARCH_MIN * a : t;
    const double rise = KV_ARCH_RISE / den;
    return rise < t ? rise : t;
}

namespace detail_geometry {
inline ContourExtents extents_at(double rho, double k_p, const std::complex<double>& k_m, double dz,
                                 double lam_mult, double detour) {
    ContourExtents e{};
    e.kmax = k_max(k_p, k_m);
    e.a = KV_HEAD_END * e.kmax;
    e.L = lam_mult * e.kmax;
    if (dz > 0.0) {
        const double D = KV_DECAY / dz;
        if (D < e.L) {
            double a = D < e.a ? D : e.a;
            a = (KV_CLAMP_HEAD * k_p < a) ? a : KV_CLAMP_HEAD * k_p;
            const double L = (KV_CLAMP_RAYS * a < D) ? D : KV_CLAMP_RAYS * a;
            if (!(rho != 0.0 && L <= k_m.real())) {  // -0.0 counts as 0, NaN as nonzero
                e.a = a;
                e.L = L;
            }
        }
    }
    e.delta = arch_height(rho, e.a, detour);
    e.h = KV_SQRT2 / (rho + dz);
    e.rho = rho;
    return e;
}
}  // namespace detail_geometry

/// Extents of the contour of a triple (dz = z - zp) or of a column (dz = its smallest z - zp).
inline ContourExtents contour_extents(double rho, double k_p, const std::complex<double>& k_m, double dz,
                                      double lam_mult, double detour) {
    const ContourExtents e = detail_geometry::extents_at(rho, k_p, k_m, dz, lam_mult, detour);
    if (rho > 0.0 && rho * e.L < KV_RHO_LIMIT)
        return detail_geometry::extents_at(0.0, k_p, k_m, dz, lam_mult, detour);
    return e;
}

/// True when a contour's rho -> 0 limit does not exist: rho*L < KV_RHO_LIMIT with dz = 0, where
/// the pair's distance R = rho goes to 0 with it.
inline bool rho_below_limit_at_interface(double rho, double dz, const ContourExtents& e) {
    return rho > 0.0 && e.rho == 0.0 && !(dz > 0.0);
}

/// Head seeds in out[0..m-1] (room for KV_HEAD_SEEDS_MAX), sorted ascending without exact
/// repeats; returns m. Without `branch` the candidates are k_p and |Re k_m| alone (no multiples).
inline int head_seeds(double a, double k_p, const std::complex<double>& k_m, double* out, bool branch = true) {
    int n = 0;
    out[n++] = 0.0;
    out[n++] = a;
    for (int k = 1; k <= 6; ++k) out[n++] = (k * a) / 7.0;
    const double bases[2] = {k_p, std::fabs(k_m.real())};
    for (double b : bases) {
        const double cand[5] = {b, 0.85 * b, 1.15 * b, 0.6 * b, 1.4 * b};
        for (int i = 0; i < (branch ? 5 : 1); ++i) {
            const double v = cand[i];
            if (0.0 < v && v < a) out[n++] = v;
        }
    }
    // Insertion sort on <: stays inside the list whatever NaNs it holds.
    for (int i = 1; i < n; ++i) {
        const double v = out[i];
        int j = i;
        while (j > 0 && v < out[j - 1]) {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = v;
    }
    int m = 1;
    for (int i = 1; i < n; ++i) {
        if (!(out[i] == out[m - 1])) out[m++] = out[i];
    }
    return m;
}

/// (pi/a)*delta, the slope factor of the arch's Jacobian.
inline double arch_slope(double a, double delta) { return (KV_PI / a) * delta; }

/// A point of the head arch: lambda and the imaginary part of dlambda/dx (its real part is 1).
struct ArchPoint {
    std::complex<double> lambda;
    double jac_im;
};

/// The arch point over x in [0, a], with slope = arch_slope(a, delta).
inline ArchPoint arch_point(double x, double a, double delta, double slope) {
    const double t = (x * KV_PI) / a;
    const double s = std::sin(t);
    const double c = std::cos(t);
    return ArchPoint{std::complex<double>(x, delta * s), c * slope};
}

/// First ray panel: L if L < h*step, otherwise h*step (also for a NaN operand); h/4 by default.
inline double ray_first_step(double L, double h, double step = KV_RAY_STEP) { return L < h * step ? L : h * step; }

/// The ray walk with its first panel P from h_step and its end at decay*h_end: a rule shared by
/// several contours takes P from the shortest decay length and the end from the longest.
template <class Emit>
inline void ray_breakpoints_to(double L, double h_step, double h_end, Emit&& emit, double decay, double first) {
    double step = ray_first_step(L, h_step, first);
    double last = 0.0;
    emit(last);
    while (last < h_end * decay) {
        last = last + step;
        emit(last);
        step = step * 2.0;
    }
}

/// Walks the ray breakpoints 0, P, 3P, 7P, ... to the first one at or beyond decay*h (60*h by
/// default), calling emit on each. The caller makes sure the walk ends (P > 0, or decay*h not > 0).
template <class Emit>
inline void ray_breakpoints(double L, double h, Emit&& emit, double decay = KV_DECAY, double first = KV_RAY_STEP) {
    ray_breakpoints_to(L, h, h, emit, decay, first);
}

}  // namespace kv_contour
