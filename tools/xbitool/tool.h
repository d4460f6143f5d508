#pragma once

// What every part of xbitool shares: how a command fails, and reading and writing whole files.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace xbitool {

// Exit status: 0 done, 1 the image is bad, 2 a usage or input/output error.
enum Status : int { kOk = 0, kBadImage = 1, kUsage = 2 };

// A command that cannot go on: the tool prints the message and ends with the status.
[[noreturn]] inline void fail(Status status, std::string message) {
    tool::fail(status, std::move(message));
}

// "-" names the standard output where a file is written.
inline constexpr std::string_view kStandardOutput = "-";

// The size of a regular file that can be read; fails with kUsage for anything else (a
// directory, a FIFO, a device, a file that is not there or not readable), saying why.
uint64_t regular_file_size(const std::string& path);
// A regular file read whole, of at most `max_bytes`.
std::vector<uint8_t> read_file(const std::string& path, uint64_t max_bytes = UINT32_MAX);

// Checks a file written to `path` before it counts; fails (kBadImage or kUsage) to refuse it.
using WriteCheck = std::function<void(const std::string& path)>;

// Writes the file whole or not at all, with `mode`: into a temporary file beside it, which takes
// its name only once it is whole and `check` has passed; what the name held before stays until
// then. "-" writes to the standard output, and a name that is a device or a FIFO is written
// through (opened and written as any program would), each after the check has passed on a
// temporary copy.
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644,
                const WriteCheck& check = {});
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes,
                       unsigned mode = 0644, const WriteCheck& check = {}) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               mode, check);
}

// Fails with kUsage when `output` names the same file as `input` (which writing would replace).
void refuse_same_file(const std::string& output, const std::string& input);

std::string hex(uint64_t value, int digits = 0);

// Text for the terminal with the control characters of the names and texts in it made visible
// (torv's visible_text), so that a file name or a header text cannot command the terminal.
std::string shown(std::string_view text);

}  // namespace xbitool
