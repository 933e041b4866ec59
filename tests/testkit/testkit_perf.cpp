// Test and benchmark access to the fast paths: the member loop and the columns driver
// with a chosen instruction set; the rule build timed; and, for the adaptive path, a
// the six-point driver run with a probe that records every spectral point it evaluates, so
// that the bare kernel, J0 and Hankel costs can be timed on exactly those points.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <ctime>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/six_rows_call.hpp"
#include "columns/paths/columns_job.hpp"
#include "columns/member/column_member.hpp"
#include "runtime/threads.hpp"
#include "contour/special/bessel_j0_j1.hpp"
#include "contour/max_modulus.hpp"
#include "six_point/six_point_driver.hpp"
#include "testkit_arrays.hpp"

namespace py = pybind11;

namespace {

using namespace testkit;

// The member-loop variant named `isa` ("best": the one a call picks), or invalid_argument
// when it is unknown or cannot run here.
const kv899::MemberVariant& usable_variant(const std::string& isa) {
    // A null result covers both an unknown name and a variant this machine cannot run, so the
    // message names both cases. The exception arrives in Python as ValueError.
    const kv899::MemberVariant* v = kv899::find_member_variant(isa.c_str());
    if (v == nullptr) throw std::invalid_argument("member-loop variant unknown or not usable here: " + isa);
    return *v;
}

// CPU seconds of the calling thread: unlike the wall clock, it does not count the time
// other processes hold the core, so unit costs stay comparable on a loaded machine.
double thread_seconds() {
    // Only differences between two readings on the same thread mean anything. Work done by other
    // threads is not counted, so this suits code that runs wholly on the caller.
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// ---- adaptive path: the six-point driver with a recording probe ----

// Spectral points met by one triple: head/tail points (kernel times J0) and ray points
// (kernel times a Hankel half, or bare when kind is 0).
struct Points {
    // Points are appended in the order of evaluation, and repeated ones are kept, so the length is
    // the number of evaluations.
    std::vector<cplx> j0_lam;
    std::vector<cplx> ray_lam;
    // Runs parallel to ray_lam: entry k is the kind of point k. RecRay appends to both in the same
    // call, and later loops index them together.
    std::vector<int> ray_kind;
};

// J0Core that records its points.
struct RecJ0 {
    // Not owned. Both the wrapped integrand and the point list must outlive this wrapper.
    const kv680::J0Core* f;
    Points* pts;
    void operator()(const cplx& lambda, cplx* out) const {
        // Records first and then forwards unchanged, so the driver gets the same six values as
        // without the probe and takes the same path.
        pts->j0_lam.push_back(lambda);
        (*f)(lambda, out);
    }
};

// Ray that records its points.
struct RecRay {
    const kv680::RayIntegrand* f;
    Points* pts;
    void operator()(double t, cplx* out) const {
        // The driver moves along a ray by the real parameter t, but the unit costs need the
        // complex point, so it is worked out here. With start = 1, dir = i and t = 2 the recorded
        // point is 1+2i.
        pts->ray_lam.push_back(f->start + t * f->dir);
        pts->ray_kind.push_back(f->kind);
        (*f)(t, out);
    }
};

// Probe handed to the driver: wraps its integrands in the recording ones above.
struct Recorder {
    Points* pts;
    // Takes the address of the driver's integrand, so the wrapper may be used only while that
    // integrand exists. The same holds for ray().
    RecJ0 j0(const kv680::J0Core& f) const { return RecJ0{&f, pts}; }
    RecRay ray(const kv680::RayIntegrand& f) const { return RecRay{&f, pts}; }
};

// The driver's steps for one triple, recording every spectral point; false when a ray
// did not go quiet.
bool recorded_triple(const kv680::SixSettings& s, double rho, double z, double zp, cplx* row, Points& pts) {
    // A fresh work stack for each triple, sized by the depth in the settings. The allocation is
    // harmless here because this run is not timed.
    kv_contour::AdaptiveStack<6> work(s.depth);
    // The points are added to pts without clearing it first, so the caller passes an empty Points
    // for each triple if the triples are to be kept apart.
    return kv680::six_point_triple(s, rho, z, zp, row, work, Recorder{&pts});
}

// Keeps a value alive so that timed loops are not optimised away.
struct Sink {
    // Running total over all results. It is returned to Python at the end, so the compiler has to
    // treat the summed values as used.
    double v = 0.0;
    void add(const cplx& c) { v += c.real() + c.imag(); }
};

}  // namespace

void add_perf(py::module_& m) {
    m.def(
        "six_point_points",
        [](double k_p, cplx k_m, double rho, double z, double zp, double rtol, double lam_mult, int depth,
           double detour, const darr& gx, const darr& gw) {
            // The settings hold raw pointers into gx and gw, which stay alive as parameters of
            // this function. The rule size is taken from gx, so gw must be at least as long.
            const kv680::SixSettings s{k_p, k_m, rtol, lam_mult, depth, detour, gx.data(), gw.data(),
                                       static_cast<int>(gx.shape(0))};
            Points pts;
            cplx row[6];
            // The points are returned even when this is false, so a triple whose rays did not go
            // quiet can still be examined.
            const bool ok = recorded_triple(s, rho, z, zp, row, pts);
            carr j0(static_cast<py::ssize_t>(pts.j0_lam.size()));
            std::copy(pts.j0_lam.begin(), pts.j0_lam.end(), j0.mutable_data());
            carr ray(static_cast<py::ssize_t>(pts.ray_lam.size()));
            std::copy(pts.ray_lam.begin(), pts.ray_lam.end(), ray.mutable_data());
            return py::make_tuple(ok, j0, ray);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
        py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
        "(rays went quiet, head and tail points, ray points) the six-point driver evaluates for one triple");
    m.def(
        "member_isas",
        []() {
            std::vector<std::string> out;
            for (const kv899::MemberVariant& v : kv899::KV_MEMBER_VARIANTS)
                if (v.available(kv899::cpu_features())) out.emplace_back(v.name);
            return py::make_tuple(out, kv899::best_member_variant().name);
        },
        "(usable member-loop variants, the one a call picks)");

    m.def(
        "own_vector_math",
        [](const darr& x, const std::string& isa) {
            const std::size_t n = static_cast<std::size_t>(x.shape(0));
            // Three separate outputs of length n, which the variant fills in one pass through raw
            // pointers.
            darr e(n), sn(n), cs(n);
            // The lookup is repeated here instead of using usable_variant because a variant can be
            // usable and still have no vector math of its own; own_math is null in that case and
            // must not be called.
            const kv899::MemberVariant* v = kv899::find_member_variant(isa.c_str());
            if (v == nullptr || v->own_math == nullptr)
                throw std::invalid_argument("no own vector math usable here for " + isa);
            v->own_math(x.data(), n, e.mutable_data(), sn.mutable_data(), cs.mutable_data());
            return py::make_tuple(e, sn, cs);
        },
        py::arg("x"), py::arg("isa"),
        "(exp, sin, cos) of x with the own vector math of avx2_own, avx512_own or neon_own");

    m.def(
        "column_member_isa",
        [](const carr& gp, const carr& gm, const carr& fac, double z, double zp, const std::string& isa) {
            // Checks the shapes before the variant is looked up, so if both are wrong the error
            // about the shapes is the one reported.
            const kv899::Scratch s = member_scratch(gp, gm, fac);
            const kv899::MemberVariant& loop = usable_variant(isa);
            carr out(6);
            // The variant is called like a function and writes its six sums straight into the new
            // array. Taking n from the scratch keeps it equal to the length of the g_p and g_m
            // parts.
            loop(s, s.gp_re.size(), z, zp, out.mutable_data());
            return out;
        },
        py::arg("gp"), py::arg("gm"), py::arg("fac"), py::arg("z"), py::arg("zp"), py::arg("isa"),
        "six sums of one member over a hand-built scratch with the member loop of one instruction set");

    m.def(
        "column_group_isa",
        [](const carr& gp, const carr& gm, const carr& fac, const darr& z, const darr& zp, const std::string& isa) {
            const kv899::Scratch s = member_scratch(gp, gm, fac);
            const kv899::MemberVariant& loop = usable_variant(isa);
            // g is unsigned, so the test g < 1 below means an empty z. An empty group is refused,
            // as are one larger than KV_MEMBER_GROUP and a zp whose length differs from that of z.
            const std::size_t g = static_cast<std::size_t>(z.shape(0));
            if (g < 1 || g > kv899::KV_MEMBER_GROUP || zp.shape(0) != z.shape(0))
                throw std::invalid_argument("need 1 to KV_MEMBER_GROUP members");
            carr out({static_cast<py::ssize_t>(g), static_cast<py::ssize_t>(6)});
            // Results are stored member after member, so value k of member j is element 6 * j + k:
            // for member 2, value 3, that is element 15. This matches the C order of the (g, 6)
            // array.
            loop.group(s, s.gp_re.size(), z.data(), zp.data(), g, out.mutable_data(), kv899::MemberPause{});
            return out;
        },
        py::arg("gp"), py::arg("gm"), py::arg("fac"), py::arg("z"), py::arg("zp"), py::arg("isa"),
        "rows of up to KV_MEMBER_GROUP members evaluated together by the member loop of one instruction set");
    // Exported so that Python code can build groups up to the limit without repeating the number,
    // which would go stale if the constant changed.
    m.attr("KV_MEMBER_GROUP") = kv899::KV_MEMBER_GROUP;

    m.def(
        "six_columns_isa",
        [](double k_p, cplx k_m, const darr& rho, const iarr& offsets, const darr& z, const darr& zp,
           double lam_mult, int p, double detour, int n_threads, const darr& gx, const darr& gw,
           const std::string& isa) {
            // Looked up before the driver starts, so an unknown or unusable name fails before any
            // column work is done.
            const kv899::MemberVariant& member = usable_variant(isa);
            return kv_binding::six_rows_call<kv899::ColumnsJob<kv899::NoHook>>(
                columns_args(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw), n_threads,
                kv899::default_scratch_budget(), kv899::NoHook{}, member);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
        py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
        py::arg("isa"), "the columns driver with the member loop of one instruction set (scalar, avx2, avx512, best)");

    m.def(
        "column_build_seconds",
        [](double rho, double k_p, cplx k_m, double dz_min, double lam_mult, int p, double detour, const darr& gx,
           const darr& gw, int reps) {
            std::vector<double> rule, factors;
            // Stays 0 when reps is 0, and both lists are then empty. Otherwise each rep builds the
            // same rule, so the value of the last one stands for them all.
            std::size_t n = 0;
            for (int r = 0; r < reps; ++r) {
                // Declared inside the loop so that each rep pays for growing the vectors again. A
                // scratch kept between reps would already have its capacity, and later reps would
                // look cheaper than the first.
                kv899::Scratch s;
                const double t0 = thread_seconds();
                kv899::column_rule(rho, k_p, k_m, dz_min, lam_mult, p, detour, gx.data(), gw.data(),
                                   static_cast<int>(gx.shape(0)), s);
                rule.push_back(thread_seconds() - t0);
                // Read again after the push_back, so growing the list of rule times is not charged
                // to the factors.
                const double t1 = thread_seconds();
                kv899::column_factors(cplx(k_p, 0.0), k_m, s);
                factors.push_back(thread_seconds() - t1);
                n = s.lam.size();
            }
            return py::make_tuple(n, rule, factors);
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("dz_min"), py::arg("lam_mult"), py::arg("p"),
        py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("reps"),
        "(N, thread CPU seconds of column_rule per rep, of column_factors per rep), one fresh scratch per rep");

    m.def(
        "bessel_j0",
        [](const carr& z) {
            carr out(z.shape(0));
            // Runs over shape(0) elements of the flat data, so z is expected to be
            // one-dimensional.
            for (py::ssize_t i = 0; i < z.shape(0); ++i) out.mutable_data()[i] = kv_contour::bessel_j0(z.data()[i]);
            return out;
        },
        py::arg("z"), "J0 alone at each z (the head, tail and column rule's evaluation)");

    m.def(
        "size_tests",
        [](const carr& r, const carr& d, double rtol, double scale) {
            if (r.shape(0) != 6 || d.shape(0) != 6) throw std::invalid_argument("need two six-vectors");
            const cplx* rv = r.data();
            const cplx* dv = d.data();
            // The tests written out with a hypot per component.
            const double M = kv_contour::max_modulus<6>(rv);
            const double E = kv_contour::max_modulus<6>(dv);
            // The reference is the largest of scale, M and 1e-300. With scale = 2, M = 5 and rtol
            // = 1e-6 it is 5, so E may be at most 5e-6.
            double ref = scale;
            if (M > ref) ref = M;
            // Written as a negated comparison so that a NaN is replaced by the floor as well; ref
            // < 1e-300 would be false for NaN and let it through. The floor keeps the bound above
            // zero when both scale and M are 0.
            if (!(ref >= 1e-300)) ref = 1e-300;
            const bool within = E <= rtol * ref;
            // Measured against M alone, without scale or floor, so M == 0 has to be settled
            // separately: 0 < rtol * 0 would be false. This test is strict, while the segment test
            // above accepts equality. With rtol = 1e-3 and M = 2, a panel with E = 1e-3 is quiet,
            // being below 2e-3.
            const bool quiet = M == 0.0 || E < rtol * M;
            // The two inner tuples have the same order, segment test then quiet test, so the
            // caller can compare them directly.
            return py::make_tuple(
                py::make_tuple(kv_contour::within_tolerance<6>(rv, dv, rtol, scale),
                               kv_contour::quiet_panel<6>(rv, dv, rtol)),
                py::make_tuple(within, quiet));
        },
        py::arg("r"), py::arg("d"), py::arg("rtol"), py::arg("scale"),
        "((segment test, quiet test) as the path decides them, (the same by hypot moduli)) for the "
        "estimate r and difference d, or the running total r and panel d");

    m.def("set_omp_threads", [](int n) { kv_runtime::set_max_threads(n); }, py::arg("n"),
          "sets the calling thread's default OpenMP team size (the batch path's thread count)");

    m.def(
        "six_point_probe",
        [](double k_p, cplx k_m, const darr& rho, const darr& z, const darr& zp, double rtol, double lam_mult,
           int depth, double detour, const darr& gx, const darr& gw, int reps) {
            // The number of triples comes from rho alone. z and zp are read through raw pointers
            // at the same indices, so they must be at least as long.
            const std::int64_t n = rho.shape(0);
            const kv680::SixSettings s{k_p, k_m, rtol, lam_mult, depth, detour, gx.data(), gw.data(),
                                       static_cast<int>(gx.shape(0))};
            // Created while the GIL is still held; the loop below only writes into its memory.
            carr rows({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
            // One list per triple, because the timing loops need the points together with the rho,
            // z and zp they belong to.
            std::vector<Points> pts(static_cast<std::size_t>(n));
            std::int64_t n_j0 = 0, n_hankel = 0, n_bare = 0;
            bool ok = true;
            {
                // This first pass records the points and is not timed, so the cost of recording
                // does not enter the figures below.
                py::gil_scoped_release release;
                for (std::int64_t i = 0; i < n; ++i) {
                    Points& p = pts[static_cast<std::size_t>(i)];
                    // The call stands on the left of && so that it runs even after an earlier
                    // triple has failed; the other way round, the remaining rows and points would
                    // be missing. Triple i writes elements 6 * i to 6 * i + 5 of rows.
                    ok = recorded_triple(s, rho.data()[i], z.data()[i], zp.data()[i], rows.mutable_data() + 6 * i, p) && ok;
                    n_j0 += static_cast<std::int64_t>(p.j0_lam.size());
                    // The conditional picks which counter to raise. Kinds 1, 2 and 0 on three
                    // points give n_hankel = 2 and n_bare = 1.
                    for (int kind : p.ray_kind) (kind == 1 || kind == 2 ? n_hankel : n_bare) += 1;
                }
            }
            // Unit costs on exactly the recorded points, each timed `reps` times.
            std::vector<double> t_driver, t_kernel, t_j0, t_hankel;
            Sink sink;
            {
                py::gil_scoped_release release;
                const cplx kp{k_p, 0.0};
                std::vector<cplx> row(6);
                // Allocated once outside the timed loops and used again for each triple, so the
                // driver time does not include setting up the stack, unlike the recording pass.
                kv_contour::AdaptiveStack<6> work(s.depth);
                for (int r = 0; r < reps; ++r) {
                    // The production driver on the same triples, then each unit cost.
                    double t0 = thread_seconds();
                    for (std::int64_t i = 0; i < n; ++i) {
                        // Called without a probe, so nothing is recorded while the clock runs. It
                        // takes the same inputs as the recording pass, which is what makes the
                        // driver time comparable with the sum of the unit costs.
                        kv680::six_point_triple(s, rho.data()[i], z.data()[i], zp.data()[i], row.data(), work);
                        sink.add(row[5]);
                    }
                    t_driver.push_back(thread_seconds() - t0);
                    // The clock is read anew after each push_back, so storing one result is not
                    // charged to the next measurement.
                    t0 = thread_seconds();
                    for (std::int64_t i = 0; i < n; ++i) {
                        const Points& p = pts[static_cast<std::size_t>(i)];
                        // Built once per triple, since z and zp differ between triples, and then
                        // used at all points of that triple. The squares are computed here as
                        // make_core does in testkit_contour.cpp.
                        const kv680::CoreSix core{z.data()[i], zp.data()[i], kp, k_m, kp * kp, k_m * k_m};
                        cplx out[6];
                        for (const cplx& l : p.j0_lam) {
                            core(l, out);
                            sink.add(out[5]);
                        }
                        // The kernel is evaluated at ray points as well as at head and tail
                        // points, so its time covers n_j0 + n_hankel + n_bare evaluations. Divide
                        // by that sum to get the cost of one.
                        for (const cplx& l : p.ray_lam) {
                            core(l, out);
                            sink.add(out[5]);
                        }
                    }
                    t_kernel.push_back(thread_seconds() - t0);
                    t0 = thread_seconds();
                    for (std::int64_t i = 0; i < n; ++i) {
                        const double rh = rho.data()[i];
                        for (const cplx& l : pts[static_cast<std::size_t>(i)].j0_lam) {
                            // J0 takes lambda * rho. Since rho is real, scaling the two parts
                            // separately is enough and avoids a full complex product. This time
                            // covers n_j0 evaluations.
                            sink.add(kv_contour::bessel_j0(cplx(l.real() * rh, l.imag() * rh)));
                        }
                    }
                    t_j0.push_back(thread_seconds() - t0);
                    t0 = thread_seconds();
                    for (std::int64_t i = 0; i < n; ++i) {
                        const double rh = rho.data()[i];
                        const Points& p = pts[static_cast<std::size_t>(i)];
                        for (std::size_t k = 0; k < p.ray_lam.size(); ++k) {
                            const int kind = p.ray_kind[k];
                            // Bare points have no Hankel factor and are passed over, so t_hankel
                            // covers exactly n_hankel evaluations. The test must stay the same as
                            // the one that counts them above.
                            if (kind != 1 && kind != 2) continue;
                            const cplx& l = p.ray_lam[k];
                            sink.add(kv_contour::hankel0(cplx(l.real() * rh, l.imag() * rh), kind));
                        }
                    }
                    t_hankel.push_back(thread_seconds() - t0);
                }
            }
            // Built after the block that released the GIL has ended, because creating Python
            // objects needs the lock.
            py::dict d;
            // True only if the rays of all triples went quiet; with no triples it keeps its
            // initial value, true.
            d["ok"] = ok;
            d["rows"] = rows;
            d["n_j0"] = n_j0;
            d["n_hankel"] = n_hankel;
            d["n_bare"] = n_bare;
            // Each of the four time lists has one entry per rep, covering all triples together, so
            // the caller can take the smallest or the median before dividing by a count.
            d["t_driver"] = t_driver;
            d["t_kernel"] = t_kernel;
            d["t_j0"] = t_j0;
            d["t_hankel"] = t_hankel;
            // Returning the total makes the timed results visible outside the function; the number
            // itself has no meaning and grows with reps.
            d["sink"] = sink.v;
            return d;
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
        py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("reps"),
        "the six-point driver's steps with recording integrands: rows, evaluation counts (head and tail, ray "
        "with Hankel, bare ray) and, per rep, the thread CPU seconds of the production driver on all triples, "
        "of the bare kernel on every point, of J0 on the head and tail points and of the Hankel value on the "
        "ray points");
}
