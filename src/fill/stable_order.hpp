#pragma once
// The stable sorting order of an array (NumPy's argsort(kind="stable"): equal values keep
// their input order, -0.0 equal to 0.0, NaN after every number), by a least-significant-digit
// radix sort of the values' order-preserving 64-bit images: each pass counts its digit per
// block of the input, and each block then moves its entries, in input order, to the places
// the counts give. Digits on which every value agrees take no pass. The order is a function
// of the values alone, so it does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "runtime/parallel_for.hpp"
#include "runtime/stop.hpp"

namespace kv_fill {

namespace detail {
/// The unsigned image of a value: a < b exactly where image(a) < image(b) (NaN last, ties kept).
template <class T>
inline std::uint64_t image(T v) {
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return ~std::uint64_t{0};
        const double d = v == 0.0 ? 0.0 : static_cast<double>(v);
        std::uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return (b & top) ? ~b : (b | top);
    } else {
        return static_cast<std::uint64_t>(v) ^ top;
    }
}
}  // namespace detail

namespace detail {
/// Values in few monotone runs (a fill laid out column by column, heights descending within
/// a block): the runs found (strictly decreasing ones reversed, which keeps ties in order)
/// and merged neighbour by neighbour, a pair already in order taking no work. False where
/// there are more than n / KV_FEW_RUNS runs (order then holds nothing of use).
inline constexpr std::int64_t KV_FEW_RUNS = 32;

template <class T>
inline bool few_runs(const T* values, std::int64_t n, std::int64_t* order) {
    const auto less = [values](std::int64_t a, std::int64_t b) { return image(values[a]) < image(values[b]); };
    std::vector<std::int64_t> edges{0};
    for (std::int64_t i = 0; i < n;) {
        std::int64_t j = i + 1;
        if (j < n && less(j, j - 1)) {
            while (j < n && less(j, j - 1)) ++j;
            for (std::int64_t k = i; k < j; ++k) order[k] = i + j - 1 - k;
        } else {
            while (j < n && !less(j, j - 1)) ++j;
            for (std::int64_t k = i; k < j; ++k) order[k] = k;
        }
        i = j;
        edges.push_back(i);
        if (static_cast<std::int64_t>(edges.size()) > n / KV_FEW_RUNS + 2) return false;
    }
    std::vector<std::int64_t> merged;
    while (edges.size() > 2) {
        std::vector<std::int64_t> next{0};
        for (std::size_t r = 0; r + 1 < edges.size(); r += 2) {
            const std::int64_t lo = edges[r], mid = edges[r + 1];
            if (r + 2 >= edges.size()) {  // an odd run out goes on as it is
                next.push_back(mid);
                break;
            }
            const std::int64_t hi = edges[r + 2];
            if (less(order[mid], order[mid - 1])) {
                merged.resize(static_cast<std::size_t>(hi - lo));
                std::merge(order + lo, order + mid, order + mid, order + hi, merged.begin(),
                           [&](std::int64_t a, std::int64_t b) { return less(a, b); });
                std::copy(merged.begin(), merged.end(), order + lo);
            }
            next.push_back(hi);
        }
        edges.swap(next);
    }
    return true;
}
}  // namespace detail

/// Bits of one radix digit, the fewest entries per block worth a thread, and the most blocks:
/// each pass ends in a join, and past a few threads the scatter's streams (bins times blocks)
/// cost more than the threads bring (on 2e6 values 8 blocks were slower than 4).
inline constexpr int KV_RADIX_BITS = 11;
inline constexpr std::int64_t KV_SORT_BLOCK_MIN = 1 << 15;
inline constexpr int KV_SORT_BLOCKS_MAX = 4;

template <class T>
inline void stable_order(const T* values, std::int64_t n, std::int64_t* order, int threads, kv_runtime::Stop& stop) {
    constexpr std::int64_t bins = std::int64_t{1} << KV_RADIX_BITS;
    const auto edge = [n](std::int64_t b, std::int64_t blocks) { return n / blocks * b + std::min(b, n % blocks); };
    if (detail::few_runs(values, n, order)) return;
    const std::int64_t blocks = std::max<std::int64_t>(1, std::min<std::int64_t>(std::min(threads, KV_SORT_BLOCKS_MAX), n / KV_SORT_BLOCK_MIN));
    // scratch left uninitialised: every entry is written before it is read
    const std::unique_ptr<std::uint64_t[]> key(new std::uint64_t[static_cast<std::size_t>(n)]);
    const std::unique_ptr<std::uint64_t[]> key2(new std::uint64_t[static_cast<std::size_t>(n)]);
    const std::unique_ptr<std::int64_t[]> idx2(new std::int64_t[static_cast<std::size_t>(n)]);
    std::vector<std::uint64_t> varies(static_cast<std::size_t>(blocks), 0);
    const std::uint64_t first = detail::image(values[0]);
    kv_runtime::parallel_for(blocks, threads, 1, stop, [&](std::int64_t b) {
        std::uint64_t diff = 0;
        for (std::int64_t i = edge(b, blocks); i < edge(b + 1, blocks); ++i) {
            key[i] = detail::image(values[i]);
            order[i] = i;
            diff |= key[i] ^ first;
        }
        varies[static_cast<std::size_t>(b)] = diff;
    });
    std::uint64_t diff = 0;
    for (std::uint64_t v : varies) diff |= v;
    std::vector<std::int64_t> count(static_cast<std::size_t>(blocks * bins));
    std::uint64_t* from_key = key.get();
    std::uint64_t* to_key = key2.get();
    std::int64_t* from_idx = order;
    std::int64_t* to_idx = idx2.get();
    for (int shift = 0; shift < 64; shift += KV_RADIX_BITS) {
        if (((diff >> shift) & static_cast<std::uint64_t>(bins - 1)) == 0) continue;
        std::fill(count.begin(), count.end(), 0);
        kv_runtime::parallel_for(blocks, threads, 1, stop, [&](std::int64_t b) {
            std::int64_t* c = count.data() + b * bins;
            for (std::int64_t i = edge(b, blocks); i < edge(b + 1, blocks); ++i) ++c[(from_key[i] >> shift) & (bins - 1)];
        });
        // block b's entries of digit d go after every smaller digit's and after blocks < b's of d
        std::int64_t at = 0;
        for (std::int64_t d = 0; d < bins; ++d)
            for (std::int64_t b = 0; b < blocks; ++b) {
                const std::int64_t c = count[static_cast<std::size_t>(b * bins + d)];
                count[static_cast<std::size_t>(b * bins + d)] = at;
                at += c;
            }
        kv_runtime::parallel_for(blocks, threads, 1, stop, [&](std::int64_t b) {
            std::int64_t* c = count.data() + b * bins;
            for (std::int64_t i = edge(b, blocks); i < edge(b + 1, blocks); ++i) {
                const std::int64_t p = c[(from_key[i] >> shift) & (bins - 1)]++;
                to_key[p] = from_key[i];
                to_idx[p] = from_idx[i];
            }
        });
        std::swap(from_key, to_key);
        std::swap(from_idx, to_idx);
    }
    if (from_idx != order) std::copy(from_idx, from_idx + n, order);
}

}  // namespace kv_fill
