#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// Single bytes of the phone's dialogues.
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kPrompt = 0xA5;    // boot ROM: "next block, please"
inline constexpr uint8_t kKnock = 0x00;     // Plix/V4 boot ROM wake-up byte
inline constexpr uint8_t kSync = 0x55;      // E-Plix boot ROM synchronisation byte
inline constexpr uint8_t kSwitch = 0x72;    // E-Plix rate-switch handshake
inline constexpr uint8_t kNoSwitch = 0x01;  // E-Plix: the rate stays
inline constexpr uint8_t kLead = 0xFF;      // the three lead bytes of a control block

// Message identifiers of the block protocol.
enum Mi : uint8_t {
    MI_STATISTICS = 0x00,
    MI_GREETING = 0x01,  // the loader is running (Plix/V4 greeting, E-Plix boot ready)
    MI_EOT = 0x04,
    MI_ERROR = 0x18,
    MI_TEXT = 0x20,
    MI_GIVE_FLASH_SIZE = 0x21,
    MI_FLASH_SIZE = 0x22,
    MI_TSW_RUNNING = 0x31,
    MI_GIVE_FLASH_CODE = 0x32,
    MI_FLASH_CODE = 0x33,
    MI_SIMULATE_FLASH = 0x34,
    MI_GIVE_FLASH_LIST = 0x35,
    MI_FLASH_LIST = 0x36,
    MI_ERASE_FLASH = 0x50,
    MI_ERASE_INFO = 0x51,
    MI_TEST_AREA = 0x53,
    MI_TEST_AREA_RESULT = 0x54,
    MI_ERASE_FLASH_AREA = 0x55,
    MI_AREA_ERASED = 0x56,
    MI_COMPRESSION_ON = 0x80,
    MI_COMPRESSION_STATE = 0x81,
    MI_COMPRESSION_END = 0x82,
    MI_COMPRESSION_BAUD = 0x90,
    MI_MAP_INFO_START = 0x94,
    MI_MAP_INFO_DATA = 0x95,
    MI_MAP_INFO_END = 0x96,
    MI_ALIGNMENT_TYPE = 0xA0,
    MI_GIVE_SW_INFO = 0xC2,
    MI_SW_INFO = 0xC3,
    MI_GIVE_SPLIT_ID = 0xC8,
    MI_SPLIT_ID = 0xC9,
    MI_SPLIT_ID_END = 0xCA,
    MI_SPLIT_VALUES = 0xCE,
    MI_SPLIT_VALUES_DONE = 0xCF,
    MI_SET_TIMING_A = 0xD0,
    MI_SET_TIMING_B = 0xD2,
    MI_ABORT = 0xF0,
};

// Error codes the phone reports in an MI_ERROR block.
enum PhoneError : uint8_t {
    ERR_RAM_FF = 0x11,
    ERR_RAM_PATTERN = 0x12,
    ERR_RAM_00 = 0x13,
    ERR_ERASE = 0x60,         // information: kind, block number
    ERR_BYTE_PROGRAM = 0x70,  // information: number, address (high byte first)
    ERR_NOT_SUPPORTED = 0xFF,
};

// Kinds of an ERR_ERASE report.
inline constexpr uint8_t kEraseNoSuchBlock = 0x10;
// Numbers of an ERR_BYTE_PROGRAM report.
inline constexpr uint8_t kProgramNotErased = 1;
inline constexpr uint8_t kProgramOutsideFlash = 2;

[[nodiscard]] inline uint8_t xor_of(std::span<const uint8_t> bytes) {
    uint8_t x = 0;
    for (const uint8_t b : bytes) {
        x ^= b;
    }
    return x;
}

// A block that begins with the three lead bytes of a control block (not a data record).
[[nodiscard]] inline bool is_control(std::span<const uint8_t> block) {
    return block.size() >= 6 && block[0] == kLead && block[1] == kLead && block[2] == kLead;
}

// A control block: three lead bytes, the count, the MI, its data and the XOR of all before.
[[nodiscard]] inline std::vector<uint8_t> control_block(uint8_t mi,
                                                        std::span<const uint8_t> data = {}) {
    std::vector<uint8_t> block;
    block.reserve(data.size() + 6);
    for (const uint8_t b : {kLead, kLead, kLead, static_cast<uint8_t>(data.size() + 1), mi}) {
        block.push_back(b);
    }
    for (const uint8_t b : data) {
        block.push_back(b);
    }
    block.push_back(xor_of(block));
    return block;
}

// An MI_ERROR block with its code and information bytes.
[[nodiscard]] inline std::vector<uint8_t> error_block(uint8_t code,
                                                      std::span<const uint8_t> info = {}) {
    std::vector<uint8_t> data{code};
    for (const uint8_t b : info) {
        data.push_back(b);
    }
    return control_block(MI_ERROR, data);
}

}  // namespace sim
