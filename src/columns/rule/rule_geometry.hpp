#pragma once
// Where a fixed rule's nodes lie, apart from p, the Gauss rule and the RuleShape: the head's
// end and arch, the rays' start, first panel and end, and the rho whose J0 period refines the
// head and real segment. A column's rule takes its own contour (contour_extents); a rule
// shared by a band of columns takes one whose refinement and rays are as fine as each one's:
//
//   rho (J0 period, ray count)  the band's largest contour rho: no panel longer than any
//                               column's period; one ray only when every column is at rho -> 0
//   a, L, delta                 those of that rho with the band's least z - zp (the closest
//                               member sets the extents, as in a column). The arch is the
//                               lowest of the band's: no column's J0 grows on it more than on
//                               its own arch (e^(delta*rho), the head's cancellation), and where
//                               the J0 period sets the panels it stands as far from the branch
//                               points, in panel lengths, as each column's own
//   first ray panel             from the shortest decay length sqrt2/(rho + dz_min) of the band
//   ray end                     at ray_decay times the longest one
//
// For a band of one column every value is that column's own, to the bit.
#include <complex>
#include <cstdint>

#include "contour/contour_geometry.hpp"

namespace kv899 {

/// The geometry of a fixed rule (see the file comment).
struct RuleGeometry {
    double a;       // head end
    double L;       // ray start
    double delta;   // arch height
    double h_step;  // decay length that sets the first ray panel
    double h_end;   // decay length that sets the rays' end
    double rho;     // rho of the J0-period refinement; 0 lays out one ray (the rho -> 0 limit)
};

/// The geometry of one column's rule (dz_min its least z - zp).
inline RuleGeometry column_geometry(double rho, double k_p, const std::complex<double>& k_m, double dz_min,
                                    double lam_mult, double detour) {
    const kv_contour::ContourExtents e = kv_contour::contour_extents(rho, k_p, k_m, dz_min, lam_mult, detour);
    return RuleGeometry{e.a, e.L, e.delta, e.h, e.h, e.rho};
}

/// The geometry of the rule shared by the non-empty columns of c0 .. c1-1 (column c owns
/// offsets[c] .. offsets[c+1], at rho[c], least z - zp dz_min[c]); `any` false when all are empty.
struct BandGeometry {
    RuleGeometry g;
    bool any;
};

inline BandGeometry band_geometry(const double* rho, const double* dz_min, const std::int64_t* offsets,
                                  std::int64_t c0, std::int64_t c1, double k_p, const std::complex<double>& k_m,
                                  double lam_mult, double detour) {
    using namespace kv_contour;
    bool any = false;
    double rho_hi = 0.0, dz_lo = 0.0, h_step = 0.0, h_end = 0.0;
    for (std::int64_t c = c0; c < c1; ++c) {
        if (offsets[c] >= offsets[c + 1]) continue;
        const ContourExtents e = contour_extents(rho[c], k_p, k_m, dz_min[c], lam_mult, detour);
        if (!any) {
            rho_hi = e.rho;
            dz_lo = dz_min[c];
            h_step = h_end = e.h;
            any = true;
            continue;
        }
        rho_hi = e.rho > rho_hi ? e.rho : rho_hi;
        dz_lo = dz_min[c] < dz_lo ? dz_min[c] : dz_lo;
        h_step = e.h < h_step ? e.h : h_step;
        h_end = e.h > h_end ? e.h : h_end;
    }
    if (!any) return BandGeometry{RuleGeometry{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, false};
    const ContourExtents e = contour_extents(rho_hi, k_p, k_m, dz_lo, lam_mult, detour);
    return BandGeometry{RuleGeometry{e.a, e.L, e.delta, h_step, h_end, e.rho}, true};
}

/// The rho a column's weights take on a rule of geometry g: its own contour's, or 0 (J0 = 1)
/// where the rule is laid out for rho -> 0.
inline double column_weight_rho(double rho, double k_p, const std::complex<double>& k_m, double dz_min,
                                double lam_mult, double detour, const RuleGeometry& g) {
    if (g.rho == 0.0) return 0.0;
    return kv_contour::contour_extents(rho, k_p, k_m, dz_min, lam_mult, detour).rho;
}

}  // namespace kv899
