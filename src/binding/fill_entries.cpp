// Bindings of the fill's own steps: rows interpolated in rho into the caller's array, row
// copies between the caller's arrays, the stable sorting order of an array, and the merge of sorted distances into columns. The
// index arrays are copied and checked with the lock held; the work runs with it released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/arrays.hpp"
#include "binding/registration.hpp"
#include "binding/unlocked.hpp"
#include "columns/paths/columns_plan.hpp"
#include "fill/copy_rows.hpp"
#include "fill/interpolate_rows.hpp"
#include "fill/stable_order.hpp"
#include "runtime/format.hpp"

namespace py = pybind11;

namespace {

using kv_binding::IntArray;
using kv_binding::RealArray;
using kv_runtime::format;
using CplxArray = py::array_t<std::complex<double>, kv_binding::KV_ARRAY_FLAGS>;

constexpr const char* KV_INTERPOLATE_DOC =
    R"doc(Rows interpolated in rho from one band's node values, written into `out`. Member i (of column[i], at position x[column[i]] and distance rho[column[i]], key key[i]) takes the barycentric weights of x_nodes (with `weights`) at its position, normalised to sum 1 and shared by the members of a column, and f = sum_j c_j f_nodes[key, j], summed node by node. Its estimate is (miss[key] + node_estimate * sum_j |c_j| node_size[key, j]) / max|f| (with `floor`: min of that and max(miss[key] / max|f|, rounding_level)); where it is finite and at most `limit`, out[member[i]] = f / (scale * s) with s = e^(j k_p R) R q / (1 + q), q = (k_p R)^2, R = hypot(rho, dz[key]), done[member[i]] = 1 and estimate[member[i]] = the estimate; other members are left as they are. column must be nondecreasing and member increasing. Rows do not depend on n_threads (taken as in six_columns).)doc";

constexpr const char* KV_COPY_DOC =
    R"doc(dst[dst_index[i]] = src[src_index[i]] for every i, rows being the arrays' first axis (None: the identity; at least one index, or equal row counts). src and dst have one dtype and one row shape; dst is written in place and must be C-contiguous, aligned and writable; dst_index must not repeat a row. Nothing is written when an argument is refused.)doc";

constexpr const char* KV_MERGE_DOC =
    R"doc(The indices of the increasing distances `levels` that start a column: index 0 does, and after a start at i the next is the first index whose level exceeds reach[i] (reach[i] >= levels[i]).)doc";

constexpr const char* KV_ORDER_DOC =
    R"doc(NumPy's argsort(values, kind="stable") of a 1-d float64 or int64 array -> int64 order: equal values in input order, NaN last. The order does not depend on n_threads (taken as in six_columns).)doc";

/// A caller's array the entry writes into: its dtype, C order, alignment and writability checked.
template <class T>
T* writable(const py::array& a, const char* name, const char* dtype_name) {
    // The identity test settles the common case cheaply; equal also accepts a separate but
    // equivalent dtype object. Nothing is converted: a converted copy would receive the writes and
    // the caller's array would stay unchanged.
    if (!py::dtype::of<T>().is(a.dtype()) && !a.dtype().equal(py::dtype::of<T>()))
        throw py::type_error(format("%s must be a %s array, got dtype %s", name, dtype_name,
                                    std::string(py::str(a.dtype())).c_str()));
    // The workers address elements by plain pointer arithmetic, which needs C order without gaps
    // and aligned elements.
    const int flags = a.flags();
    if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) || !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::value_error(format("%s must be C-contiguous and aligned", name));
    if (!a.writeable()) throw py::value_error(format("%s must be writable", name));
    // The const is cast away only after the writable check above, so a read-only array does not
    // reach this line.
    return static_cast<T*>(const_cast<void*>(a.data()));
}

// what names the source of the expected length, so the message reads for example "weights must
// have len(x_nodes) = 8 entries, got 7".
void check_length(const char* name, std::int64_t got, const char* what, std::int64_t want) {
    if (got != want)
        throw py::value_error(format("%s must have %s = %lld entries, got %lld", name, what,
                                     static_cast<long long>(want), static_cast<long long>(got)));
}

