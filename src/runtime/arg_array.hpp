#pragma once
// An argument array as the entry points receive it (C-contiguous data, element count,
// dimension count), and the private copy an entry takes of any array that steers
// control flow or memory: once the interpreter lock is released, the caller's other
// threads may write to their arrays, and only values the module owns stay as checked.
#include <cstdint>
#include <vector>

namespace kv_runtime {

/// View of one argument array.
template <class T>
struct ArgArray {
    const T* data = nullptr;
    std::int64_t size = 0;  // element count (the length, when ndim is 1)
    int ndim = 1;
};

/// Copies a's elements into store and returns a view of the copy.
template <class T>
inline ArgArray<T> keep_copy(const ArgArray<T>& a, std::vector<T>& store) {
    store.assign(a.data, a.data + a.size);
    return ArgArray<T>{store.data(), a.size, a.ndim};
}

/// A call's arguments, some of whose arrays a derived class replaces by private copies
/// in its constructor; not copyable, since the views point into the object.
template <class Args>
class PrivateArgs {
public:
    PrivateArgs(const PrivateArgs&) = delete;
    PrivateArgs& operator=(const PrivateArgs&) = delete;

    const Args& args() const { return args_; }

protected:
    explicit PrivateArgs(const Args& a) : args_(a) {}
    ~PrivateArgs() = default;

    Args args_;
};

}  // namespace kv_runtime
