#pragma once

// The program's face outside the update itself: the banner, the information display, the
// statistics.

#include <cstdint>

namespace torv {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 94;

// "HALVREN AG  TORV  Software Update Program V1.94  Feb  7 2001 , 16:40 " and a line feed; the
// maker, the name and the version in colour when the ANSI driver is installed.
void print_banner(int major, int minor, const char* colour, const char* text);

// The statistics block the phone sends at the end of the update (at least 50 bytes). The flash
// code and the erase pulses are shown in XBI mode only.
void print_statistics(const uint8_t* record, int xbi_mode);

// The build stamp as the banner shows it: "Mmm dd yyyy" and "hh:mm".
const char* build_date();
const char* build_time();

}  // namespace torv
