#pragma once

// Bytes at addresses, kept as runs of consecutive addresses: the mobile software between the
// load-file formats and the data records of an image.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace xbitool {

class Memory {
public:
    using Runs = std::map<uint32_t, std::vector<uint8_t>>;

    // Stores bytes at `address`. Without `replace`, nothing is stored when any of the addresses
    // holds a byte already; the first such address is the result.
    std::optional<uint32_t> put(uint32_t address, std::span<const uint8_t> bytes,
                                bool replace = false);

    [[nodiscard]] const Runs& runs() const { return m_runs; }
    [[nodiscard]] bool empty() const { return m_runs.empty(); }
    [[nodiscard]] uint64_t size() const;
    [[nodiscard]] uint32_t lowest() const { return m_runs.begin()->first; }
    // The address behind the last byte.
    [[nodiscard]] uint64_t end() const;

private:
    Runs m_runs;
};

}  // namespace xbitool
