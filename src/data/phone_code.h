#pragma once

// The phone-side code the tool carries: the boot-strap-loader blocks for the phones' boot ROMs,
// the five update-software images, and the two small power-on blocks of the service link.
//
// PLACEHOLDERS. We do not have the maker's phone code. Every block and image here has the exact
// name, length, record count and record framing the tool and the phone expect, but its bytes are
// generated deterministically at build time (src/data/make_placeholders.cpp) and do nothing in a
// real phone. BOT_FILES and TEST_SW in TORV.INI replace them with real code from files.

#include <array>
#include <cstdint>
#include <span>

namespace torv::data {

// True for this build: the built-in phone-side code is placeholder data.
inline constexpr bool kPlaceholderCode = true;

// Boot-strap-loader blocks for Plix and HiPlix phones (boot family 0).
extern const std::array<uint8_t, 254> BOT1;    // Lindhaven ASIC
extern const std::array<uint8_t, 254> BOT1ST;  // Mosbruck ASIC
extern const std::array<uint8_t, 192> BOT2;
extern const std::array<uint8_t, 164> BOT3;
extern const std::array<uint8_t, 250> BOT4;     // normal rate
extern const std::array<uint8_t, 254> BOT4DBL;  // double rate

// Boot-strap-loader blocks for V4 phones (boot families 1 and 2).
extern const std::array<uint8_t, 230> V4BOT1;    // Lindhaven ASIC
extern const std::array<uint8_t, 230> V4BOT1ST;  // Mosbruck ASIC
extern const std::array<uint8_t, 192> V4BOT2;
extern const std::array<uint8_t, 164> V4BOT3;
extern const std::array<uint8_t, 242> V4BOT4;       // normal rate, boot box present
extern const std::array<uint8_t, 242> V4BOT4FAST;   // double rate
extern const std::array<uint8_t, 242> V4BOT4TRACE;  // normal rate, trace cable

// Boot-strap-loader blocks for E-Plix phones (boot families 3 to 5).
extern const std::array<uint8_t, 254> EPLIX_BOTBLOCK1;       // external or internal RAM (3, 4)
extern const std::array<uint8_t, 244> EPLIX_PLUS_BOTBLOCK1;  // internal RAM (E-Plix-Plus, 5)
extern const std::array<uint8_t, 242> EPLIX_BOTBLOCK2;
extern const std::array<uint8_t, 208> EPLIX_BOTBLOCK3;
extern const std::array<uint8_t, 170> EPLIX_BOTBLOCK4;
extern const std::array<uint8_t, 214> EPLIX_BOTBLOCK5;
extern const std::array<uint8_t, 244> EPLIX_BOTBLOCK6;

// E-Plix rate-switch blocks, one per target baud index (9 to 13).
extern const std::array<uint8_t, 142> SWITCH_BAUDRATE_115200;
extern const std::array<uint8_t, 142> SWITCH_BAUDRATE_200000;
extern const std::array<uint8_t, 142> SWITCH_BAUDRATE_230000;
extern const std::array<uint8_t, 142> SWITCH_BAUDRATE_400000;
extern const std::array<uint8_t, 142> SWITCH_BAUDRATE_460000;

// The version text of the built-in boot-strap-loader blocks, as the information display shows it.
[[nodiscard]] inline const char* BootStrapLoaderVersion() {
    return "19.11.98";
}

// A built-in block with the name the boot tables, the trace and the display use.
struct NamedBlock {
    const char* name;
    std::span<const uint8_t> bytes;
};

// The 13 Plix/HiPlix/V4 blocks, in the order above, named BOT1 ... V4BOT4TRACE.
[[nodiscard]] std::span<const NamedBlock> plix_boot_blocks();
// The 7 E-Plix blocks: "Botblock 1 (external or internal RAM)", "Botblock 1 (internal RAM)",
// then "Botblock 2" to "Botblock 6".
[[nodiscard]] std::span<const NamedBlock> eplix_boot_blocks();
// The 5 rate-switch blocks, "Switch-baudrate block for 115200 baud" ... "for 460000 baud".
[[nodiscard]] std::span<const NamedBlock> switch_baudrate_blocks();
// The rate-switch block for a baud index from 9 (115200) to 13 (460000); null for any other.
[[nodiscard]] const NamedBlock* switch_baudrate_block(int baud_index);

// Update-software images: data records from phone address 000200h on, 64 data bytes a record
// (the last record shorter where the byte count asks for it), no end record.
extern const std::array<uint8_t, 13167> TSW_V1_3_LINDHAVEN;
extern const std::array<uint8_t, 13167> TSW_V1_3_MOSBRUCK;
extern const std::array<uint8_t, 17202> TSW_V4_MOSBRUCK;
extern const std::array<uint8_t, 31326> TSW_EPLIX_MOSBRUCK;
extern const std::array<uint8_t, 31830> TSW_EPLIX_PLUS_MOSBRUCK;

enum class BuiltInTsw : int {
    V1_3_Lindhaven = 0,
    V1_3_Mosbruck = 1,
    V4_Mosbruck = 2,
    EPlix_Mosbruck = 3,
    EPlixPlus_Mosbruck = 4,
};
inline constexpr int kBuiltInTswCount = 5;

// One update-software image with what the display and the trace say about it.
struct TswImageData {
    const char* name;  // "V1...3 Lindhaven"
    int version_major;
    int version_minor;  // 1 and 33 for 1.33
    const char* date;   // "16.06.99"
    const char* time;   // "18:16:50", or null when the image carries none
    uint32_t records;
    std::span<const uint8_t> bytes;
};

[[nodiscard]] const TswImageData& built_in_tsw(BuiltInTsw image);

// Power-on blocks of the service link: the ignition boot block (66 bytes) and the E-Plix wake
// block (80 bytes).
extern const std::array<uint8_t, 66> IGNITION_BOOT_BLOCK;
extern const std::array<uint8_t, 80> EPLIX_BOOT_BLOCK;

}  // namespace torv::data
