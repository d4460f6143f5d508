#pragma once

// Mobile-software blocks as the block protocol sends them: 69 bytes each, three address bytes
// (from 200000h on for mobile_software_blocks), the count 64, 64 data bytes and the check byte.

#include <cstdint>
#include <vector>

namespace torv::bench {

inline constexpr std::size_t kBlockBytes = 69;

// `count` records of 64 data bytes from `first_address` on; record i holds the bytes i * `step`
// + j, so that each has its own.
inline std::vector<uint8_t> mobile_software(uint32_t count, uint32_t first_address,
                                            uint32_t step = 7) {
    std::vector<uint8_t> all;
    all.reserve(count * kBlockBytes);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = first_address + i * 64;
        std::vector<uint8_t> b{static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                               64};
        for (uint32_t j = 0; j < 64; ++j) {
            b.push_back(static_cast<uint8_t>(i * step + j));
        }
        uint8_t check = 0;
        for (const uint8_t x : b) {
            check ^= x;
        }
        b.push_back(check);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

inline std::vector<uint8_t> mobile_software_blocks(uint32_t count) {
    return mobile_software(count, 0x200000, 1);
}

}  // namespace torv::bench
