#pragma once
// One call of the columns path without Python: its arguments as the entry received
// them, the private copy the entry takes before it releases the lock, and the call as
// the plan and the run read it.
//
// Column c owns members offsets[c] .. offsets[c+1]-1, all at rho[c]. The offsets, rho,
// the Gauss rule and each column's smallest z - zp steer loops and allocations, so they
// are copied (a few values per column); the members' heights are only data and are read
// where the caller keeps them.
#include <complex>
#include <cstdint>
#include <vector>

#include "contour/contour_geometry.hpp"
#include "runtime/arg_array.hpp"

namespace kv899 {

/// Arguments of one columns call, as the entry received them.
struct ColumnsArgs {
    double k_p;
    std::complex<double> k_m;
    kv_runtime::ArgArray<double> rho;
    kv_runtime::ArgArray<std::int64_t> offsets;
    kv_runtime::ArgArray<double> z;
    kv_runtime::ArgArray<double> zp;
    double lam_mult;
    int p;
    double detour;
    kv_runtime::ArgArray<double> gx;
    kv_runtime::ArgArray<double> gw;
    bool offsets_integral = true;  // false when the caller's offsets held a non-integral value
    kv_contour::RuleShape shape = kv_contour::RuleShape{};  // the rules' rays and head seeds
};

/// A checked call as raw C-contiguous data.
struct ColumnsCall {
    double k_p;
    std::complex<double> k_m;
    const double* rho;
    std::int64_t n_cols;            // len(rho)
    const std::int64_t* offsets;    // n_cols + 1 entries
    const double* z;
    const double* zp;
    std::int64_t n;                 // len(z)
    double lam_mult;
    int p;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
    const double* dz_min;           // n_cols entries, each column's smallest z - zp (0 when empty)
    kv_contour::RuleShape shape;    // the rules' rays and head seeds
};

/// Smallest z - zp of the members of column c, read from z and zp (members in order,
/// strict decrease only); the plan and the run read the call's dz_min instead.
inline double measure_dz_min(const ColumnsCall& in, std::int64_t c) {
    const std::int64_t start = in.offsets[c];
    const std::int64_t end = in.offsets[c + 1];
    double dz = in.z[start] - in.zp[start];
    for (std::int64_t m = start + 1; m < end; ++m) {
        const double d = in.z[m] - in.zp[m];
        if (d < dz) dz = d;
    }
    return dz;
}

/// The call's arguments over private copies of what steers control flow or memory.
class ColumnsInput : public kv_runtime::PrivateArgs<ColumnsArgs> {
public:
    explicit ColumnsInput(const ColumnsArgs& a) : PrivateArgs(a) {
        args_.rho = kv_runtime::keep_copy(a.rho, rho_);
        args_.offsets = kv_runtime::keep_copy(a.offsets, offsets_);
        args_.gx = kv_runtime::keep_copy(a.gx, gx_);
        args_.gw = kv_runtime::keep_copy(a.gw, gw_);
    }

    /// The call once its layout is checked (dz_min not yet measured: null).
    ColumnsCall unmeasured_call() const {
        const ColumnsArgs& a = args_;
        return ColumnsCall{a.k_p,  a.k_m,      a.rho.data, a.rho.size, a.offsets.data, a.z.data,
                           a.zp.data, a.z.size, a.lam_mult, a.p,       a.detour,       a.gx.data,
                           a.gw.data, static_cast<int>(a.gx.size), nullptr,  a.shape};
    }

    /// The call of a checked layout, each non-empty column's smallest z - zp measured now
    /// and kept, so that later writes to the heights cannot change a rule's size.
    ColumnsCall call() {
        ColumnsCall in = unmeasured_call();
        dz_min_.assign(static_cast<std::size_t>(in.n_cols), 0.0);
        for (std::int64_t c = 0; c < in.n_cols; ++c) {
            if (in.offsets[c] < in.offsets[c + 1]) dz_min_[static_cast<std::size_t>(c)] = measure_dz_min(in, c);
        }
        in.dz_min = dz_min_.data();
        return in;
    }

private:
    std::vector<double> rho_;
    std::vector<std::int64_t> offsets_;
    std::vector<double> gx_, gw_;
    std::vector<double> dz_min_;
};

}  // namespace kv899
