// Binding of near_interface_six_grid: converts the arguments and runs the one call
// sequence of the entries (private copy, checks with the lock held, plan, result, run
// with the lock released).
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>

#include "binding/arrays.hpp"
#include "binding/offsets.hpp"
#include "binding/registration.hpp"
#include "binding/six_rows_call.hpp"
#include "columns/paths/grid_job.hpp"

namespace py = pybind11;

namespace {

using kv_binding::Offsets;
using kv_binding::RealArray;
using kv_binding::SixRows;
using kv_binding::view;

// Exposes to Python an evaluation over columns given as grids of heights. pybind11 converts each
// argument, six_grid packs scalars and array views into one GridArgs, and six_rows_call builds a
// GridJob from it and returns the filled rows. The registration hook ties this function to its
// Python name, keywords and defaults.
constexpr const char* KV_SIX_GRID_DOC =
    R"doc(six_columns over columns given as GRIDS of heights -> (rows, 6) complex. Column c pairs every z[z_offsets[c]..z_offsets[c+1]] with every zp[zp_offsets[c]..zp_offsets[c+1]], all at rho[c]; its rows follow those of the columns before it, row-major (zp fastest). Each column's rule is the columns entry's for the grid's closest pair (min z - max zp), with a faster Hankel value on its rays and the fast entry's form of g_p - g_m, and its rows are one complex matrix product of the factors e^(-g_p z) and F_c e^(g_m zp) (NumPy's OpenBLAS, pinned to one thread while the call runs; without it, the member loop). Rows do not depend on n_threads, which is taken as in six_columns. Optional, for loose tolerances: `ray_decay` (default 60) ends the rays at e^-ray_decay instead of e^-60, `ray_step` (default 0.25) sets the first ray panel to ray_step times the rays' decay length sqrt(2)/(rho + dz_min), and `branch_seeds=False` keeps of the head's breakpoints around k_p and |Re k_m| only k_p and |Re k_m| themselves (not 0.6, 0.85, 1.15 and 1.4 times them); the defaults give the columns entry's rule.)doc";

// The array parameters refer to objects pybind11 holds until the call returns, so their owners
// outlive the views made below, even while the lock is released.
SixRows six_grid(double k_p, std::complex<double> k_m, const RealArray& rho, const Offsets& z_offsets,
                 const RealArray& z, const Offsets& zp_offsets, const RealArray& zp, double lam_mult, int p,
                 double detour, int n_threads, const RealArray& gx, const RealArray& gw, double ray_decay,
                 double ray_step, bool branch_seeds) {
    // Filled by position: swapping neighbours of one type, such as ray_decay and ray_step, would
    // still compile. The integral flag must travel with the offsets, because [0, 1.7, 3] arrives
    // as the zeros [0, 0, 0] and only the flag tells it from real zeros; [0.0, 2.0] counts as
    // integral.
    const kv899::GridArgs args{k_p,
                               k_m,
                               view(rho),
                               view(z_offsets.values),
                               view(z),
                               view(zp_offsets.values),
                               view(zp),
                               lam_mult,
                               p,
                               detour,
                               view(gx),
                               view(gw),
                               z_offsets.integral && zp_offsets.integral,
                               kv_contour::RuleShape{ray_decay, ray_step, branch_seeds, true}};
    // These three arguments go straight to GridJob's constructor. The budget is obtained anew on
    // each call, and a BudgetError thrown while constructing reaches Python as MemoryError.
    return kv_binding::six_rows_call<kv899::GridJob>(args, n_threads, kv899::default_scratch_budget());
}

}  // namespace

namespace kv899 {
// Needs external linkage, since the module's exec step calls it from another source file; six_grid
// can stay internal.
void register_six_grid(pybind11::module_& m) {
    // The names bind to six_grid's parameters by position, so both lists must keep one order.
    m.def("near_interface_six_grid", &six_grid, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z_offsets"),
          py::arg("z"), py::arg("zp_offsets"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("ray_decay") = kv_contour::KV_DECAY,
          py::arg("ray_step") = kv_contour::KV_RAY_STEP, py::arg("branch_seeds") = true, KV_SIX_GRID_DOC);
}
}  // namespace kv899
