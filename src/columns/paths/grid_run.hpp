#pragma once
// Rows of columns given as grids of heights, as complex matrix products.
//
// On a column's rule (nodes lambda_n, weighted factors F_c,n) the row of a pair is
//
//   S_c(z, zp) = sum_n F_c,n e^(g_m,n zp) e^(-g_p,n z) = (A B)[z, 6 zp + c],
//   A[z, n] = e^(-g_p,n z),   B[n, 6 zp + c] = F_c,n e^(g_m,n zp),
//
// so a grid's rows are one product of an (n_z x N) by an (N x 6 n_zp) matrix, laid out
// exactly as the grid's rows (row-major, zp fastest, six components each). Both factors
// decay (Re g >= 0 on the contour, z >= 0 >= zp), so splitting the exponential costs no
// accuracy. The rule is the columns path's, with the fast Hankel value on its rays.
//
// Work: a grid's z-set is cut into blocks of KV_GRID_ROWS heights, each one product of
// NumPy's OpenBLAS on one thread (runtime/numpy_blas.hpp); a grid of one block is one
// work item with its rule and B, a larger one has its rule and B built by the calling
// thread and its blocks shared out. The blocks depend only on the grid, and each is
// computed by one thread, so the rows depend neither on the thread count nor on how the
// caller splits a fill into calls of whole grids. Without NumPy's OpenBLAS every pair
// runs through the member loop on the same rule instead.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "columns/rule/column_factors.hpp"
#include "columns/member/column_member.hpp"
#include "columns/rule/column_rule.hpp"
#include "columns/paths/columns_plan.hpp"
#include "columns/paths/columns_run.hpp"
#include "columns/paths/grid_call.hpp"
#include "columns/rule/scratch.hpp"
#include "runtime/numpy_blas.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/stop.hpp"

