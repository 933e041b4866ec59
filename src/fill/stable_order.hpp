#pragma once
// The stable sorting order of an array (NumPy's argsort(kind="stable"): equal values keep
// their input order, NaN after every number), from sorted runs merged pairwise, each run
// and each merge on a thread of its own. The order is a function of the values alone, so
// it does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "runtime/parallel_for.hpp"
#include "runtime/stop.hpp"

namespace kv_fill {

namespace detail {
template <class T>
struct Keyed {
    T value;
    std::int64_t index;
};

/// value order with NaN last (a strict weak order also where values are NaN)
template <class T>
inline bool before(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
    }
    return a < b;
}
}  // namespace detail

/// Fewest values per sorted run: below this a run is not worth a thread.
inline constexpr std::int64_t KV_SORT_RUN_MIN = 1 << 15;

template <class T>
inline void stable_order(const T* values, std::int64_t n, std::int64_t* order, int threads, kv_runtime::Stop& stop) {
    using K = detail::Keyed<T>;
    // values already in order (a fill laid out column by column) keep it
    std::int64_t sorted_to = 1;
    while (sorted_to < n && !detail::before(values[sorted_to], values[sorted_to - 1])) ++sorted_to;
    if (sorted_to >= n) {
        for (std::int64_t i = 0; i < n; ++i) order[i] = i;
        return;
    }
    const auto less = [](const K& a, const K& b) { return detail::before(a.value, b.value); };
    std::int64_t runs = 1;
    while (runs < threads && n / (2 * runs) >= KV_SORT_RUN_MIN) runs *= 2;
    std::vector<K> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
    const auto edge = [&](std::int64_t r, std::int64_t parts) { return n / parts * r + std::min(r, n % parts); };
    kv_runtime::parallel_for(runs, threads, 1, stop, [&](std::int64_t r) {
        const std::int64_t lo = edge(r, runs), hi = edge(r + 1, runs);
        for (std::int64_t i = lo; i < hi; ++i) a[static_cast<std::size_t>(i)] = K{values[i], i};
        std::stable_sort(a.begin() + lo, a.begin() + hi, less);
    });
    // merge neighbouring runs: the left one's values come first on ties
    for (std::int64_t width = 1; width < runs; width *= 2) {
        const std::int64_t pairs = runs / (2 * width);
        kv_runtime::parallel_for(pairs, threads, 1, stop, [&](std::int64_t p) {
            const std::int64_t lo = edge(2 * p * width, runs), mid = edge((2 * p + 1) * width, runs),
                               hi = edge((2 * p + 2) * width, runs);
            std::merge(a.begin() + lo, a.begin() + mid, a.begin() + mid, a.begin() + hi, b.begin() + lo, less);
        });
        std::swap(a, b);
    }
    kv_runtime::parallel_for(runs, threads, 1, stop, [&](std::int64_t r) {
        for (std::int64_t i = edge(r, runs); i < edge(r + 1, runs); ++i)
            order[i] = a[static_cast<std::size_t>(i)].index;
    });
}

}  // namespace kv_fill
