#pragma once
// One column's fixed rule and per-node factors.
//
// The rule builder fills `lam` and `lam_w` (N nodes and weights), using `seeds`,
// `breaks`, `xs` and `ws` as working storage; column_factors then fills the vertical
// wavenumbers and the six weighted kernel factors, split into real and imaginary runs.
// The factor arrays are component-major: component c of node i sits at c*N + i.
#include <complex>
#include <cstddef>
#include <vector>

namespace kv899 {

/// Nodes built between two calls of the pause of a rule or factor build: a few
/// milliseconds of work, so a stop request is seen soon even in a rule of millions.
inline constexpr std::size_t KV_PAUSE_NODES = 4096;

/// Pause of a build that never stops it.
struct NoPause {
    void operator()() const noexcept {}
};

/// Resizes v to n elements (value-initialised), pausing every KV_PAUSE_NODES * 64 new
/// elements: zero-filling the factor arrays of a rule of millions of nodes touches hundreds
/// of megabytes of fresh pages.
template <class T, class Pause>
inline void resize_pausing(std::vector<T>& v, std::size_t n, const Pause& pause) {
    constexpr std::size_t step = KV_PAUSE_NODES * 64;
    v.reserve(n);
    while (v.size() + step < n) {
        v.resize(v.size() + step);
        pause();
    }
    v.resize(n);
}

/// Growable arrays of one column's rule and factors; a fresh record per column.
struct Scratch {
    std::vector<double> seeds;                 // working breakpoints of the stage being built
    std::vector<double> breaks;                // refined breakpoints of the head or real segment
    std::vector<double> xs;                    // real abscissae of the stage being built
    std::vector<double> ws;                    // matching real Gauss weights
    std::vector<std::complex<double>> lam;     // spectral nodes, all stages in rule order
    std::vector<std::complex<double>> lam_w;   // complex node weights
    std::vector<double> gp_re;                 // Re g_p at each node
    std::vector<double> gp_im;                 // Im g_p at each node
    std::vector<double> gm_re;                 // Re g_m at each node
    std::vector<double> gm_im;                 // Im g_m at each node
    std::vector<double> fac_re;                // Re of the six weighted factors, 6*N, component-major
    std::vector<double> fac_im;                // Im of the six weighted factors, 6*N, component-major
};

}  // namespace kv899
