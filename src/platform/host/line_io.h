#pragma once

// What the lines on real devices (a tty, a network port) share: the clock they pace their bytes
// by and the way they give notice of a failure.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

// Monotonic time in nanoseconds.
[[nodiscard]] inline uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A line on the error stream, written at once.
inline void write_error_line(const std::string& text) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    (void)n;  // a closed error stream loses the notice
}

}  // namespace platform
