#pragma once

// Data records and small XBI images for the tests: records of 64 data bytes from an address on,
// framed with their XOR check byte, behind a minimal header (identifier, format version 1.00, end
// tag).

#include <cstdint>
#include <vector>

namespace torv::test {

inline std::vector<uint8_t> data_record(uint32_t address, std::size_t n, uint8_t seed) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                              static_cast<uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        r.push_back(static_cast<uint8_t>(seed + i * 13));
    }
    uint8_t check = 0;
    for (const uint8_t b : r) {
        check ^= b;
    }
    r.push_back(check);
    return r;
}

// `count` records of 64 data bytes from `address` on, one after the other.
inline std::vector<uint8_t> data_records(std::size_t count, uint32_t address = 0x010000) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto r =
            data_record(address + static_cast<uint32_t>(i * 64), 64, static_cast<uint8_t>(i));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

inline std::vector<uint8_t> header_record(uint8_t tag, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> r = {0xFF, 0xFF, 0xFE, static_cast<uint8_t>(payload.size() + 1), tag};
    r.insert(r.end(), payload.begin(), payload.end());
    uint8_t check = 0;
    for (std::size_t i = 2; i < r.size(); ++i) {
        check ^= r[i];
    }
    r.push_back(check);
    return r;
}

inline std::vector<uint8_t> xbi_image(const std::vector<uint8_t>& data_area) {
    const char* id = "Halvren Mobile Phones Software";
    std::vector<uint8_t> out(id, id + 30);
    out.push_back(0x1A);
    for (const auto& r : {header_record(16, {1, 0}), header_record(4, {})}) {
        out.insert(out.end(), r.begin(), r.end());
    }
    out.insert(out.end(), data_area.begin(), data_area.end());
    return out;
}

}  // namespace torv::test
