#pragma once
// Memory a process may use: the smallest of the physical memory, the memory limit of
// the process's control group (and of each group above it), and its address-space
// limit (RLIMIT_AS).
//
// Control groups, from /proc/self/cgroup ("id:controllers:path" per line):
//   v2    line "0::path"           -> ROOT/path/memory.max, "max" meaning none
//         (ROOT/unified/... where v2 sits beside v1)
//   v1    line "n:...memory...:path" -> ROOT/memory/path/memory.limit_in_bytes
// The group and every group above it are read, since a parent's limit binds its
// children; a missing or unreadable file counts as no limit. Inside a container the
// listed path may be the host's while ROOT is the container's own group: walking up
// reaches ROOT's file, which is the container's limit.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv_runtime {

/// Raised when a call's memory would pass its budget; the entries raise it as MemoryError.
struct BudgetError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Where the limits are read; tests point it at a tree and values of their own.
struct MemorySources {
    std::string cgroup_root = "/sys/fs/cgroup";
    std::string proc_cgroup = "/proc/self/cgroup";
    double rlimit_as = -1.0;  // bytes; < 0: read getrlimit(RLIMIT_AS)
    double physical = -1.0;   // bytes; < 0: read sysconf
};

namespace detail {
inline constexpr double KV_NO_LIMIT = std::numeric_limits<double>::infinity();

/// Limit in one control file: a byte count, or none for "max", a missing file or anything else.
inline double read_limit_file(const std::string& path) {
    std::ifstream f(path);
    std::string word;
    if (!(f >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return KV_NO_LIMIT;
    return std::strtod(word.c_str(), nullptr);
}

/// Smallest limit in `file` of the group at `dir` + `path` and every group above it up to `dir`.
inline double limit_up_the_tree(const std::string& dir, std::string path, const std::string& file) {
    double least = KV_NO_LIMIT;
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        const double v = read_limit_file(dir + path + "/" + file);
        if (v < least) least = v;
        if (path.empty()) break;
        path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    }
    return least;
}

inline double cgroup_limit(const MemorySources& src) {
    std::ifstream f(src.proc_cgroup);
    double least = KV_NO_LIMIT;
    std::string line;
    while (std::getline(f, line)) {
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a);
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        std::vector<std::pair<std::string, std::string>> places;
        if (id == "0" && controllers.empty()) {
            places = {{src.cgroup_root, "memory.max"}, {src.cgroup_root + "/unified", "memory.max"}};
        } else {
            std::stringstream list(controllers);
            std::string c;
            while (std::getline(list, c, ','))
                if (c == "memory") places = {{src.cgroup_root + "/memory", "memory.limit_in_bytes"}};
        }
        for (const auto& [dir, file] : places) {
            const double v = limit_up_the_tree(dir, path, file);
            if (v < least) least = v;
        }
    }
    return least;
}

inline double address_space_limit(const MemorySources& src) {
    if (src.rlimit_as >= 0.0) return src.rlimit_as;
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return KV_NO_LIMIT;
    return static_cast<double>(r.rlim_cur);
}

inline double physical_memory(const MemorySources& src) {
    if (src.physical >= 0.0) return src.physical;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return KV_NO_LIMIT;
    return static_cast<double>(pages) * static_cast<double>(page);
}
}  // namespace detail

/// Bytes the process may use at most (infinity when nothing limits it or nothing can be read).
inline double memory_limit(const MemorySources& src) {
    double least = detail::physical_memory(src);
    const double cg = detail::cgroup_limit(src);
    if (cg < least) least = cg;
    const double as = detail::address_space_limit(src);
    return as < least ? as : least;
}

/// Interval between two readings of the process's physical memory and control-group
/// limit: reading the files costs a few hundred microseconds, as much as a small call.
inline constexpr std::chrono::seconds KV_LIMITS_REREAD{1};

/// The same for this process's own limits; the physical memory and the control-group
/// limit are read at most once a KV_LIMITS_REREAD (no lock: a fork never leaves one held),
/// the address-space limit at every call.
inline double memory_limit() {
    using Clock = std::chrono::steady_clock;
    static std::atomic<double> machine{0.0};
    static std::atomic<Clock::rep> next{Clock::time_point::min().time_since_epoch().count()};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const MemorySources own;
    if (now >= next.load(std::memory_order_acquire)) {
        const double physical = detail::physical_memory(own);
        const double cg = detail::cgroup_limit(own);
        machine.store(cg < physical ? cg : physical, std::memory_order_relaxed);
        next.store(now + std::chrono::duration_cast<Clock::duration>(KV_LIMITS_REREAD).count(),
                   std::memory_order_release);
    }
    const double least = machine.load(std::memory_order_relaxed);
    const double as = detail::address_space_limit(own);
    return as < least ? as : least;
}

}  // namespace kv_runtime
