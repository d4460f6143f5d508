#pragma once

// The program's face outside the update itself: the banner, the information display.

#include <cstdint>

#include "driver/cmdline.h"
#include "files/xbi.h"

namespace torv {

// The service-bus library's version text.
inline constexpr const char* kKdlLibVersion = "KDL2000  1.41  31.07.00";

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 94;

// "HALVREN AG  TORV  Software Update Program V1.94  Feb  7 2001 , 16:40 " and a line feed; the
// maker, the name and the version in colour when the ANSI driver is installed.
void print_banner(int major, int minor, const char* colour, const char* text);

// The header's software-information text, if it has one, after software_info_title in red.
void print_sw_info_text(const XbiHeader& header);

// With /i: the versions of the built-in phone code, the service library and, when a header was
// read, the mobile software; then the program ends (exit code 0). Without /i nothing happens.
void show_info_and_exit(const CommandLine& line, const XbiHeader& header, bool header_read);

// The build stamp as the banner shows it: "Mmm dd yyyy" and "hh:mm".
const char* build_date();
const char* build_time();

// The data check's progress: data_check_progress with the percentage of the data area checked.
void print_test_progress(uint32_t total, uint32_t done);

}  // namespace torv
