#pragma once

// The end of the update: split software gets its four check values, other software the date of
// this programming and the end block, after which the phone reports its update statistics.
// Then, when the settings ask for it, the phone is to be switched on and tested.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "files/xbi.h"

namespace torv {

[[nodiscard]] int send_split_values(int port, const std::array<uint32_t, 4>& split_values);
[[nodiscard]] int send_programming_date(int port, uint32_t date_stamp_address);
// The statistics answer (in the run's answer buffer) printed.
void report_statistics(std::span<const uint8_t> answer);
// The statistics block (at least 50 bytes): the programmings, the counters; the flash code and
// the erase pulses in XBI mode only.
void print_statistics(const uint8_t* record, int xbi_mode);
// With `switch_on` the update link gives the port to the service link, which switches the phone
// on and tests that the new software runs; a phone that does not ends the run with exit 350.
// With `read_back_from` (the software's file), the flash is read back while the new software
// answers, before the test reports success: a difference ends the run with exit 360, a phone
// that stops answering with 361.
void finish_update(int port, bool switch_on, int boot_family, std::string_view read_back_from = {});

// Split values or the programming date, then the end block and the statistics (unless
// NOPATCH), what the settings and the line make of verifying the flash, then finish_update. A
// text block of the phone in place of the statistics is no statistics (exit 85).
void complete_update(int port, std::span<uint8_t> answer, const XbiHeader& header, bool no_patch,
                     bool switch_on, int boot_family, std::string_view software_path);

// The exit code of a run whose phone does not run its new software after the update.
inline constexpr int kExitNewSoftwareNotRunning = 350;

}  // namespace torv
