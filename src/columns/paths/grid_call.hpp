#pragma once
// One call of the product path: columns given as grids of heights, every z of a column's
// z-set against every zp of its zp-set, all at the column's rho.
//
// Column c owns the heights z[z_offsets[c] .. z_offsets[c+1]) and zp[zp_offsets[c] ..
// zp_offsets[c+1]); its rows are those of every pair (z_i, zp_j), row-major (zp fastest),
// after the rows of the columns before it. Its rule is the columns path's rule for the
// grid's closest pair, dz_min = min z - max zp. The checks are the columns path's, with
// its messages, on the pairs of each grid; a grid with an empty set has no rows and is
// never examined.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "columns/paths/columns_call.hpp"
#include "columns/paths/columns_checks.hpp"
#include "runtime/arg_array.hpp"

namespace kv899 {

/// Arguments of one product call, as the entry received them.
struct GridArgs {
    double k_p;
    std::complex<double> k_m;
    kv_runtime::ArgArray<double> rho;
    kv_runtime::ArgArray<std::int64_t> z_offsets;
    kv_runtime::ArgArray<double> z;
    kv_runtime::ArgArray<std::int64_t> zp_offsets;
    kv_runtime::ArgArray<double> zp;
    double lam_mult;
    int p;
    double detour;
    kv_runtime::ArgArray<double> gx;
    kv_runtime::ArgArray<double> gw;
    bool offsets_integral = true;  // false when either offsets array held a non-integral value
    kv_contour::RuleShape shape = kv_contour::RuleShape{};  // the rules' rays and head seeds
};

/// A checked product call as raw data; `columns` is the call as the columns path's rule
/// and plan read it (offsets count each grid's rows, dz_min its closest pair).
struct GridCall {
    const double* z;
    const double* zp;
    const std::int64_t* z_offsets;
    const std::int64_t* zp_offsets;
    const std::int64_t* row_offsets;  // n_cols + 1: first row of each column
    ColumnsCall columns;
};

/// The call's arguments over private copies of everything that steers control flow or
/// memory (offsets, rho, the Gauss rule) and of the heights, which set each rule's extents.
class GridInput : public kv_runtime::PrivateArgs<GridArgs> {
public:
    explicit GridInput(const GridArgs& a) : PrivateArgs(a) {
        args_.rho = kv_runtime::keep_copy(a.rho, rho_);
        args_.z_offsets = kv_runtime::keep_copy(a.z_offsets, z_offsets_);
        args_.zp_offsets = kv_runtime::keep_copy(a.zp_offsets, zp_offsets_);
        args_.z = kv_runtime::keep_copy(a.z, z_);
        args_.zp = kv_runtime::keep_copy(a.zp, zp_);
        args_.gx = kv_runtime::keep_copy(a.gx, gx_);
        args_.gw = kv_runtime::keep_copy(a.gw, gw_);
    }

    /// Checks the call (first failing check's message, as std::invalid_argument) and returns it.
    GridCall check() {
        const GridArgs& a = args_;
        if (a.rho.ndim != 1 || a.z_offsets.ndim != 1 || a.z.ndim != 1 || a.zp_offsets.ndim != 1 || a.zp.ndim != 1)
            throw std::invalid_argument("rho, z_offsets, z, zp_offsets and zp must be 1-D");
        if (!a.offsets_integral) throw std::invalid_argument("offsets must be integers");
        const std::int64_t n_cols = a.rho.size;
        if (a.z_offsets.size != n_cols + 1 || a.zp_offsets.size != n_cols + 1)
            throw std::invalid_argument("z_offsets and zp_offsets must have len(rho) + 1 entries");
        check_offsets(a.z_offsets.data, n_cols, a.z.size, "z_offsets");
        check_offsets(a.zp_offsets.data, n_cols, a.zp.size, "zp_offsets");
        if (a.gx.ndim != 1 || a.gw.ndim != 1 || a.gx.size != a.gw.size || a.gx.size == 0 ||
            !kv_contour::gauss_rule_ok(a.gx.data, a.gw.data, a.gx.size))
            throw std::invalid_argument("bad Gauss rule");
        if (a.p < 0 || a.p > 20) throw std::invalid_argument("column p out of range");
        check_shape(a.shape);

        rows_.assign(static_cast<std::size_t>(n_cols) + 1, 0);
        dz_min_.assign(static_cast<std::size_t>(n_cols), 0.0);
        for (std::int64_t c = 0; c < n_cols; ++c) {
            const std::int64_t nz = a.z_offsets.data[c + 1] - a.z_offsets.data[c];
            const std::int64_t nzp = a.zp_offsets.data[c + 1] - a.zp_offsets.data[c];
            if (nz > 0 && nzp > 0 && nz > (std::int64_t{1} << 62) / nzp)
                throw std::invalid_argument("a grid has too many rows");
            const std::int64_t count = nz * nzp;
            if (rows_[c] > (std::int64_t{1} << 62) - count) throw std::invalid_argument("the grids have too many rows");
            rows_[c + 1] = rows_[c] + count;
            if (count == 0) continue;
            // The columns path's member checks in member order: z, zp, then R of the closest pair.
            const double* zs = a.z.data + a.z_offsets.data[c];
            const double* zps = a.zp.data + a.zp_offsets.data[c];
            for (std::int64_t i = 0; i < nz; ++i)
                if (!(zs[i] >= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            for (std::int64_t j = 0; j < nzp; ++j)
                if (!(zps[j] <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            const double rho = a.rho.data[c];
            if (rho < 0.0) throw std::invalid_argument("need R > 0");
            const double z_lo = *std::min_element(zs, zs + nz);
            const double zp_hi = *std::max_element(zps, zps + nzp);
            const double dz = z_lo - zp_hi;  // the smallest z - zp of the grid (rounding is monotone)
            if (dz + rho <= 0.0) throw std::invalid_argument("need R > 0");
            dz_min_[static_cast<std::size_t>(c)] = dz;
        }
        GridCall call;
        call.z = a.z.data;
        call.zp = a.zp.data;
        call.z_offsets = a.z_offsets.data;
        call.zp_offsets = a.zp_offsets.data;
        call.row_offsets = rows_.data();
        call.columns = ColumnsCall{a.k_p,      a.k_m,    a.rho.data, n_cols,   rows_.data(), nullptr,
                                   nullptr,    rows_[static_cast<std::size_t>(n_cols)],     a.lam_mult,
                                   a.p,        a.detour, a.gx.data,  a.gw.data, static_cast<int>(a.gx.size),
                                   dz_min_.data(),  a.shape};
        check_rules_end(call.columns);
        return call;
    }

private:
    static void check_offsets(const std::int64_t* off, std::int64_t n_cols, std::int64_t n, const char* name) {
        if (off[0] != 0 || off[n_cols] != n)
            throw std::invalid_argument(std::string(name) + " must span 0 .. len(" + (name[1] == 'p' ? "zp" : "z") +
                                        ")");
        for (std::int64_t i = 0; i < n_cols; ++i) {
            if (off[i + 1] < off[i]) throw std::invalid_argument(std::string(name) + " must be non-decreasing");
        }
    }

    std::vector<double> rho_, z_, zp_, gx_, gw_, dz_min_;
    std::vector<std::int64_t> z_offsets_, zp_offsets_, rows_;
};

}  // namespace kv899
