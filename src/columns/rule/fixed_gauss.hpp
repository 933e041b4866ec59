#pragma once
// Composite Gauss rule over a breakpoint list: each interval [b0, b1] is cut into
// m = 2^p equal sub-panels, lo_j = j*c + b0 with c = (b1 - b0)/m (the last one ends
// exactly on b1), and each sub-panel carries the caller's rule: nodes
// half*gx[i] + mid (one rounding each) and weights half*gw[i]. A reversed interval
// keeps its direction, with negative weights.
#include <cmath>
#include <cstddef>
#include <vector>

namespace kv899 {

/// Abscissae and weights of the subdivided Gauss rule over `breaks` (xs, ws cleared first).
inline void fixed_gauss(const std::vector<double>& breaks, int p, const double* gx, const double* gw, int ng,
                        std::vector<double>& xs, std::vector<double>& ws) {
    xs.clear();
    ws.clear();
    if (breaks.size() < 2 || ng < 1) return;
    const long long m = 1LL << p;
    const double mm = static_cast<double>(m);
    const std::size_t total = (breaks.size() - 1) * static_cast<std::size_t>(m) * static_cast<std::size_t>(ng);
    xs.reserve(total);
    ws.reserve(total);
    for (std::size_t k = 1; k < breaks.size(); ++k) {
        const double b0 = breaks[k - 1];
        const double b1 = breaks[k];
        const double c = (b1 - b0) / mm;
        for (long long j = 0; j < m; ++j) {
            const double lo = std::fma(static_cast<double>(j), c, b0);
            const double hi = j + 1 == m ? b1 : std::fma(static_cast<double>(j + 1), c, b0);
            const double mid = (lo + hi) * 0.5;
            const double half = (hi - lo) * 0.5;
            for (int i = 0; i < ng; ++i) {
                xs.push_back(std::fma(half, gx[i], mid));
                ws.push_back(half * gw[i]);
            }
        }
    }
}

}  // namespace kv899
