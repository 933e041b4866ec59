// Binding of near_interface_six_columns_band: converts the arguments and runs the one call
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
#include "columns/paths/band_run.hpp"

namespace py = pybind11;

namespace {

using kv_binding::Offsets;
using kv_binding::RealArray;
using kv_binding::SixRows;
using kv_binding::view;

constexpr const char* KV_SIX_COLUMNS_BAND_DOC =
    R"doc(six_columns_fast with one rule shared by each BAND of columns: band b owns columns bands[b]..bands[b+1] (offsets over the columns, spanning 0 .. len(rho)). A band's nodes and kernel factors are built once; each column then takes only its J0 and Hankel weights at its own rho. The shared rule's refinement and rays are as fine as each of its columns' own: its head and real segment refined by the J0 period of the band's largest rho, its extents and arch those of its largest rho with its least z - zp (the lowest arch of the band), its first ray panel from the shortest decay length sqrt(2)/(rho + dz_min) and its rays' end from the longest. A band of one column gives the fast entry's rows to the bit; rows depend on the bands, never on n_threads. The other arguments, checks and scheduling are six_columns_fast's.)doc";

// Runs with Python's lock held on entry. The arrays arrive already converted to C-contiguous,
// aligned doubles; their lengths and contents are not checked here but left to the call sequence
// behind six_rows_call.
SixRows six_columns_band(double k_p, std::complex<double> k_m, const RealArray& rho, const Offsets& offsets,
                         const RealArray& z, const RealArray& zp, double lam_mult, int p, double detour, int n_threads,
                         const RealArray& gx, const RealArray& gw, const Offsets& bands, double ray_decay,
                         double ray_step, bool branch_seeds) {
    // view copies no elements: args points into the argument arrays, whose references last until
    // this function returns. The integral flags of offsets and bands travel beside the values. The
    // last field of RuleShape is fixed to true and is not open to the caller, unlike the three
    // before it.
    const kv899::BandsArgs args{kv899::ColumnsArgs{k_p, k_m, view(rho), view(offsets.values), view(z), view(zp),
                                                   lam_mult, p, detour, view(gx), view(gw), offsets.integral,
                                                   kv_contour::RuleShape{ray_decay, ray_step, branch_seeds, true}},
                                view(bands.values), bands.integral};
    // The job type selects the band path with the fast Hankel weights. Scratch budget and member
    // loop are taken from the library's defaults, not from the caller.
    return kv_binding::six_rows_call<kv899::BandsJob<kv899::FastHankel>>(
        args, n_threads, kv899::default_scratch_budget(), kv899::fast_member_variant());
}

}  // namespace

namespace kv899 {
// pybind11 matches the py::arg names to the C++ parameters by position, so this list must keep the
// order of six_columns_band. Arguments with defaults come last; the two ray defaults are the
// kv_contour constants.
void register_six_columns_band(pybind11::module_& m) {
    m.def("near_interface_six_columns_band", &six_columns_band, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("bands"),
          py::arg("ray_decay") = kv_contour::KV_DECAY, py::arg("ray_step") = kv_contour::KV_RAY_STEP,
          py::arg("branch_seeds") = true, KV_SIX_COLUMNS_BAND_DOC);
}
}  // namespace kv899