// Needed besides the length checks, because size() counts all elements: a 2 by 3 array would pass
// for one of length 6.
void check_1d(const char* name, py::ssize_t ndim) {
    if (ndim != 1) throw py::value_error(format("%s must be 1-d, got %lld dimensions", name, static_cast<long long>(ndim)));
}

/// Copies an index array, checking every entry in [0, bound).
std::vector<std::int64_t> checked_index(const IntArray& a, const char* name, std::int64_t bound, const char* what) {
    // The entries are checked in the copy, not in the caller's array, so a write from another
    // Python thread after the lock is released cannot bring in an unchecked index. Negative values
    // do not count from the end as in Python: with bound 5, both -1 and 5 are refused.
    check_1d(name, a.ndim());
    std::vector<std::int64_t> v(a.data(), a.data() + a.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] < 0 || v[i] >= bound)
            throw py::value_error(format("%s[%lld] = %lld is outside [0, %lld) (%s)", name, static_cast<long long>(i),
                                         static_cast<long long>(v[i]), static_cast<long long>(bound), what));
    return v;
}

// Checks everything before any work starts: input shapes, scalars, output arrays, index ranges,
// then index order. A refused argument therefore leaves out, done and estimate untouched. The
// index arrays are copied; the floating-point arrays are passed on as pointers.
void interpolate_rows_entry(double k_p, const RealArray& x_nodes, const RealArray& weights, const CplxArray& f_nodes,
                      const RealArray& dz, const RealArray& node_size, double node_estimate, const RealArray& miss,
                      const RealArray& x,
                      const RealArray& rho, const IntArray& column, const IntArray& member, const IntArray& key,
                      const RealArray& scale, double limit, bool floor, double rounding_level, const py::array& out,
                      const py::array& done, const py::array& estimate, int n_threads) {
    for (const auto& [name, a] : {std::pair<const char*, const RealArray*>{"x_nodes", &x_nodes}, {"weights", &weights},
                                  {"dz", &dz}, {"miss", &miss}, {"x", &x}, {"rho", &rho},
                                  {"scale", &scale}})
        check_1d(name, a->ndim());
    const std::int64_t nodes = x_nodes.size();
    if (nodes < 1) throw py::value_error("x_nodes must hold at least one node");
    check_length("weights", weights.size(), "len(x_nodes)", nodes);
    check_length("scale", scale.size(), "the row's", 6);
    // Axis 0 is the key, axis 1 the node, axis 2 the six components. The key count found here
    // fixes the lengths of dz and miss and the rows of node_size.
    if (f_nodes.ndim() != 3 || f_nodes.shape(1) != nodes || f_nodes.shape(2) != 6)
        throw py::value_error(format("f_nodes must have shape (keys, %lld, 6)", static_cast<long long>(nodes)));
    const std::int64_t keys = f_nodes.shape(0);
    check_length("dz", dz.size(), "len(f_nodes)", keys);
    if (node_size.ndim() != 2 || node_size.shape(0) != keys || node_size.shape(1) != nodes)
        throw py::value_error(format("node_size must have shape (len(f_nodes), len(x_nodes)) = (%lld, %lld)",
                                     static_cast<long long>(keys), static_cast<long long>(nodes)));
    // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false.
    if (!(node_estimate >= 0.0)) throw py::value_error(format("node_estimate must be >= 0, got %g", node_estimate));
    check_length("miss", miss.size(), "len(f_nodes)", keys);
    check_length("rho", rho.size(), "len(x)", x.size());
    // The first test refuses zero, negative values and NaN, the second infinity.
    if (!(k_p > 0.0) || !std::isfinite(k_p)) throw py::value_error(format("k_p must be finite and > 0, got %g", k_p));
    if (out.ndim() != 2 || out.shape(1) != 6) throw py::value_error("out must have shape (rows, 6)");
    // Each output must have exactly the dtype named here, since the workers write through typed
    // pointers.
    auto* out_rows = writable<std::complex<double>>(out, "out", "complex128");
    auto* done_rows = writable<std::uint8_t>(done, "done", "uint8");
    auto* estimates = writable<double>(estimate, "estimate", "float64");
    const std::int64_t rows = out.shape(0);
    check_1d("done", done.ndim());
    check_1d("estimate", estimate.ndim());
    check_length("done", done.shape(0), "len(out)", rows);
    check_length("estimate", estimate.shape(0), "len(out)", rows);
    // Each index has its own bound: column selects an entry of x and rho, member a row of the
    // three outputs, key a row of f_nodes, dz, miss and node_size.
    const std::vector<std::int64_t> cols = checked_index(column, "column", x.size(), "a column of x");
    const std::vector<std::int64_t> rows_of = checked_index(member, "member", rows, "a row of out");
    const std::vector<std::int64_t> keys_of = checked_index(key, "key", keys, "a key of f_nodes");
    const auto m = static_cast<std::int64_t>(cols.size());
    check_length("member", static_cast<std::int64_t>(rows_of.size()), "len(column)", m);
    check_length("key", static_cast<std::int64_t>(keys_of.size()), "len(column)", m);
    // column may repeat, as 0, 0, 2, which keeps the members of a column next to each other.
    // member must grow strictly, so 3, 3 is refused; that also means no output row belongs to two
    // members. With none or one member the loop does not run.
    for (std::int64_t i = 1; i < m; ++i) {
        if (cols[i] < cols[i - 1])
            throw py::value_error(format("column must be nondecreasing: column[%lld] < column[%lld]",
                                         static_cast<long long>(i), static_cast<long long>(i - 1)));
        if (rows_of[i] <= rows_of[i - 1])
            throw py::value_error(format("member must be increasing: member[%lld] <= member[%lld]",
                                         static_cast<long long>(i), static_cast<long long>(i - 1)));
    }
    // The struct just borrows pointers. cols, rows_of and keys_of are locals and must outlive the
    // call at the end; the Python arrays are kept alive by the references of this call.
    kv_fill::InterpolateArgs a;
    a.x_nodes = x_nodes.data();
    a.weights = weights.data();
    a.nodes = nodes;
    a.f_nodes = f_nodes.data();
    a.dz = dz.data();
    a.node_size = node_size.data();
    a.node_estimate = node_estimate;
    a.miss = miss.data();
    a.keys = keys;
    a.x = x.data();
    a.rho = rho.data();
    a.columns = x.size();
    a.column = cols.data();
    a.member = rows_of.data();
    a.key = keys_of.data();
    a.members = m;
    a.scale = scale.data();
    a.k_p = k_p;
    a.limit = limit;
    a.floor = floor;
    a.rounding_level = rounding_level;
    a.out = out_rows;
    a.done = done_rows;
    a.estimate = estimates;
    // The thread count is settled while the lock is still held; the lambda below touches no Python
    // object, as it must not once the lock is released.
    const int threads = kv899::column_threads(n_threads);
    kv_binding::run_unlocked([&](kv_runtime::Stop& stop) { kv_fill::interpolate_rows(a, threads, stop); });
}

