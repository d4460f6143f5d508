#pragma once

// The program's face outside the update itself: the banner.

#include <cstdint>

namespace torv {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 94;

// "HALVREN AG  TORV  Software Update Program V1.94  Feb  7 2001 , 16:40 " and a line feed; the
// maker, the name and the version in colour when the ANSI driver is installed.
void print_banner(int major, int minor, const char* colour, const char* text);

// The build stamp as the banner shows it: "Mmm dd yyyy" and "hh:mm".
const char* build_date();
const char* build_time();

// The data check's progress: message 138 with the percentage of the data area checked.
void print_test_progress(uint32_t total, uint32_t done);

}  // namespace torv
