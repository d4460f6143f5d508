#include "driver/screen.h"

#include <string>

#include "driver/format.h"
#include "driver/messages.h"

namespace torv {

const char* build_date() {
    return __DATE__;
}

const char* build_time() {
    static const std::string hh_mm = std::string(__TIME__).substr(0, 5);
    return hh_mm.c_str();
}

void print_banner(int major, int minor, const char* colour, const char* text) {
    ansi_print(ansi::kBrightCyan);
    print("HALVREN AG  ");
    ansi_print(ansi::kReset);
    ansi_print(ansi::kBrightYellow);
    print("TORV  ");
    ansi_print(ansi::kReset);
    print("Software Update Program ");
    ansi_print(colour);
    print("V%d.%02d %s", major, minor, text);
    ansi_print(ansi::kReset);
    print(" %s , %s \n", build_date(), build_time());
}

void print_test_progress(uint32_t total, uint32_t done) {
    // An empty data area is checked at once.
    const uint64_t percent = total == 0 ? 100 : uint64_t{done} * 100 / total;
    print(get_message(138), static_cast<int>(percent));
}

}  // namespace torv
