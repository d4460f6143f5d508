#include "sim/flash.h"

#include <algorithm>

#include "sim/frames.h"

namespace sim {

Flash::Flash(uint32_t bytes, uint32_t sector_bytes, FlashInit init)
    : m_bytes(bytes, kErased), m_sector(sector_bytes == 0 ? bytes : sector_bytes) {
    if (init == FlashInit::OldSoftware) {
        // The software of the last update: any pattern will do as long as no byte is erased.
        for (uint32_t a = 0; a < bytes; ++a) {
            m_bytes[a] = static_cast<uint8_t>((a * 7 + (a >> 8) * 13 + 3) & 0x7F);
        }
    }
}

std::optional<Flash::ProgramFault> Flash::program(uint32_t address,
                                                  std::span<const uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const uint64_t a = uint64_t{address} + i;
        if (a >= m_bytes.size()) {
            return ProgramFault{kProgramOutsideFlash, static_cast<uint32_t>(a)};
        }
        if (m_bytes[a] != kErased) {
            return ProgramFault{kProgramNotErased, static_cast<uint32_t>(a)};
        }
        m_bytes[a] = bytes[i];
    }
    return std::nullopt;
}

bool Flash::erase_blocks(uint32_t first, uint32_t last) {
    if (first > last || last >= block_count()) {
        return false;
    }
    std::fill(m_bytes.begin() + first * m_sector, m_bytes.begin() + (last + 1) * m_sector, kErased);
    ++m_erases;
    return true;
}

void Flash::store(uint32_t address, std::span<const uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size() && uint64_t{address} + i < m_bytes.size(); ++i) {
        m_bytes[address + i] = bytes[i];
    }
}

void Flash::erase_all() {
    std::fill(m_bytes.begin(), m_bytes.end(), kErased);
    ++m_erases;
}

std::vector<uint8_t> Flash::read(uint32_t address, uint32_t count) const {
    std::vector<uint8_t> out;
    for (uint64_t a = address; a < uint64_t{address} + count && a < m_bytes.size(); ++a) {
        out.push_back(m_bytes[a]);
    }
    return out;
}

std::optional<uint32_t> first_difference(const Flash& flash, std::span<const uint8_t> records) {
    std::size_t at = 0;
    while (at + 4 <= records.size()) {
        const uint32_t address =
            (uint32_t{records[at]} << 16) | (uint32_t{records[at + 1]} << 8) | records[at + 2];
        const std::size_t count = records[at + 3];
        if (at + count + 5 > records.size()) {
            break;
        }
        if (address != 0xFFFFFF) {
            for (std::size_t i = 0; i < count; ++i) {
                const uint64_t a = uint64_t{address} + i;
                if (a >= flash.size() ||
                    flash.at(static_cast<uint32_t>(a)) != records[at + 4 + i]) {
                    return static_cast<uint32_t>(a);
                }
            }
        }
        at += count + 5;
    }
    return std::nullopt;
}

}  // namespace sim
