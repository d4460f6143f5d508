#pragma once

// The mobile software of the tests: data records of 64 data bytes from an address on, behind a
// minimal header (identifier, format version 1.00, end tag).

#include <cstdint>
#include <vector>

#include "xbi_image.h"

namespace torv::test {

// `count` records of 64 data bytes from `address` on, one after the other.
inline Bytes msw_records(std::size_t count, uint32_t address = 0x010000) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes data(64);
        for (std::size_t j = 0; j < data.size(); ++j) {
            data[j] = static_cast<uint8_t>(i + j * 13);
        }
        const Bytes r = data_record(address + static_cast<uint32_t>(i * 64), data);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// An XBI image whose data area is `data_area`.
inline Bytes msw_image(const Bytes& data_area) {
    return cat({bytes_of(kXbiIdentifier),
                {kXbiIdentifierEnd},
                header_record(kTagXbiVersion, {1, 0}),
                header_record(kTagEnd, {}),
                data_area});
}

}  // namespace torv::test
