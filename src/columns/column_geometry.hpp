#pragma once
// Geometry of a column's contour: extents, detour height, head seeds and ray
// breakpoints. Shared by the rule builder and by the node count, so that the
// count always equals the number of nodes the rule appends.
//
//   kmax = max(|k_m|, k_p),  a = 1.1 kmax,  L = lam_mult kmax,
//   dead-range clamp (dz_min > 0, D = 60/dz_min < L): a = max(min(D, a), 2.2 k_p),
//     L = max(D, 1.5 a); it is dropped for a column with rays (rho != 0) when the
//     clamped L would not exceed Re k_m, since the lower ray would then cross the
//     branch cut that hangs down from k_m;
//   delta = clamp(detour / max(rho, 1e-12), 1e-6 a, 0.35 a),
//   h = sqrt(2)/(rho + dz_min); ray breakpoints 0, P, 3P, 7P, ... up to the first
//     one at or beyond 60 h, with P = min(L, h/4).
#include <cmath>
#include <complex>
#include <cstddef>

namespace kv899 {

/// Largest number of head seeds: 8 fixed entries and 10 candidates.
inline constexpr int KV_HEAD_SEEDS_MAX = 18;

/// Extents of one column's contour.
struct ColumnExtents {
    double kmax;   // max(|k_m|, k_p)
    double a;      // end of the head
    double L;      // end of the real segment, start of the rays
    double delta;  // detour height of the head
    double h;      // decay length of the rays
};

/// Extents, with the dead-range clamp kept only where it leaves the rays beyond Re k_m.
inline ColumnExtents column_extents(double rho, double k_p, const std::complex<double>& k_m, double dz_min,
                                    double lam_mult, double detour) {
    ColumnExtents e{};
    const double abs_km = std::hypot(k_m.real(), k_m.imag());
    e.kmax = abs_km > k_p ? abs_km : k_p;
    e.a = e.kmax * 1.1;
    e.L = e.kmax * lam_mult;
    if (dz_min > 0.0) {
        const double d = 60.0 / dz_min;
        if (d < e.L) {
            double a = d < e.a ? d : e.a;
            a = 2.2 * k_p < a ? a : 2.2 * k_p;
            const double L = 1.5 * a < d ? d : 1.5 * a;
            // With rays, a start at or before Re k_m puts the lower ray across the
            // branch cut of g_m: keep the unclamped extents for such a column.
            if (rho == 0.0 || L > k_m.real()) {
                e.a = a;
                e.L = L;
            }
        }
    }
    const double den = rho > 1e-12 ? rho : 1e-12;  // 1e-12 also for a NaN rho
    double u = detour / den;
    u = u < 0.35 * e.a ? u : 0.35 * e.a;
    e.delta = u < 1e-6 * e.a ? 1e-6 * e.a : u;
    e.h = 1.4142135623730951 / (rho + dz_min);
    return e;
}

/// Head seeds sorted ascending without exact duplicates; returns their count (<= 18).
inline int head_seeds(double a, double k_p, const std::complex<double>& k_m, double* out) {
    int n = 0;
    out[n++] = 0.0;
    out[n++] = a;
    for (int k = 1; k <= 6; ++k) out[n++] = (a * k) / 7.0;
    const double bases[2] = {k_p, std::fabs(k_m.real())};
    for (double b : bases) {
        const double cand[5] = {b, 0.85 * b, 1.15 * b, 0.6 * b, 1.4 * b};
        for (double v : cand) {
            if (0.0 < v && v < a) out[n++] = v;
        }
    }
    // Insertion sort on <: stays in bounds whatever the entries hold.
    for (int i = 1; i < n; ++i) {
        const double v = out[i];
        int j = i;
        while (j > 0 && v < out[j - 1]) {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = v;
    }
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (m == 0 || !(out[i] == out[m - 1])) out[m++] = out[i];
    }
    return m;
}

/// First step of the ray breakpoints: L if L < h/4, otherwise h/4.
inline double ray_first_step(double L, double h) {
    return L < h * 0.25 ? L : h * 0.25;
}

/// Walks the ray breakpoints 0, P, 3P, ... to the first one at or beyond 60 h,
/// calling emit on each. The caller makes sure the walk ends (P > 0 or 60 h not > 0).
template <class Emit>
inline void ray_breakpoints(double L, double h, Emit&& emit) {
    double step = ray_first_step(L, h);
    double last = 0.0;
    emit(last);
    while (last < h * 60.0) {
        last = last + step;
        emit(last);
        step = step * 2.0;
    }
}

}  // namespace kv899