// A 0-d array has no first axis to count rows along, so it gets its own message.
std::int64_t row_count(const py::array& a, const char* name) {
    if (a.ndim() < 1) throw py::value_error(format("%s must have at least one dimension", name));
    return a.shape(0);
}

// Rows are moved as blocks of bytes, without looking at the elements. Hence the equal dtypes and
// equal row shapes: a difference in either would reinterpret the data instead of converting it.
void copy_rows_entry(const py::array& src, const std::optional<IntArray>& src_index, const py::array& dst,
               const std::optional<IntArray>& dst_index, int n_threads) {
    if (!src.dtype().equal(dst.dtype()))
        throw py::type_error(format("src and dst must have one dtype, got %s and %s",
                                    std::string(py::str(src.dtype())).c_str(), std::string(py::str(dst.dtype())).c_str()));
    const std::int64_t src_rows = row_count(src, "src"), dst_rows = row_count(dst, "dst");
    if (src.ndim() != dst.ndim()) throw py::value_error("src and dst must have one row shape");
    // Starts at axis 1, since the row counts may differ when an index is given.
    for (py::ssize_t d = 1; d < src.ndim(); ++d)
        if (src.shape(d) != dst.shape(d)) throw py::value_error("src and dst must have one row shape");
    // src may be copied into C order, but dst may not: the copy would take the writes in its
    // place.
    const int flags = dst.flags();
    if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) || !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::value_error("dst must be C-contiguous and aligned");
    if (!dst.writeable()) throw py::value_error("dst must be writable");
    // src in C order (a copy where it is not), kept alive for the call
    const py::array source = py::array::ensure(src, py::array::c_style);
    // ensure reports failure by an empty handle and not by an exception, so it is tested here.
    if (!source) throw py::value_error("src cannot be read as a C-contiguous array");
    std::vector<std::int64_t> from, to;
    if (src_index) from = checked_index(*src_index, "src_index", src_rows, "a row of src");
    if (dst_index) to = checked_index(*dst_index, "dst_index", dst_rows, "a row of dst");
    std::int64_t n = 0;
    // n is the number of row copies. With both indices they pair up entry by entry, so their
    // lengths must agree.
    if (src_index && dst_index) {
        check_length("dst_index", static_cast<std::int64_t>(to.size()), "len(src_index)",
                     static_cast<std::int64_t>(from.size()));
        n = static_cast<std::int64_t>(from.size());
    } else if (src_index) {
        // Without dst_index the rows go to dst in order, so src_index needs one entry per dst row:
        // [4, 0, 4] fills a dst of three rows. Repeats are fine on the source side.
        n = static_cast<std::int64_t>(from.size());
        check_length("src_index", n, "len(dst)", dst_rows);
    } else if (dst_index) {
        // Without src_index every source row is used once, in order, so dst_index needs one entry
        // per src row. Rows of dst that it does not name keep their contents.
        n = static_cast<std::int64_t>(to.size());
        check_length("dst_index", n, "len(src)", src_rows);
    } else {
        check_length("dst", dst_rows, "len(src)", src_rows);
        n = src_rows;
    }
    if (dst_index) {  // two writes of one row would race
        // One flag per dst row finds repeats in a single pass without sorting: [2, 0, 2] is
        // refused at entry 2. Only dst_index needs this, as the identity cannot repeat.
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(dst_rows), 0);
        for (std::size_t i = 0; i < to.size(); ++i) {
            if (seen[static_cast<std::size_t>(to[i])])
                throw py::value_error(format("dst_index[%lld] = %lld repeats a row", static_cast<long long>(i),
                                             static_cast<long long>(to[i])));
            seen[static_cast<std::size_t>(to[i])] = 1;
        }
    }
    // Starting at 1 makes a row of a 1-d array a single item. Rows of shape (6,) in complex128
    // give 6 * 16 = 96 bytes.
    std::int64_t row_items = 1;
    for (py::ssize_t d = 1; d < src.ndim(); ++d) row_items *= src.shape(d);
    kv_fill::CopyArgs a;
    a.src = static_cast<const char*>(source.data());
    a.dst = static_cast<char*>(const_cast<void*>(dst.data()));
    a.row_bytes = row_items * static_cast<std::int64_t>(src.itemsize());
    // A null pointer stands for the identity. An empty vector may also return null from data(),
    // but then n is 0 and the return below comes before the pointer is used.
    a.src_index = src_index ? from.data() : nullptr;
    a.dst_index = dst_index ? to.data() : nullptr;
    a.rows = n;
    // No rows, or rows without items as in shape (5, 0): there is nothing to copy. The return
    // comes after the checks, so bad arguments are still reported.
    if (n == 0 || a.row_bytes == 0) return;
    const int threads = kv899::column_threads(n_threads);
    kv_binding::run_unlocked([&](kv_runtime::Stop& stop) { kv_fill::copy_rows(a, threads, stop); });
}

