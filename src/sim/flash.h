#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/scenario.h"

namespace sim {

// The phone's flash memory: bytes that an erase sets to FFh and that programming may write only
// while they are erased. Erase blocks are of one size.
class Flash {
public:
    static constexpr uint8_t kErased = 0xFF;

    Flash(uint32_t bytes, uint32_t sector_bytes, FlashInit init);

    // Why programming a record stopped, and where.
    struct ProgramFault {
        uint8_t number;  // kProgramNotErased or kProgramOutsideFlash
        uint32_t address;
    };
    // Writes the bytes from `address` on, one by one, as the chip does: it stops at the first
    // byte that lies outside the flash or is not erased; the bytes before it stay written.
    std::optional<ProgramFault> program(uint32_t address, std::span<const uint8_t> bytes);
    // Erases blocks first..last (inclusive). False, with nothing erased, when one does not exist.
    bool erase_blocks(uint32_t first, uint32_t last);
    // Puts bytes into the flash as a factory programmer would, erased or not (the previous
    // software's own contents); bytes past the end are left out.
    void store(uint32_t address, std::span<const uint8_t> bytes);
    void erase_all();

    [[nodiscard]] uint32_t size() const { return static_cast<uint32_t>(m_bytes.size()); }
    [[nodiscard]] uint32_t sector_bytes() const { return m_sector; }
    [[nodiscard]] uint32_t block_count() const { return size() / m_sector; }
    [[nodiscard]] uint8_t at(uint32_t address) const { return m_bytes.at(address); }
    [[nodiscard]] std::span<const uint8_t> bytes() const { return m_bytes; }
    [[nodiscard]] std::vector<uint8_t> read(uint32_t address, uint32_t count) const;
    [[nodiscard]] uint32_t erase_count() const { return m_erases; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_sector;
    uint32_t m_erases = 0;
};

// The first address where the flash differs from what a sequence of data records (address
// high byte first, count, data, check) puts there, or nothing when every record's bytes are in
// the flash. End records (address FFFFFFh) are skipped; a truncated record ends the walk.
[[nodiscard]] std::optional<uint32_t> first_difference(const Flash& flash,
                                                       std::span<const uint8_t> records);

}  // namespace sim
