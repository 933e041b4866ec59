// Binding of near_interface_six_columns: converts the arguments and runs the one call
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
#include "columns/paths/columns_job.hpp"

namespace py = pybind11;

namespace {

using kv_binding::Offsets;
using kv_binding::RealArray;
using kv_binding::SixRows;
using kv_binding::view;

// Two Python functions are bound here that share one path: each packs its arguments into a
// ColumnsArgs and hands it, with a scratch budget and an empty hook, to six_rows_call, which
// returns the rows. They differ in the job type, in the rule's shape and in one extra argument of
// the fast call. The numerical work is done by the job; this code holds no state between calls.
// The register functions attach the two to a module under their Python names.
constexpr const char* KV_SIX_COLUMNS_DOC =
    R"doc(six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. No rtol: the fixed rule's resolution is `p` and its extents the e^{-60} dead range.)doc";

SixRows six_columns(double k_p, std::complex<double> k_m, const RealArray& rho, const Offsets& offsets,
                    const RealArray& z, const RealArray& zp, double lam_mult, int p, double detour, int n_threads,
                    const RealArray& gx, const RealArray& gw) {
    // The initialiser is positional and several neighbours are plain doubles, so a swapped pair
    // would still compile; keep the order of ColumnsArgs. The rule shape is left out here and
    // takes its default.
    const kv899::ColumnsArgs args{k_p,      k_m,      view(rho), view(offsets.values), view(z), view(zp), lam_mult, p,
                                  detour,   view(gx), view(gw),  offsets.integral};
    // The budget is worked out anew for each call: half the memory limit, capped at 8 GiB. At 192
    // bytes a node the cap admits 44739242 nodes alive at once.
    return kv_binding::six_rows_call<kv899::ColumnsJob<kv899::NoHook>>(args, n_threads,
                                                                       kv899::default_scratch_budget(),
                                                                       kv899::NoHook{});
}

// The defaults 60 and 0.25 are written out in this text, so it must change together with the
// constants used at registration.
constexpr const char* KV_SIX_COLUMNS_FAST_DOC =
    R"doc(six_columns with a faster rule: the same arguments, checks, columns and scheduling. The rules' rays take their Hankel values from a series, Taylor patches and Hankel's expansion instead of AMOS (within about 1e-15 of it, 3.8x faster), and the member loop runs on the module's own vector exp and sine-cosine where the CPU has a vector set for them. Its factors form g_p - g_m without cancellation, as (k_m^2 - k_p^2)/(g_p + g_m) at every node where |g_p + g_m| > |g_p - g_m|, so that I2, I3 and I5 keep a few units of 1e-16 of themselves where g_p and g_m are close (low frequencies, near-matched grounds; six_columns keeps about 1e-16/(|k_m^2 - k_p^2| R^2) there). Rows agree with six_columns to a few units of 1e-16 of each row's size, and do not depend on n_threads. Optional, for loose tolerances: `ray_decay` (default 60) ends the rays at e^-ray_decay instead of e^-60, `ray_step` (default 0.25) sets the first ray panel to ray_step times the rays' decay length sqrt(2)/(rho + dz_min), and `branch_seeds=False` keeps of the head's breakpoints around k_p and |Re k_m| only k_p and |Re k_m| themselves (not 0.6, 0.85, 1.15 and 1.4 times them); the defaults give the rule above.)doc";

SixRows six_columns_fast(double k_p, std::complex<double> k_m, const RealArray& rho, const Offsets& offsets,
                         const RealArray& z, const RealArray& zp, double lam_mult, int p, double detour, int n_threads,
                         const RealArray& gx, const RealArray& gw, double ray_decay, double ray_step,
                         bool branch_seeds) {
    // The shape affects the planned node count as well as the nodes built, so looser settings also
    // lower the memory a column is charged for. With ray_decay = 30 the rays stop near e^-30,
    // about 9e-14.
    const kv899::ColumnsArgs args{k_p,      k_m,      view(rho), view(offsets.values),
                                  view(z),  view(zp), lam_mult,  p,
                                  detour,   view(gx), view(gw),  offsets.integral,
                                  kv_contour::RuleShape{ray_decay, ray_step, branch_seeds, true}};
    // FastHankel only matters for columns with rho > 0, since at rho = 0 the single ray uses no
    // Hankel value.
    return kv_binding::six_rows_call<kv899::ColumnsJob<kv899::NoHook, kv899::FastHankel>>(
        args, n_threads, kv899::default_scratch_budget(), kv899::NoHook{}, kv899::fast_member_variant());
}

}  // namespace

namespace kv899 {
// Names are matched to the parameters of six_columns by position, so a reordering there must be
// repeated here.
void register_six_columns(pybind11::module_& m) {
    m.def("near_interface_six_columns", &six_columns, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), KV_SIX_COLUMNS_DOC);
}
void register_six_columns_fast(pybind11::module_& m) {
    // The three optional arguments come last, so a positional call written for the plain entry
    // also works here.
    m.def("near_interface_six_columns_fast", &six_columns_fast, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("ray_decay") = kv_contour::KV_DECAY,
          py::arg("ray_step") = kv_contour::KV_RAY_STEP, py::arg("branch_seeds") = true, KV_SIX_COLUMNS_FAST_DOC);
}
}  // namespace kv899