// Runs wholly with the lock held and on one thread, so unlike the other entries it reads the
// caller's arrays directly and takes no copy.
IntArray merge_starts_entry(const RealArray& levels, const RealArray& reach) {
    check_1d("levels", levels.ndim());
    check_1d("reach", reach.ndim());
    const std::int64_t n = levels.size();
    check_length("reach", reach.size(), "len(levels)", n);
    const double* l = levels.data();
    const double* r = reach.data();
    for (std::int64_t i = 0; i < n; ++i) {
        // Finiteness is tested before order, so that a NaN is reported as such and not as a
        // failure to increase.
        if (!std::isfinite(l[i]))
            throw py::value_error(format("levels[%lld] = %g is not finite", static_cast<long long>(i), l[i]));
        if (i > 0 && !(l[i] > l[i - 1]))
            throw py::value_error(format("levels must be increasing: levels[%lld] <= levels[%lld]",
                                         static_cast<long long>(i), static_cast<long long>(i - 1)));
        // reach[i] >= levels[i] makes every column contain at least its own start, so the search
        // for the next start moves forward. The negated test refuses a NaN reach; positive
        // infinity passes and lets the column take all later levels.
        if (!(r[i] >= l[i]))
            throw py::value_error(format("reach[%lld] = %g is below levels[%lld] = %g", static_cast<long long>(i),
                                         r[i], static_cast<long long>(i), l[i]));
    }
    // With levels 1, 2, 3, 5 and reach 2.5, 3, 4, 6, index 0 starts a column, index 2 is the first
    // above 2.5, and index 3 the first above 4: the starts are 0, 2, 3.
    const std::vector<std::int64_t> starts = kv_fill::merge_starts(l, r, n);
    IntArray result(static_cast<py::ssize_t>(starts.size()));
    std::copy(starts.begin(), starts.end(), result.mutable_data());
    return result;
}