namespace kv899 {

/// Heights of a grid's z-set per product: a block of 32 rows keeps OpenBLAS near its
/// full rate (41 GFLOP/s at 30 x 396 x 180, measured) while a grid of 120 heights still
/// spreads over four blocks.
inline constexpr std::int64_t KV_GRID_ROWS = 32;

/// Bytes a grid column holds per node, besides its scratch: B (96 per zp), one A block
/// (16 per z of a block) and the exponential work arrays (32).
inline double grid_bytes(double nodes, std::int64_t nz, std::int64_t nzp) {
    const double rows = static_cast<double>(std::min(nz, KV_GRID_ROWS));
    return nodes * (KV_SCRATCH_BYTES_PER_NODE + 32.0 + 96.0 * static_cast<double>(nzp) + 16.0 * rows);
}

/// Node count of each grid column and the memory the columns alive at once need: each
/// column's rule and factors, up to `threads` at once; raises ColumnBudgetError.
inline std::vector<std::uint64_t> plan_grids(const GridCall& g, int threads, double budget_bytes) {
    const ColumnsCall& in = g.columns;
    std::vector<std::uint64_t> nodes(static_cast<std::size_t>(in.n_cols), 0);
    std::vector<double> need;
    const double node_cap = std::floor(budget_bytes / KV_SCRATCH_BYTES_PER_NODE);
    for (std::int64_t c = 0; c < in.n_cols; ++c) {
        if (in.offsets[c] == in.offsets[c + 1]) continue;
        const RuleCount rc = column_node_count(in.rho[c], in.k_p, in.k_m, in.dz_min[c], in.lam_mult, in.p, in.detour,
                                               in.ng, node_cap, in.shape);
        const std::int64_t nz = g.z_offsets[c + 1] - g.z_offsets[c];
        const std::int64_t nzp = g.zp_offsets[c + 1] - g.zp_offsets[c];
        // over the cap, rc.nodes is the quick estimate of the whole rule (check_rules_end has
        // refused the rules that would not end)
        const double bytes = grid_bytes(rc.nodes, nz, nzp);
        if (rc.status != RuleStatus::ok || bytes > budget_bytes)
            throw ColumnBudgetError(kv_runtime::format(
                "grid %lld (%lld x %lld heights, about %.3g quadrature nodes) needs about %.3g bytes for its rule and "
                "factors, more than the column scratch budget of %.0f bytes",
                static_cast<long long>(c), static_cast<long long>(nz), static_cast<long long>(nzp), rc.nodes, bytes,
                budget_bytes));
        nodes[static_cast<std::size_t>(c)] = static_cast<std::uint64_t>(rc.nodes);
        need.push_back(bytes);
    }
    const std::size_t live = std::min(need.size(), static_cast<std::size_t>(threads));
    std::partial_sort(need.begin(), need.begin() + static_cast<std::ptrdiff_t>(live), need.end(),
                      std::greater<double>());
    double together = 0.0;
    for (std::size_t k = 0; k < live; ++k) together += need[k];
    if (together > budget_bytes)
        throw ColumnBudgetError(kv_runtime::format(
            "grids need about %.3g bytes at once on %d threads for their rules and factors, more than the column "
            "scratch budget of %.0f bytes",
            together, threads, budget_bytes));
    return nodes;
}

namespace detail_grid {

/// X_i = e^(r_i) (cos q_i, sin q_i) for i < n into xr, xi: the own vector math of the widest
/// set this CPU has, else the C library.
inline void phasors(const double* r, const double* q, std::size_t n, double* xr, double* xi) {
    static const MemberVariant* const own = own_math_variant();
    if (own != nullptr) {
        own->own_phasor(r, q, n, xr, xi);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::exp(r[i]);
        xr[i] = e * std::cos(q[i]);
        xi[i] = e * std::sin(q[i]);
    }
}

/// Work arrays of one thread: exponents, phases and the phasors' parts.
struct PhasorRows {
    std::vector<double> r, q, xr, xi;
    void size(std::size_t n) {
        r.resize(n);
        q.resize(n);
        xr.resize(n);
        xi.resize(n);
    }
};

/// One grid column's rule, factors and B.
struct GridColumn {
    Scratch s;
    std::vector<std::complex<double>> b;  // N x 6 n_zp, row-major
};

inline void build_grid_column(const GridCall& g, std::int64_t c, std::uint64_t nodes, GridColumn& col,
                              kv_runtime::Stop& stop) {
    Scratch& s = col.s;
    detail::build_column<FastHankel>(g.columns, c, nodes, s, stop);
    const std::size_t n = s.lam.size();
    const std::int64_t nzp = g.zp_offsets[c + 1] - g.zp_offsets[c];
    const double* zps = g.zp + g.zp_offsets[c];
    const std::size_t m = static_cast<std::size_t>(nzp);
    const std::size_t ld = 6 * m;
    col.b.resize(n * ld);
    PhasorRows w;
    w.size(m);
    // Row i of B: e^(g_m,i zp_j) over the zp-set, times the node's six factors.
    for (std::size_t i = 0; i < n; ++i) {
        if (i % KV_PAUSE_NODES == 0) stop.checkpoint();
        const double gr = s.gm_re[i], gi = s.gm_im[i];
        for (std::size_t j = 0; j < m; ++j) {
            w.r[j] = gr * zps[j];
            w.q[j] = gi * zps[j];
        }
        phasors(w.r.data(), w.q.data(), m, w.xr.data(), w.xi.data());
        double fr[6], fi[6];
        for (std::size_t k = 0; k < 6; ++k) {
            fr[k] = s.fac_re[k * n + i];
            fi[k] = s.fac_im[k * n + i];
        }
        std::complex<double>* row = col.b.data() + i * ld;
        for (std::size_t j = 0; j < m; ++j) {
            const double xr = w.xr[j], xi = w.xi[j];
            for (std::size_t k = 0; k < 6; ++k)  // the plain complex product
                row[6 * j + k] = std::complex<double>(fr[k] * xr - fi[k] * xi, fr[k] * xi + fi[k] * xr);
        }
    }
}

/// Rows of z-block [i0, i1) of grid column c into out (the column's rows start at out).
inline void grid_block(const GridCall& g, std::int64_t c, const GridColumn& col, std::int64_t i0, std::int64_t i1,
                       const kv_runtime::NumpyBlas& blas, const MemberVariant& member, std::complex<double>* out,
                       kv_runtime::Stop& stop) {
    const Scratch& s = col.s;
    const std::size_t n = s.lam.size();
    const std::int64_t nzp = g.zp_offsets[c + 1] - g.zp_offsets[c];
    const double* zs = g.z + g.z_offsets[c];
    const double* zps = g.zp + g.zp_offsets[c];
    const std::size_t ld = 6 * static_cast<std::size_t>(nzp);
    std::complex<double>* rows = out + static_cast<std::size_t>(i0) * ld;
    const std::int64_t m = i1 - i0;
    if (n == 0) {
        std::fill(rows, rows + static_cast<std::size_t>(m) * ld, std::complex<double>(0.0, 0.0));
        return;
    }
    if (blas.zgemm == nullptr) {
        for (std::int64_t i = i0; i < i1; ++i)
            for (std::int64_t j = 0; j < nzp; ++j)
                member(s, n, zs[i], zps[j], out + static_cast<std::size_t>(i) * ld + 6 * static_cast<std::size_t>(j));
        return;
    }
    std::vector<std::complex<double>> a(static_cast<std::size_t>(m) * n);
    PhasorRows w;
    w.size(n);
    // Row i of A: e^(-g_p,n z_i) over the nodes.
    for (std::int64_t i = 0; i < m; ++i) {
        stop.checkpoint();
        const double z = zs[i0 + i];
        for (std::size_t k = 0; k < n; ++k) {
            w.r[k] = -(s.gp_re[k] * z);
            w.q[k] = -(s.gp_im[k] * z);
        }
        phasors(w.r.data(), w.q.data(), n, w.xr.data(), w.xi.data());
        std::complex<double>* row = a.data() + static_cast<std::size_t>(i) * n;
        for (std::size_t k = 0; k < n; ++k) row[k] = std::complex<double>(w.xr[k], w.xi[k]);
    }
    const std::complex<double> one(1.0, 0.0), zero(0.0, 0.0);
    blas.zgemm(kv_runtime::KV_CBLAS_ROW_MAJOR, kv_runtime::KV_CBLAS_NO_TRANS, kv_runtime::KV_CBLAS_NO_TRANS, m,
               static_cast<std::int64_t>(ld), static_cast<std::int64_t>(n), &one, a.data(),
               static_cast<std::int64_t>(n), col.b.data(), static_cast<std::int64_t>(ld), &zero, rows,
               static_cast<std::int64_t>(ld));
}

}  // namespace detail_grid

/// Every grid's rows into out (row_offsets[n_cols] rows of six); `products` false (or no
/// NumPy OpenBLAS) evaluates every pair with the member loop instead.
inline void run_grids(const GridCall& g, const std::vector<std::uint64_t>& nodes, int threads,
                      std::complex<double>* out, kv_runtime::Stop& stop, bool products = true) {
    const ColumnsCall& in = g.columns;
    static const kv_runtime::NumpyBlas none{};
    const kv_runtime::NumpyBlas& blas = products ? kv_runtime::numpy_blas() : none;
    const kv_runtime::BlasPin pin(blas);
    const MemberVariant& member = best_member_variant();
    std::vector<std::int64_t> one_block, blocks;
    for (std::int64_t c = 0; c < in.n_cols; ++c) {
        if (in.offsets[c] == in.offsets[c + 1]) continue;
        (g.z_offsets[c + 1] - g.z_offsets[c] <= KV_GRID_ROWS ? one_block : blocks).push_back(c);
    }
    StoppedScratches::wait_for_released(stop);
    StoppedScratches stopped;  // freed after the call (scratch.hpp)
    const auto keep = [&stopped](detail_grid::GridColumn& col) {
        stopped.keep(col.s);
        stopped.keep(col.b);
    };
    kv_runtime::parallel_for(static_cast<std::int64_t>(one_block.size()), threads, 1, stop, [&](std::int64_t pos) {
        const std::int64_t c = one_block[static_cast<std::size_t>(pos)];
        detail_grid::GridColumn col;
        const std::int64_t nz = g.z_offsets[c + 1] - g.z_offsets[c];
        try {
            detail_grid::build_grid_column(g, c, nodes[static_cast<std::size_t>(c)], col, stop);
            detail_grid::grid_block(g, c, col, 0, nz, blas, member, out + 6 * in.offsets[c], stop);
        } catch (...) {
            keep(col);
            throw;
        }
        if (stop.requested()) keep(col);  // the others stop: free it after the call
    });
    for (std::int64_t c : blocks) {
        stop.checkpoint();
        detail_grid::GridColumn col;
        try {
            detail_grid::build_grid_column(g, c, nodes[static_cast<std::size_t>(c)], col, stop);
        } catch (...) {
            keep(col);
            throw;
        }
        const std::int64_t nz = g.z_offsets[c + 1] - g.z_offsets[c];
        const std::int64_t n_blocks = (nz + KV_GRID_ROWS - 1) / KV_GRID_ROWS;
        kv_runtime::parallel_for(n_blocks, threads, 1, stop, [&](std::int64_t b) {
            const std::int64_t i0 = b * KV_GRID_ROWS;
            const std::int64_t i1 = std::min(nz, i0 + KV_GRID_ROWS);
            detail_grid::grid_block(g, c, col, i0, i1, blas, member, out + 6 * in.offsets[c], stop);
        });
    }
}

}  // namespace kv899
