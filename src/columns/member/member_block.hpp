#pragma once
// The member loop's blocks: their size, the skip line, the group of members evaluated
// together, its pause, and the calling thread's block arrays. Shared by every instruction set's
// copy of the loop (column_member_loop-inl.hpp).
#include <cstddef>
#include <memory>
#include <vector>

namespace kv899 {

/// Nodes per block of the member loop.
inline constexpr std::size_t KV_MEMBER_BLOCK = 64;
/// A block whose largest real exponent is below this contributes only underflowed zeros.
inline constexpr double KV_MEMBER_SKIP_EXPONENT = -746.0;
/// Members evaluated together by the member loop (they share the factor loads).
inline constexpr std::size_t KV_MEMBER_GROUP = 4;

/// What the member loop calls between blocks, every few thousand nodes of a rule, so that
/// a stop is seen within a group of members on however long a rule: fn(ctx), which may
/// throw to abandon the rows; none by default.
struct MemberPause {
    void (*fn)(void*) = nullptr;
    void* ctx = nullptr;
    void operator()() const {
        if (fn != nullptr) fn(ctx);
    }
};

/// The member loop's block arrays of the calling thread (exponents, then X's real and
/// imaginary parts: 3 * KV_MEMBER_GROUP rows of KV_MEMBER_BLOCK doubles, 64-byte aligned).
/// They live on the heap, made once per thread, so that the loop's stack frame stays a
/// small fraction of a worker's stack however small OMP_STACKSIZE makes it.
inline double* member_block_rows() {
    constexpr std::size_t doubles = 3 * KV_MEMBER_GROUP * KV_MEMBER_BLOCK;
    constexpr std::size_t pad = 64 / sizeof(double);
    thread_local std::vector<double> rows;
    if (rows.empty()) rows.resize(doubles + pad);
    void* p = rows.data();
    std::size_t room = rows.size() * sizeof(double);
    return static_cast<double*>(std::align(64, doubles * sizeof(double), p, room));
}

}  // namespace kv899
