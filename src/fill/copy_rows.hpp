#pragma once
// Row copies of a fill's results, dst[dst_index[i]] = src[src_index[i]] (an absent index
// is the identity), spread over the threads in blocks of rows; and the walk that merges
// sorted distances into columns.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/parallel_for.hpp"
#include "runtime/stop.hpp"

namespace kv_fill {

struct CopyArgs {
    const char* src = nullptr;
    char* dst = nullptr;
    std::int64_t row_bytes = 0;
    const std::int64_t* src_index = nullptr;  // nullptr: row i
    const std::int64_t* dst_index = nullptr;  // nullptr: row i
    std::int64_t rows = 0;                    // rows copied
};

/// Rows per work item: large enough that a block costs far more than its scheduling.
inline constexpr std::int64_t KV_COPY_BLOCK = 4096;

inline void copy_rows(const CopyArgs& a, int threads, kv_runtime::Stop& stop) {
    const std::int64_t blocks = (a.rows + KV_COPY_BLOCK - 1) / KV_COPY_BLOCK;
    kv_runtime::parallel_for(blocks, threads, 1, stop, [&](std::int64_t b) {
        const std::int64_t lo = b * KV_COPY_BLOCK;
        const std::int64_t hi = lo + KV_COPY_BLOCK < a.rows ? lo + KV_COPY_BLOCK : a.rows;
        const auto w = static_cast<std::size_t>(a.row_bytes);
        if (a.src_index == nullptr && a.dst_index == nullptr) {
            std::memcpy(a.dst + lo * a.row_bytes, a.src + lo * a.row_bytes, w * static_cast<std::size_t>(hi - lo));
            return;
        }
        for (std::int64_t i = lo; i < hi; ++i) {
            const std::int64_t s = a.src_index ? a.src_index[i] : i;
            const std::int64_t d = a.dst_index ? a.dst_index[i] : i;
            std::memcpy(a.dst + d * a.row_bytes, a.src + s * a.row_bytes, w);
        }
    });
}

/// The distinct sorted distances that start a column: the first does, and after a start
/// at i the next is the first distance above reach[i] (the start's distance plus its gap).
inline std::vector<std::int64_t> merge_starts(const double* levels, const double* reach, std::int64_t n) {
    std::vector<std::int64_t> starts;
    std::int64_t i = 0;
    while (i < n) {
        starts.push_back(i);
        std::int64_t j = i + 1;
        while (j < n && !(levels[j] > reach[i])) ++j;
        i = j;
    }
    return starts;
}

}  // namespace kv_fill
