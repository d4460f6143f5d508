#pragma once

// The phone queries of the service link, each a request frame and an answer awaited with
// kdl_receive_frame on an open connection (kdl.h). A query the phone does not answer reads as
// 0 (null for the name and the date).

#include <cstddef>
#include <cstdint>

namespace torv {

// Service commands (frame type 0Eh).
inline constexpr uint8_t kCmdIgnition = 0x01;
inline constexpr uint8_t kCmdBattery = 0x02;
inline constexpr uint8_t kCmdVersion = 0x03;
inline constexpr uint8_t kCmdSwitchOff = 0x04;
inline constexpr uint8_t kCmdOffRepeat = 0x05;
inline constexpr uint8_t kCmdProjectName = 0x07;
inline constexpr uint8_t kCmdSwDate = 0x08;

// Where the phone keeps what the memory reads ask for: the offsets in the bank of the boot
// family's row (memory_bank).
inline constexpr uint16_t kProjectNameOffset = 0xFF70;
inline constexpr uint16_t kSwDateOffset = 0xFF00;
inline constexpr uint32_t kOffRepeatAddress = 0x00FFC0;
// Where the processor of a phone of the boot family sees an address of its flash (the family's
// flash_base, which holds the bank of the name and the date).
[[nodiscard]] uint32_t flash_memory_address(int boot_family, uint32_t flash_address);
// How often a memory read is asked for before it counts as unanswered, as the name and date
// queries ask.
inline constexpr int kMemoryReadTries = 4;

inline constexpr std::size_t kProjectNameLength = 16;
inline constexpr std::size_t kSwDateLength = 8;
// What phone_exit_text's destination must hold: the longest text and its terminating zero.
inline constexpr std::size_t kExitTextSize = 256;

// 1 when the phone sees ignition (answer state 1), else 0.
[[nodiscard]] int phone_ignition_on(int port);
// The battery voltage in millivolts, 0 when the phone did not answer.
[[nodiscard]] uint16_t phone_battery_mv(int port);
// The phone's official software version byte (0 without an answer).
[[nodiscard]] uint8_t phone_sw_version(int port);
// Sends the switch-off command and returns at once.
void phone_switch_off(int port);
// 1 when a switch-off must be repeated while the phone keeps answering: the answer to command
// 05h, or without one bit 7 of the word at 00FFC0h.
[[nodiscard]] int phone_off_repeat(int port);
// The 16 bytes of the phone's project name into `destination`; null when neither the command
// nor the memory read was answered.
uint8_t* phone_project_name(int port, uint8_t* destination, int boot_family);
// The 8-character date text (DD.MM.YY) and a terminating zero into `destination` (9 bytes); null
// when neither the command nor the memory read was answered.
char* phone_sw_date(int port, char* destination, int boot_family);
// Collects the phone's text lines until none comes; 1 when one held "EXIT" (in any case), which
// is then in `destination` (kExitTextSize bytes) upper-cased with its terminating zero, else 0.
[[nodiscard]] int phone_exit_text(int port, char* destination);

}  // namespace torv
