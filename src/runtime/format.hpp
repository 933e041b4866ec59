#pragma once
// printf-style formatting into a std::string, for error messages.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kv_runtime {

/// The message formatted as by printf (at most 511 characters).
inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace kv_runtime
