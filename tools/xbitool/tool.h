#pragma once

// What every part of xbitool shares: how a command fails, and reading and writing whole files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xbitool {

// Exit status: 0 done, 1 the image is bad, 2 a usage or input/output error.
enum Status : int { kOk = 0, kBadImage = 1, kUsage = 2 };

// A command that cannot go on; main prints the message and ends with the status.
struct Failure {
    Status status;
    std::string message;
};

[[noreturn]] inline void fail(Status status, std::string message) {
    throw Failure{status, std::move(message)};
}

std::vector<uint8_t> read_file(const std::string& path);
// Writes the file whole or not at all (a temporary file renamed into place), with `mode`.
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes,
                       unsigned mode = 0644) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               mode);
}

std::string hex(uint64_t value, int digits = 0);

}  // namespace xbitool
