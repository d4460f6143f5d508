#pragma once

// The steps of a session by the names a scenario places its faults at (silent=STEP,
// rom_answer=STEP:BYTE, nak=STEP, error=STEP:CODE, own_block=STEP): every step the phone counts,
// where it happens, and which faults can strike there.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sim/frames.h"

namespace sim {

enum class StepPlace : uint8_t {
    BootRom,      // a boot ROM's step, which `rom_answer` can answer in its place
    BootRomByte,  // a byte the boot ROM hears, where only `silent` acts
    Block,        // a block of the block protocol (loader and update software)
};

struct StepName {
    std::string_view name;
    StepPlace place;
    std::optional<uint8_t> mi;  // the update software's message, for its blocks
    std::string_view what;      // for the README
};

// The boot ROM's blocks are boot1 to boot10 beside these; a block of the update software whose
// message has no name here is mi_xx (its MI in two lower-case hexadecimal digits).
inline constexpr uint32_t kMaxBootBlockStep = 10;

inline constexpr StepName kStepNames[] = {
    {"knock", StepPlace::BootRom, {}, "Plix/V4 boot ROM: a knock (00h)"},
    {"sync", StepPlace::BootRomByte, {}, "E-Plix boot ROM: a synchronisation byte (55h)"},
    {"switch", StepPlace::BootRom, {}, "E-Plix boot ROM: the rate-switch block"},
    {"switch_72h",
     StepPlace::BootRomByte,
     {},
     "the PC's first 72h of the rate switch, at the new rate"},
    {"switch_verdict",
     StepPlace::BootRomByte,
     {},
     "the PC's verdict on the rate switch, at the boot rate"},
    {"switch_end", StepPlace::BootRomByte, {}, "the PC's last 72h of the rate switch"},
    {"tsw", StepPlace::Block, {}, "loader: a record of the update software"},
    {"tsw_eot", StepPlace::Block, {}, "loader: the update software's end block"},
    {"flash_code", StepPlace::Block, MI_GIVE_FLASH_CODE, ""},
    {"flash_list", StepPlace::Block, MI_GIVE_FLASH_LIST, ""},
    {"simulate_flash", StepPlace::Block, MI_SIMULATE_FLASH, ""},
    {"flash_size", StepPlace::Block, MI_GIVE_FLASH_SIZE, ""},
    {"timing_a", StepPlace::Block, MI_SET_TIMING_A, ""},
    {"timing_b", StepPlace::Block, MI_SET_TIMING_B, ""},
    {"sw_info", StepPlace::Block, MI_GIVE_SW_INFO, ""},
    {"split_id", StepPlace::Block, MI_GIVE_SPLIT_ID, ""},
    {"split_values", StepPlace::Block, MI_SPLIT_VALUES, ""},
    {"map_info_start", StepPlace::Block, MI_MAP_INFO_START, ""},
    {"map_info_data", StepPlace::Block, MI_MAP_INFO_DATA, ""},
    {"map_info_end", StepPlace::Block, MI_MAP_INFO_END, ""},
    {"test_area", StepPlace::Block, MI_TEST_AREA, ""},
    {"erase_area", StepPlace::Block, MI_ERASE_FLASH_AREA, ""},
    {"erase_flash", StepPlace::Block, MI_ERASE_FLASH, ""},
    {"alignment", StepPlace::Block, MI_ALIGNMENT_TYPE, ""},
    {"compression_baud", StepPlace::Block, MI_COMPRESSION_BAUD, ""},
    {"compression_on", StepPlace::Block, MI_COMPRESSION_ON, ""},
    {"compression_end", StepPlace::Block, MI_COMPRESSION_END, ""},
    {"data", StepPlace::Block, {}, "update software: a data record"},
    {"eot", StepPlace::Block, MI_EOT, ""},
    {"abort", StepPlace::Block, MI_ABORT, ""},
};

// The name of the update software's block with message `mi`, or nothing (it is mi_xx).
inline std::optional<std::string_view> mi_step_name(uint8_t mi) {
    for (const StepName& s : kStepNames) {
        if (s.mi == mi) {
            return s.name;
        }
    }
    return std::nullopt;
}

}  // namespace sim
