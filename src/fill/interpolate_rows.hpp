#pragma once
// Rows interpolated in rho, member by member, from one band's node values.
//
// A band holds the values f of its keys (the (z, zp) pairs it interpolates) at D + 1
// Chebyshev-Lobatto nodes x_j. A member at position x (rho, or ln rho) of column c takes
// the barycentric weights c_j = w_j / (x - x_j), normalised to sum 1 (a member at a node
// takes that node's value), shared by the members of one column; its f is
// sum_j c_j f_j, summed node by node in order. Its estimate is the key's miss at the check
// points plus the nodes' error carried by its Lebesgue function (node_estimate times
// sum_j |c_j| |f_j|), over the row's largest modulus (with the rounding floor: at most the
// key's miss over it, and never below the floor); a row whose estimate is finite and within the limit is divided
// by scale * s (s = e^(j k_p R) R q / (1 + q), q = (k_p R)^2, R = hypot(rho, dz)) and
// written at its member's row, flagged done, with its estimate. Each member's row
// depends on its own inputs only, so rows do not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "runtime/parallel_for.hpp"
#include "runtime/stop.hpp"

namespace kv_fill {

using cplx = std::complex<double>;

struct InterpolateArgs {
    const double* x_nodes = nullptr;  // (nodes,)
    const double* weights = nullptr;  // (nodes,) the barycentric weights of the nodes
    std::int64_t nodes = 0;
    const cplx* f_nodes = nullptr;    // (keys, nodes, 6)
    const double* dz = nullptr;       // (keys,) z - zp of each key
    const double* node_size = nullptr;  // (keys, nodes) the largest modulus of each node's row
    double node_estimate = 0.0;       // the nodes' rows' bound, relative to their size
    const double* miss = nullptr;     // (keys,) its share from the check points' misses
    std::int64_t keys = 0;
    const double* x = nullptr;        // (columns,) each column's position in the band's variable
    const double* rho = nullptr;      // (columns,) each column's distance
    std::int64_t columns = 0;
    const std::int64_t* column = nullptr;  // (members,) each member's column, nondecreasing
    const std::int64_t* member = nullptr;  // (members,) each member's row in out, increasing
    const std::int64_t* key = nullptr;     // (members,) each member's key
    std::int64_t members = 0;
    const double* scale = nullptr;    // (6,) the factors to units where k_p = 1
    double k_p = 1.0;
    double limit = 0.0;               // largest estimate of a row written
    bool floor = false;               // node rows at rounding level: the misses alone count above it
    double rounding_level = 0.0;
    cplx* out = nullptr;              // (rows, 6)
    std::uint8_t* done = nullptr;     // (rows,)
    double* estimate = nullptr;       // (rows,)
};

namespace detail {

/// NumPy's sum of a contiguous run (pairwise, eight partial sums per block of 128), so
/// that the weights' normalisation is NumPy's to the bit.
inline double pairwise_sum(const double* a, std::int64_t n) {
    if (n < 8) {
        double s = -0.0;
        for (std::int64_t i = 0; i < n; ++i) s += a[i];
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k];
        std::int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k) r[k] += a[i + k];
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += a[i];
        return s;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

/// NumPy's complex division (Smith's method, with its zero-divisor case).
inline cplx divide(cplx a, cplx b) {
    const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
    const double abs_br = std::fabs(br), abs_bi = std::fabs(bi);
    if (abs_br >= abs_bi) {
        if (abs_br == 0.0 && abs_bi == 0.0) return {ar / abs_br, ai / abs_bi};
        const double rat = bi / br;
        const double scl = 1.0 / (br + bi * rat);
        return {(ar + ai * rat) * scl, (ai - ar * rat) * scl};
    }
    const double rat = br / bi;
    const double scl = 1.0 / (bi + br * rat);
    return {(ar * rat + ai) * scl, (ai * rat - ar) * scl};
}

/// NumPy's complex product.
inline cplx times(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

/// np.minimum / np.maximum: NaN wins.
inline double nan_min(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? a : b); }
inline double nan_max(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? a : b); }

/// The normalised barycentric weights of position x into c (nodes entries).
inline void weights_at(const InterpolateArgs& a, double x, double* c) {
    std::int64_t hit = -1;
    for (std::int64_t j = 0; j < a.nodes; ++j) {
        const double d = x - a.x_nodes[j];
        if (d == 0.0) {
            if (hit < 0) hit = j;
            c[j] = a.weights[j];
        } else {
            c[j] = a.weights[j] / d;
        }
    }
    if (hit >= 0)
        for (std::int64_t j = 0; j < a.nodes; ++j) c[j] = a.x_nodes[j] == x ? 1.0 : 0.0;
    const double sum = pairwise_sum(c, a.nodes);
    for (std::int64_t j = 0; j < a.nodes; ++j) c[j] /= sum;
}

/// One member's row, estimate and write (see the file comment).
inline void member_row(const InterpolateArgs& a, const double* c, double rho, std::int64_t i) {
    const std::int64_t k = a.key[i];
    const cplx* f = a.f_nodes + k * a.nodes * 6;
    double re[6] = {0, 0, 0, 0, 0, 0}, im[6] = {0, 0, 0, 0, 0, 0};
    for (std::int64_t j = 0; j < a.nodes; ++j) {
        const double w = c[j];
        for (int m = 0; m < 6; ++m) {
            re[m] += w * f[j * 6 + m].real();
            im[m] += w * f[j * 6 + m].imag();
        }
    }
    double size = std::hypot(re[0], im[0]);
    for (int m = 1; m < 6; ++m) size = nan_max(size, std::hypot(re[m], im[m]));
    // the nodes' errors reach the row through its Lebesgue function: sum_j |c_j| |f_j|
    const double* node_size = a.node_size + k * a.nodes;
    double carried = 0.0;
    for (std::int64_t j = 0; j < a.nodes; ++j) carried += std::fabs(c[j]) * node_size[j];
    double est = (a.miss[k] + a.node_estimate * carried) / size;
    if (a.floor) est = nan_min(est, nan_max(a.miss[k] / size, a.rounding_level));
    if (!(std::isfinite(est) && est <= a.limit)) return;
    const double r = std::hypot(rho, a.dz[k]);
    const double kr = a.k_p * r;
    const double q = kr * kr;
    const double t = r * (q / (1.0 + q));
    const cplx s = times(cplx(std::cos(kr), std::sin(kr)), cplx(t, 0.0));
    const std::int64_t row = a.member[i];
    for (int m = 0; m < 6; ++m)
        a.out[row * 6 + m] = divide(cplx(re[m], im[m]), times(cplx(a.scale[m], 0.0), s));
    a.done[row] = 1;
    a.estimate[row] = est;
}

}  // namespace detail

/// Interpolates every member (see the file comment), columns spread over the threads.
inline void interpolate_rows(const InterpolateArgs& a, int threads, kv_runtime::Stop& stop) {
    // runs of members of one column: they share their weights
    std::vector<std::int64_t> runs;
    for (std::int64_t i = 0; i < a.members; ++i)
        if (i == 0 || a.column[i] != a.column[i - 1]) runs.push_back(i);
    runs.push_back(a.members);
    const std::int64_t n_runs = static_cast<std::int64_t>(runs.size()) - 1;
    std::vector<std::vector<double>> scratch(static_cast<std::size_t>(std::max(threads, 1)));
    kv_runtime::parallel_for(n_runs, threads, 16, stop, [&](std::int64_t r) {
        std::vector<double>& c = scratch[static_cast<std::size_t>(kv_runtime::team_member())];
        c.resize(static_cast<std::size_t>(a.nodes));
        const std::int64_t col = a.column[runs[r]];
        detail::weights_at(a, a.x[col], c.data());
        for (std::int64_t i = runs[r]; i < runs[r + 1]; ++i) detail::member_row(a, c.data(), a.rho[col], i);
    });
}

}  // namespace kv_fill
