#pragma once

// Flash identification, test and erase: the update software names the phone's flash chip, the
// PC shows it, refuses unsupported chips and flashes too small for the software, and has the
// flash erased, area by area after a test of each area, or as a whole. Every check that fails
// here sends MI_ABORT first.

#include <cstdint>
#include <span>
#include <vector>

#include "files/xbi.h"

namespace torv {

// A flash chip as the update software reports it.
struct FlashEntry {
    uint16_t manufacturer = 0;
    uint16_t device = 0;

    // The hybrid code: low byte of the device ID above the low byte of the manufacturer ID.
    [[nodiscard]] uint16_t hybrid_code() const {
        return static_cast<uint16_t>(((device & 0xFF) << 8) | (manufacturer & 0xFF));
    }
};

// How a chip is shown: by its hybrid code, or by its full manufacturer and device IDs (the
// Fujitsu Top 16 MBit by its IDs only on a phone with two flashes or more).
enum class FlashIdStyle : uint8_t { HybridCode, FullIds, FullIdsWhenSeveral };

struct FlashChipInfo {
    uint16_t hybrid_code;
    const char* name;
    FlashIdStyle style;
    bool top_boot;  // unsuitable for the EEPROM simulation
};

// The chip table entry of a hybrid code; "unbekannt" (HC style) for a code not in the table.
[[nodiscard]] const FlashChipInfo& flash_chip_info(uint16_t hybrid_code);

// The flash list of the E-Plix update software has room for two chips.
inline constexpr int kMaxFlashes = 2;

// Tells the update software to treat the unknown chip `simulate_flash` like `with_flash`.
void send_flash_simulation(int port, uint16_t simulate_flash, uint16_t with_flash);
// Asks for the flash code with the write-enable type (9, "from the file", goes as 0).
[[nodiscard]] int request_flash_code(int port, int we_type);
// The flash-code answer: shows the chip (or the chips of the flash list) or ends the run.
void check_flash_code(int port, std::span<uint8_t> answer, int boot_family);
// The E-Plix flash list: 1 with up to kMaxFlashes entries, 0 for an invalid answer.
[[nodiscard]] int read_flash_list(int port, std::span<FlashEntry, kMaxFlashes> list, int& count);
void show_flash(const FlashEntry& entry, int count, int index);
[[nodiscard]] int request_flash_size(int port);
// The flash-size answer against the size the software needs.
void check_flash_size(int port, std::span<uint8_t> answer, uint32_t flash_size_needed);

enum class EraseMethod : uint8_t { TestAndEraseAreas, WholeFlash };
[[nodiscard]] EraseMethod choose_erase_method(const std::vector<EraseArea>& erase_areas);
// Tests every area, then erases them by the block numbers the tests returned. Returns the number
// of block values.
int test_and_erase_areas(int port, const std::vector<EraseArea>& erase_areas,
                         std::span<uint8_t> answer);
[[nodiscard]] int send_test_area(int port, const EraseArea& area);
[[nodiscard]] int send_erase_area(int port, uint8_t first_block, uint8_t last_block);
void erase_flash(int port, std::span<uint8_t> answer);
[[nodiscard]] int send_erase_flash(int port);
void check_erase_info(int port, std::span<uint8_t> answer);

}  // namespace torv
