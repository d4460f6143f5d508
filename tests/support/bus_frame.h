#pragma once

// Frames of the phone's service bus as they go over the wire: type, length, their XOR, payload.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace torv::test::bus {

inline std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& payload) {
    // Sized first: GCC 12 at -O3 takes an insert behind an initialiser list for an overflow.
    std::vector<uint8_t> f(payload.size() + 3);
    f[0] = type;
    f[1] = static_cast<uint8_t>(payload.size());
    f[2] = static_cast<uint8_t>(type ^ payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    return f;
}

}  // namespace torv::test::bus