// Templated on the element type so that int64 values are sorted as integers and not by way of
// double.
template <class T>
IntArray order_of(const py::array_t<T, kv_binding::KV_ARRAY_FLAGS>& values, int n_threads) {
    check_1d("values", values.ndim());
    const std::int64_t n = values.size();
    // The result array is created before the lock is released, because making a Python object
    // needs the lock. The workers then fill it through the raw pointer.
    IntArray order(static_cast<py::ssize_t>(n));
    std::int64_t* out = order.mutable_data();
    // a private copy: the caller's other threads may write to values once the lock is released
    std::vector<T> copy(values.data(), values.data() + n);
    const int threads = kv899::column_threads(n_threads);
    kv_binding::run_unlocked([&](kv_runtime::Stop& stop) { kv_fill::stable_order(copy.data(), n, out, threads, stop); });
    return order;
}

// Dispatches on the dtype as given and does not convert between types. Int64 read as double would
// lose order above 2^53, where 2^53 and 2^53 + 1 become equal. Within a dtype, ensure may still
// copy to get C order and alignment.
IntArray stable_order_entry(const py::array& values, int n_threads) {
    if (values.dtype().equal(py::dtype::of<std::int64_t>()))
        return order_of(py::array_t<std::int64_t, kv_binding::KV_ARRAY_FLAGS>::ensure(values), n_threads);
    if (values.dtype().equal(py::dtype::of<double>()))
        return order_of(RealArray::ensure(values), n_threads);
    throw py::type_error(format("values must be a float64 or int64 array, got dtype %s",
                                std::string(py::str(values.dtype())).c_str()));
}

}  // namespace

namespace kv_fill {
// The names are matched to the C++ parameters by position, so each list must follow its entry's
// signature. For the copy entry, None reaches the code as an empty std::optional through
// pybind11/stl.h; as neither index has a default, the caller must pass None explicitly.
void register_fill_steps(pybind11::module_& m) {
    m.def("near_interface_interpolate_rows", &interpolate_rows_entry, py::arg("k_p"), py::arg("x_nodes"), py::arg("weights"),
          py::arg("f_nodes"), py::arg("dz"), py::arg("node_size"), py::arg("node_estimate"), py::arg("miss"), py::arg("x"), py::arg("rho"),
          py::arg("column"), py::arg("member"), py::arg("key"), py::arg("scale"), py::arg("limit"), py::arg("floor"),
          py::arg("rounding_level"), py::arg("out"), py::arg("done"), py::arg("estimate"), py::arg("n_threads"),
          KV_INTERPOLATE_DOC);
    m.def("near_interface_copy_rows", &copy_rows_entry, py::arg("src"), py::arg("src_index"), py::arg("dst"),
          py::arg("dst_index"), py::arg("n_threads"), KV_COPY_DOC);
    m.def("near_interface_stable_order", &stable_order_entry, py::arg("values"), py::arg("n_threads"), KV_ORDER_DOC);
    m.def("near_interface_merge_starts", &merge_starts_entry, py::arg("levels"), py::arg("reach"), KV_MERGE_DOC);
}
}  // namespace kv_fill
