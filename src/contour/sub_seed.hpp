#pragma once
// Refinement of a breakpoint list by the period of J0(lambda*rho): one walk that builds the
// column rule's intervals, counts them, and counts the head pieces of an adaptive triple.
//
// Between consecutive breakpoints x -> t the walk steps by min(2*pi/rho, t - x), further
// limited to x when x > 0, so no refined interval is longer than one period 2*pi/rho nor
// than the distance of its left end from 0. Every input breakpoint appears exactly.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "contour/contour_geometry.hpp"

namespace kv_contour {

/// Longest refined interval: 2*pi/rho for rho > 0, +inf for rho = 0 or NaN.
inline double sub_seed_limit(double rho) {
    return rho > 0.0 ? KV_TWO_PI / rho : std::numeric_limits<double>::infinity();
}

/// Next refined breakpoint after x on the way to t.
inline double sub_seed_next(double x, double t, double lmax) {
    const double g = t - x;
    double step = lmax < g ? lmax : g;
    if (0.0 < x && x < step) step = x;
    return x + step;
}

/// True when the walk from x0 to t would stop moving: a full step lmax no longer changes
/// the largest double below t (and so any point the walk must pass).
inline bool sub_seed_stalls(double x0, double t, double lmax) {
    if (!(x0 < t)) return false;
    const double top = std::nextafter(t, -std::numeric_limits<double>::infinity());
    return top >= x0 && lmax < t - top && top + lmax == top;
}

/// True when some gap of in[0..n-1] would stall the walk.
inline bool sub_seed_stalls(const double* in, std::size_t n, double rho) {
    const double lmax = sub_seed_limit(rho);
    for (std::size_t k = 1; k < n; ++k) {
        if (sub_seed_stalls(in[k - 1], in[k], lmax)) return true;
    }
    return false;
}

/// What the walk does after handing a point to its emitter.
enum class Walk {
    next,  // go on step by step
    skip,  // jump to the gap's end breakpoint (the emitter has accounted for the steps between)
    stop   // end the walk
};

/// How a walk ended.
enum class WalkStatus { ok, stalls, stopped };

/// Walks the refinement of in[0..n-1]: emit(y, t) for in[0] and then for every refined
/// breakpoint y in order, t being the breakpoint the walk heads for from y (y itself at
/// the end). Gives `stalls` when a step no longer moves (callers refuse such lists first).
template <class Emit>
inline WalkStatus sub_seed(const double* in, std::size_t n, double rho, Emit&& emit) {
    if (n == 0) return WalkStatus::ok;
    const double lmax = sub_seed_limit(rho);
    double x = in[0];
    Walk w = emit(x, n > 1 ? in[1] : x);
    for (std::size_t k = 1; k < n && w != Walk::stop; ++k) {
        const double t = in[k];
        while (w == Walk::next) {
            const double y = sub_seed_next(x, t, lmax);
            if (y >= t) break;
            if (y == x || y != y) return WalkStatus::stalls;
            x = y;
            w = emit(y, t);
        }
        if (w == Walk::stop) break;
        x = t;
        w = emit(t, k + 1 < n ? in[k + 1] : t);
    }
    return w == Walk::stop ? WalkStatus::stopped : WalkStatus::ok;
}

/// Emitter that counts the intervals of a walk and stops once more than `cap` are certain.
struct IntervalCount {
    std::uint64_t cap;
    std::uint64_t intervals = 0;
    bool started = false;

    Walk operator()(double, double) {
        if (!started) {
            started = true;
            return Walk::next;
        }
        return ++intervals > cap ? Walk::stop : Walk::next;
    }
};

/// Emitter that estimates the intervals of a walk quickly: step by step until the steps
/// settle at 2*pi/rho, then the rest of each gap at that step.
struct IntervalEstimate {
    double lmax;
    double intervals = 0.0;
    bool started = false;

    Walk operator()(double y, double t) {
        if (started) intervals += 1.0;
        started = true;
        if (lmax < t - y && !(0.0 < y && y < lmax)) {
            intervals += std::ceil((t - y) / lmax) - 1.0;  // the last one is counted on arrival at t
            return Walk::skip;
        }
        return Walk::next;
    }
};

}  // namespace kv_contour
