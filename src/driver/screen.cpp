#include "driver/screen.h"

#include <algorithm>
#include <string>

#include "data/phone_code.h"
#include "files/update_software.h"
#include "runtime/events.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"

namespace torv {
namespace {

#if defined(TORV_RELEASE_VERSION)
constexpr const char* kReleaseVersion = TORV_RELEASE_VERSION;
#else
constexpr const char* kReleaseVersion = "unknown";
#endif

void print_component_versions() {
    print("Boot-Strap-Loader: Version  %s\n", data::BootStrapLoaderVersion());
    std::string version;
    for (int more = 1; more != 0;) {
        more = NextTswVersionLine(version);
        print("Update-SW        : Version  %s\n", version);
    }
    print("KDL-Lib          : Version  %s\n", kKdlLibVersion);
}

}  // namespace

const char* build_date() {
    return __DATE__;
}

const char* compiler_name() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    return "an unknown compiler";
#endif
}

const char* build_time() {
    // The first five characters of "16:40:00" give "16:40". The string is static because the
    // caller gets a pointer into it.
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

void print_sw_info_text(const XbiHeader& header) {
    if (header.info_text_length == 0) {
        return;
    }
    ansi_print(ansi::kBrightRed);
    show<Msg::software_info_title>();
    ansi_print(ansi::kReset);
    const std::size_t length =
        std::min<std::size_t>(header.info_text_length, header.info_text.size());
    for (std::size_t i = 0; i < length; ++i) {
        print("%c", header.info_text[i]);
    }
}

void print_versions() {
    print("torv V%d.%02d (release %s)\n", kVersionMajor, kVersionMinor, kReleaseVersion);
    print_component_versions();
    print("built %s %s with %s\n", build_date(), build_time(), compiler_name());
}

void show_info_and_exit(const CommandLine& line, const XbiHeader& header, bool header_read) {
    if (line.show_info == 0) {
        return;
    }
    print_component_versions();
    if (header_read) {
        print("Mobile-SW        : Version: %s\n", header.sw_date);
        print("                    Mobile: %s\n", header.mobile);
        print("                       SVN: %02u\n", header.svn);
        print("                        LG: %s\n", header.lg);
    }
    report_exit("pcscreen\\screen_c", kNormalEnd, 0, nullptr);
}

void print_test_progress(uint32_t total, uint32_t done) {
    event_progress(RunStep::DataCheck, done, total);
    // An empty data area is checked at once.
    const uint64_t percent = total == 0 ? 100 : uint64_t{done} * 100 / total;
    print_progress(Progress::DataCheck,
                   message<Msg::data_check_progress>(static_cast<int>(percent)),
                   static_cast<uint32_t>(percent));
}

}  // namespace torv
