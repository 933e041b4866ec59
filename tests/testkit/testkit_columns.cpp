// Test access to the columns path: the node count, one column's rule and factors,
// the member loop on a hand-built scratch, the split, and the whole driver with a
// memory budget of the test's choosing and a hook that throws inside a work item.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/six_rows_call.hpp"
#include "columns/paths/columns_job.hpp"
#include "columns/paths/grid_job.hpp"
#include "columns/rule/column_count.hpp"
#include "columns/paths/columns_plan.hpp"
#include "runtime/memory_limit.hpp"
#include "testkit_arrays.hpp"

namespace py = pybind11;

namespace {

using namespace testkit;

// Copies the values into a new one-dimensional array that owns its memory, so the source vector
// may be destroyed afterwards. An empty vector gives an array of length 0.
carr to_array(const std::vector<cplx>& v) {
    carr a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Joins split real and imaginary parts into one complex array. The length comes from re alone, so
// im must hold at least as many values. For example, re = {1, 2} and im = {3, 4} give 1+3i and
// 2+4i.
carr parts(const std::vector<double>& re, const std::vector<double>& im) {
    carr a(static_cast<py::ssize_t>(re.size()));
    for (std::size_t i = 0; i < re.size(); ++i) a.mutable_data()[i] = cplx(re[i], im[i]);
    return a;
}

// Throws inside the work item of (column, member); member -1 is the column's build.
struct FailAt {
    // Index compared with the column passed to the hook. Both this and member must match before
    // anything is thrown, so a pair that no work item carries lets a run finish undisturbed.
    std::int64_t column;
    std::int64_t member;
    int kind;  // 1: std::bad_alloc, 2: std::runtime_error
    // Reads only its own fields and changes nothing, so concurrent work items can call one
    // instance. With column = 2 and member = -1, the call (2, 0) returns and the call (2, -1)
    // throws.
    void operator()(std::int64_t c, std::int64_t m) const {
        if (c != column || m != member) return;
        // The two kinds let a caller tell an allocation failure from an ordinary error: pybind11
        // turns std::bad_alloc into MemoryError and std::runtime_error into RuntimeError. A kind
        // other than 1 ends in the second throw.
        if (kind == 1) throw std::bad_alloc();
        throw std::runtime_error("injected failure in column " + std::to_string(c) + ", member " +
                                 std::to_string(m));
    }
};

}  // namespace

void add_columns(py::module_& m) {
    m.def(
        "column_node_count",
        [](double rho, double k_p, cplx k_m, double dz_min, double lam_mult, int p, double detour, int ng,
           double node_cap, double ray_decay, double ray_step, bool branch_seeds) {
            // The braced triple sets the rule's shape by position: decay, step, then branch seeds.
            // When the caller leaves them out, the Python defaults below supply KV_DECAY,
            // KV_RAY_STEP and true.
            const kv899::RuleCount rc = kv899::column_node_count(rho, k_p, k_m, dz_min, lam_mult, p, detour, ng,
                                                                 node_cap, {ray_decay, ray_step, branch_seeds});
            // Indexed by the integer value of the status, so the order here must follow the
            // enumerators. A new status needs a new name at the same position, or the lookup would
            // read past the end of the table.
            const char* names[] = {"ok", "rays_stall", "breaks_stall", "over_cap"};
            py::dict d;
            d["status"] = names[static_cast<int>(rc.status)];
            d["p_head"] = rc.p_head;
            d["p_real"] = rc.p_real;
            d["p_ray"] = rc.p_ray;
            d["rays"] = rc.rays;
            // By the formula in the description below, ng = 16, p = 1, p_head = 4, p_real = 3,
            // rays = 2 and p_ray = 5 give 16 * 2 * (4 + 3 + 2 * 5) = 544 nodes.
            d["nodes"] = rc.nodes;
            return d;
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("dz_min"), py::arg("lam_mult"), py::arg("p"),
        py::arg("detour"), py::arg("ng"), py::arg("node_cap"), py::arg("ray_decay") = kv_contour::KV_DECAY,
        py::arg("ray_step") = kv_contour::KV_RAY_STEP, py::arg("branch_seeds") = true,
        "node count N = ng*2^p*(P_h + P_r + r*P_y) of a column rule (of the given shape), without building it");

    m.def(
        "column_scratch",
        [](double rho, double k_p, cplx k_m, double dz_min, double lam_mult, int p, double detour, const darr& gx,
           const darr& gw) {
            kv899::Scratch s;
            // Fills the scratch with the rule. This has to come before column_factors, which works
            // on the same scratch. The rule size is the length of gx, so gw must have at least as
            // many entries.
            kv899::column_rule(rho, k_p, k_m, dz_min, lam_mult, p, detour, gx.data(), gw.data(),
                               static_cast<int>(gx.shape(0)), s);
            kv899::column_factors(cplx(k_p, 0.0), k_m, s);
            const std::size_t n = s.lam.size();
            // The scratch keeps the factors flat, six runs of n values, which is the memory order
            // of a C-ordered (6, n) array. One running index therefore copies them all: with n =
            // 100, row 2, node 5 is element 205 on both sides.
            carr fac({static_cast<py::ssize_t>(6), static_cast<py::ssize_t>(n)});
            for (std::size_t i = 0; i < 6 * n; ++i) fac.mutable_data()[i] = cplx(s.fac_re[i], s.fac_im[i]);
            py::dict d;
            d["lam"] = to_array(s.lam);
            d["lam_w"] = to_array(s.lam_w);
            d["gp"] = parts(s.gp_re, s.gp_im);
            d["gm"] = parts(s.gm_re, s.gm_im);
            d["fac"] = fac;
            return d;
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("dz_min"), py::arg("lam_mult"), py::arg("p"),
        py::arg("detour"), py::arg("gx"), py::arg("gw"),
        "one column's rule and factors: lam, lam_w, gp, gm and fac (6, N)");

    m.def(
        "column_member",
        [](const carr& gp, const carr& gm, const carr& fac, double z, double zp) {
            // Rejects mismatched shapes with std::invalid_argument, seen in Python as ValueError,
            // before the member loop reads n values of each part and 6 * n factors.
            const kv899::Scratch s = member_scratch(gp, gm, fac);
            const std::size_t n = s.gp_re.size();
            std::vector<cplx> out(6);
            kv899::column_member(s, n, z, zp, out.data());
            return to_array(out);
        },
        py::arg("gp"), py::arg("gm"), py::arg("fac"), py::arg("z"), py::arg("zp"),
        "six sums of one member over a hand-built scratch (gp, gm of length N, fac of shape (6, N))");

    m.def(
        "columns_split",
        [](const darr& rho, const iarr& offsets, const darr& z, int n_threads) {
            // Length-0 array passed as both gx and gw, since the split is asked for without a
            // quadrature rule.
            const darr none(0);
            // Only rho, offsets, z and the thread count vary between calls. The other arguments
            // are fixed, and z also serves as zp, so each z - zp in this input is 0.
            kv899::ColumnsInput input(columns_args(1.0, cplx(1.0, 0.0), rho, offsets, z, z, 1.0, 0, 0.0, none, none));
            kv899::ColumnsCall call = input.call();
            // Set by hand because the rule arrays handed over are empty.
            call.ng = 1;
            // The requested thread number first goes through column_threads and then through the
            // plan, so the T returned is the plan's own count and may differ from n_threads.
            const kv899::ColumnsPlan plan = kv899::plan_columns(call, kv899::column_threads(n_threads), 1e300);
            return py::make_tuple(plan.threads, plan.small, plan.big);
        },
        py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("n_threads"),
        "(T, small columns, big columns) of a call's split");

    m.def("default_scratch_budget", &kv899::default_scratch_budget,
          "bytes of column scratch a call may hold at once");

    m.def(
        "scratch_budget_from",
        [](const std::string& cgroup_root, const std::string& proc_cgroup, double rlimit_as, double physical) {
            // The four sources are set by position and must stay in the field order of
            // MemorySources. The limit is found first, and scratch_budget then turns it into the
            // bytes a call may hold.
            return kv899::scratch_budget(
                kv_runtime::memory_limit(kv_runtime::MemorySources{cgroup_root, proc_cgroup, rlimit_as, physical}));
        },
        py::arg("cgroup_root"), py::arg("proc_cgroup"), py::arg("rlimit_as"), py::arg("physical"),
        "the scratch budget with the limits read from a control-group tree at cgroup_root, the group list "
        "proc_cgroup, and the given address-space limit and physical memory (bytes; < 0 reads the process's own)");

    m.def(
        "six_columns_run",
        [](double k_p, cplx k_m, const darr& rho, const iarr& offsets, const darr& z, const darr& zp,
           double lam_mult, int p, double detour, int n_threads, const darr& gx, const darr& gw,
           double budget_bytes, std::int64_t fail_column, std::int64_t fail_member, int fail_kind) {
            // The values after the thread count are passed on for the job: the budget, then the
            // hook. six_columns_isa in testkit_perf.cpp goes through the same call with NoHook in
            // place of FailAt.
            return kv_binding::six_rows_call<kv899::ColumnsJob<FailAt>>(
                columns_args(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw), n_threads, budget_bytes,
                FailAt{fail_column, fail_member, fail_kind});
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
        py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
        py::arg("budget_bytes"), py::arg("fail_column"), py::arg("fail_member"), py::arg("fail_kind"),
        "the columns entry with a chosen scratch budget; throws std::bad_alloc "
        "(fail_kind 1) or std::runtime_error (2) in the work item of (fail_column, fail_member), member -1 "
        "being the column's build");

    m.def(
        "six_grid_run",
        [](double k_p, cplx k_m, const darr& rho, const iarr& z_offsets, const darr& z, const iarr& zp_offsets,
           const darr& zp, double lam_mult, int p, double detour, int n_threads, const darr& gx, const darr& gw,
           double budget_bytes, bool products) {
            // One generic lambda serves the double and the int64 arrays by taking the element type
            // from the array's own value_type. It passes on raw data pointers, which stay valid
            // because the arrays are parameters of the enclosing function and live until it
            // returns.
            auto v = [](const auto& a) {
                return kv_runtime::ArgArray<typename std::decay_t<decltype(a)>::value_type>{
                    a.data(), static_cast<std::int64_t>(a.size()), static_cast<int>(a.ndim())};
            };
            // Filled by position, so a field added to or moved in GridArgs or RuleShape must be
            // followed here. The decay and ray step are the same constants that column_node_count
            // uses as defaults.
            const kv899::GridArgs args{k_p,         k_m,      v(rho),   v(z_offsets), v(z),  v(zp_offsets), v(zp),
                                       lam_mult,    p,        detour,   v(gx),        v(gw), true,
                                       kv_contour::RuleShape{kv_contour::KV_DECAY, kv_contour::KV_RAY_STEP, true, true}};
            return kv_binding::six_rows_call<kv899::GridJob>(args, n_threads, budget_bytes, products);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z_offsets"), py::arg("z"), py::arg("zp_offsets"),
        py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"), py::arg("gx"),
        py::arg("gw"), py::arg("budget_bytes"), py::arg("products"),
        "the product entry with a chosen scratch budget; products=False evaluates every pair with the member "
        "loop on the same rule");
}
