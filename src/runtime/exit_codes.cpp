#include "runtime/exit_codes.h"

#include "platform/pc.h"

namespace torv {
namespace {

// Codes above 1000 are 1000 plus the error code the phone reported (01h to FFh; a phone code of
// 00h ends with 999). Of them only 1024 (phone code 18h) has low 8 bits of 0: it ends with
// status 232, the status of 1000, which no run ends with.
constexpr ExitCodeRange kRanges[] = {
    {0, 0, "normal end, also after the information display (/i)"},
    {1, 255,
     "an error torv found itself; each place that ends the run has its own code (1 usage, "
     "100 stopped with Ctrl-C, 129, 131 and 143 stopped by SIGHUP, SIGQUIT or SIGTERM (128 plus "
     "the signal's number), 205 and 206 the settings file, 209 the phone's COM port is "
     "missing, 210 a damaged image, 220 the XBI file is missing, 221 the image needs a newer "
     "torv, ...)"},
    {301, 301, "Esc while the boot waited for the phone's answer to a boot block"},
    {302, 302, "Esc while connecting to the phone for the boot"},
    {303, 303, "a boot-loader file (BOT_FILES) cannot be opened"},
    {304, 304, "no memory for a boot-loader file"},
    {305, 305, "a boot-loader file cannot be read whole"},
    {306, 306, "a boot-loader file of 255 bytes or more"},
    {350, 350, "the update went through, but the phone does not run the new software"},
    {360, 360,
     "the flash read back after the update differs from the image (VERIFY); the message names "
     "the first differing address and the number of differing bytes"},
    {361, 361, "the phone stopped answering while its flash was read back (VERIFY)"},
    {400, 400, "the phone does not take the image's compression"},
    {401, 401, "a compressed image for a phone that is not an E-Plix phone"},
    {999, 999, "the phone reported error code 00h, an error it does not explain"},
    {1001, 1023, "the phone reported an error: its code is the exit code minus 1000 (01h to 17h)"},
    {1024, 1024, "the phone reported error code 18h"},
    {1025, 1255, "the phone reported an error: its code is the exit code minus 1000 (19h to FFh)"},
};

std::string codes(const ExitCodeRange& r) {
    if (r.first == r.last) {
        return std::to_string(r.first);
    }
    return std::to_string(r.first) + " to " + std::to_string(r.last);
}

// A range's statuses run on by one from the first code's; said as "the code" when they are the
// codes themselves.
std::string statuses(const ExitCodeRange& r) {
    const int first = platform::process_status(r.first);
    const int last = platform::process_status(r.last);
    if (first == r.first && last == r.last && r.first != r.last) {
        return "the code";
    }
    if (first == last) {
        return std::to_string(first);
    }
    return std::to_string(first) + " to " + std::to_string(last);
}

}  // namespace

std::span<const ExitCodeRange> exit_code_ranges() {
    return kRanges;
}

std::string exit_status_table() {
    std::string table =
        "| Exit code | Process status | The run ended because |\n"
        "|---|---|---|\n";
    for (const ExitCodeRange& r : kRanges) {
        table += "| " + codes(r) + " | " + statuses(r) + " | " + std::string(r.meaning) + " |\n";
    }
    return table;
}

}  // namespace torv
