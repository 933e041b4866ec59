#pragma once
// Refinement of a breakpoint list by the period of J0(lambda*rho).
//
// Between consecutive breakpoints x -> t the walk steps by min(2*pi/rho, t - x),
// further limited to x when x > 0, so no refined interval is longer than one
// period 2*pi/rho nor than the distance of its left end from 0. Every input
// breakpoint appears exactly in the output.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kv899 {

/// Longest refined interval: 2*pi/rho for rho > 0, +inf for rho = 0 or NaN.
inline double sub_seed_limit(double rho) {
    return rho > 0.0 ? 6.283185307179586 / rho : std::numeric_limits<double>::infinity();
}

/// Next refined breakpoint after x on the way to t.
inline double sub_seed_next(double x, double t, double lmax) {
    const double g = t - x;
    double step = lmax < g ? lmax : g;
    if (0.0 < x && x < step) step = x;
    return x + step;
}

/// True when the walk from x0 to t would stop moving: a full step lmax no longer
/// changes the largest double below t (and so any point the walk must pass).
inline bool sub_seed_stalls(double x0, double t, double lmax) {
    if (!(x0 < t)) return false;
    const double top = std::nextafter(t, -std::numeric_limits<double>::infinity());
    return top >= x0 && lmax < t - top && top + lmax == top;
}

/// Refines `in` into `out` (cleared first).
inline void sub_seed(const std::vector<double>& in, double rho, std::vector<double>& out) {
    out.clear();
    if (in.empty()) return;
    out.push_back(in[0]);
    const double lmax = sub_seed_limit(rho);
    for (std::size_t k = 1; k < in.size(); ++k) {
        const double t = in[k];
        for (;;) {
            const double x = out.back();
            const double y = sub_seed_next(x, t, lmax);
            if (y >= t) break;
            if (y == x || y != y) break;  // a stalled walk; callers reject such inputs first
            out.push_back(y);
        }
        out.push_back(t);
    }
}

/// Outcome of counting a refinement without building it.
enum class WalkStatus { ok, stalls, over_cap };

/// Counts the intervals sub_seed makes of in[0..n-1] and adds them to `intervals`.
/// Gives `stalls` when the walk would never end, and `over_cap` (with a lower bound
/// in `intervals`) once more than `cap` intervals have been counted.
inline WalkStatus sub_seed_count(const double* in, std::size_t n, double rho, std::uint64_t cap,
                                 std::uint64_t& intervals) {
    if (n < 2) return WalkStatus::ok;
    const double lmax = sub_seed_limit(rho);
    for (std::size_t k = 1; k < n; ++k) {
        if (sub_seed_stalls(in[k - 1], in[k], lmax)) return WalkStatus::stalls;
    }
    double x = in[0];
    for (std::size_t k = 1; k < n; ++k) {
        const double t = in[k];
        for (;;) {
            const double y = sub_seed_next(x, t, lmax);
            if (y >= t) break;
            if (y == x || y != y) return WalkStatus::stalls;
            x = y;
            if (++intervals > cap) return WalkStatus::over_cap;
        }
        x = t;
        if (++intervals > cap) return WalkStatus::over_cap;
    }
    return WalkStatus::ok;
}

}  // namespace kv899
