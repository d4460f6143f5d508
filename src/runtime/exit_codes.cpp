#include "runtime/exit_codes.h"

#include <map>
#include <vector>

#include "platform/pc.h"

namespace torv {
namespace {

// Every exit code a run ends with. A code that several places give names each cause. Codes
// above 1000 are 1000 plus the error code the phone reported (01h to FFh; a phone code of 00h
// ends with 999). Of them only 1024 (phone code 18h) has low 8 bits of 0: it ends with status
// 232, the status of 1000, which no run ends with.
constexpr ExitCodeRange kRanges[] = {
    {0, 0, "normal end, also after the information display (/i), --help and --version"},
    {1, 1,
     "a usage error (a wrong option, no file named, -z malformed; /h, /? and /syntax show the "
     "long usage and end so too); a TEST_SW file not found; a token of TORV.INI too long; the "
     "phone did not answer a step in time (its boot, the map information, the alignment, the "
     "compression)"},
    {2, 2,
     "a TEST_SW file cannot be read; the phone refused a block of a step ten times (its boot, "
     "the map information, the alignment, the compression)"},
    {3, 3,
     "a TEST_SW file cannot be opened; the receive buffer overflowed during a step (the map "
     "information, the alignment, the compression)"},
    {4, 4, "a step's blocks could not be sent for another reason"},
    {6, 6, "an unknown error while reading a TEST_SW file"},
    {7, 7, "the program file or the XBI file cannot be positioned in (seek)"},
    {8, 8, "no memory for the mobile software"},
    {9, 9, "the operating system could not be recognised"},
    {12, 12, "an unknown error while looking for an image appended to the program"},
    {13, 13, "the mobile software's file information cannot be set up"},
    {19, 19, "no memory for the update software"},
    {24, 24, "the length of the image appended to the program is invalid"},
    {25, 25,
     "the size of the program file or of the XBI file cannot be learned, or it is too large"},
    {26, 26, "a read error in the XBI header"},
    {27, 27, "the appended image's marker check failed while the header was read"},
    {28, 28, "the erase list of the header cannot be built"},
    {29, 29, "the XBI header's key is wrong (TORV_XBI_KEY), or an unknown error in the header"},
    {30, 30, "the phone could not be contacted and going on was declined"},
    {31, 31, "the phone refused an erase area of the flash in its test"},
    {32, 32, "the phone answered the erase of the flash with an unknown code"},
    {33, 33, "the phone's answer to the flash code request is invalid"},
    {34, 34, "the phone's conditions (battery, ignition line, software) were refused"},
    {35, 35, "the phone did not acknowledge the flash size request"},
    {36, 36, "the phone did not acknowledge the test of an erase area"},
    {37, 37, "the phone did not acknowledge the erase of the flash"},
    {38, 38, "the phone did not acknowledge the erase of a flash area"},
    {40, 40, "the mobile software's buffer was taken twice"},
    {41, 41, "the update software's buffer was taken twice"},
    {42, 42, "the mobile software's buffer was released twice"},
    {43, 43, "the update software's buffer was released twice"},
    {50, 50, "Windows NT without IGNORE_NT = YES, or with the software appended to the program"},
    {60, 60, "the phone's list of flash codes is invalid"},
    {70, 70, "a TEST_SW file is too large"},
    {71, 71, "the phone did not acknowledge the update software in time"},
    {72, 72, "the phone refused a block of the update software ten times"},
    {73, 73, "the receive buffer overflowed while the update software was sent"},
    {74, 74, "the update software could not be sent for another reason"},
    {75, 75, "an unknown error while the update software was sent"},
    {76, 76, "the program file or the XBI file cannot be opened"},
    {81, 81, "the phone did not acknowledge the mobile software in time"},
    {82, 82, "the phone refused a block of the mobile software ten times"},
    {83, 83, "the receive buffer overflowed while the mobile software was sent"},
    {84, 84, "the mobile software could not be sent for another reason"},
    {85, 85,
     "an unknown error while the mobile software was sent, or the phone did not answer after it "
     "(split identifier, statistics)"},
    {86, 86, "a data record of the mobile software is destroyed (found while it was sent)"},
    {90, 90, "the phone's answer came damaged ten times"},
    {91, 91, "the phone answered with a block the step did not expect"},
    {99, 99, "Ctrl-C while the service link to the phone was open (no question asked)"},
    {100, 100, "Ctrl-C, and the question whether to quit answered yes"},
    {101, 101, "the phone's answer to the erase of a flash area is invalid"},
    {102, 102, "an interrupt signal that is not Ctrl-C"},
    {123, 123, "the phone's flash is not supported"},
    {124, 124, "the phone did not confirm that the update software runs"},
    {126, 126, "an unexpected answer from the phone where a block should start"},
    {127, 127, "the phone did not give its flash code"},
    {129, 129, "SIGHUP: the run was stopped (128 plus the signal's number)"},
    {130, 130,
     "the image's software type is unknown; Ctrl-C before torv has put its own handler in place"},
    {131, 131, "SIGQUIT: the run was stopped (128 plus the signal's number)"},
    {140, 140, "the request for the phone's software information failed"},
    {142, 142, "the phone gave no software information"},
    {143, 143,
     "software older than the phone's cannot be loaded (appended software); SIGTERM: the run was "
     "stopped (128 plus the signal's number)"},
    {144, 144, "software for another project cannot be loaded (appended software)"},
    {145, 145, "a difference image that does not fit the phone's software"},
    {200, 200, "the Ctrl-C handler cannot be installed"},
    {205, 205, "a syntax error in TORV.INI"},
    {206, 206, "TORV.INI not found"},
    {207, 207, "the phone's and the trace's COM ports share an interrupt line"},
    {209, 209,
     "the phone's COM port is missing (no device, no line), or its line does not take a rate the "
     "run sets"},
    {210, 210,
     "the image's data check failed, the XBI header is damaged, or a data record of the TEST_SW "
     "file is destroyed"},
    {220, 220, "the XBI file named is not found"},
    {221, 221, "the image needs a newer torv"},
    {222, 222, "the split identifier does not fit the phone's"},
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
    {999, 999, "the phone reported error code 00h, an error it does not explain", true},
    {1001, 1023, "the phone reported an error: its code is the exit code minus 1000 (01h to 17h)",
     true},
    {1024, 1024, "the phone reported error code 18h", true},
    {1025, 1255, "the phone reported an error: its code is the exit code minus 1000 (19h to FFh)",
     true},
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

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += i + 1 == items.size() ? " and " : ", ";
        }
        text += items[i];
    }
    return text;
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

std::string shared_statuses_text() {
    // The codes by status: those torv finds itself, and those of the phone's errors.
    std::map<int, std::vector<std::string>> own;
    std::map<int, std::vector<std::string>> phone;
    for (const ExitCodeRange& r : kRanges) {
        for (int code = r.first; code <= r.last; ++code) {
            (r.phone ? phone : own)[platform::process_status(code)].push_back(std::to_string(code));
        }
    }
    std::vector<std::string> own_shared;
    std::vector<std::string> own_alone;  // statuses of torv's own codes no phone error has
    for (const auto& [status, list] : own) {
        if (list.size() > 1) {
            own_shared.push_back(std::to_string(status) + " (" + listed(list) + ")");
        }
        if (status != 0 && !phone.contains(status)) {
            own_alone.push_back(std::to_string(status));
        }
    }
    std::vector<std::string> phone_rows;
    for (const ExitCodeRange& r : kRanges) {
        if (r.phone) {
            phone_rows.push_back(statuses(r) + " for " + codes(r));
        }
    }
    std::vector<std::string> phone_shared;
    for (const auto& [status, list] : phone) {
        if (list.size() > 1) {
            phone_shared.push_back(std::to_string(status) + " (" + listed(list) + ")");
        }
    }
    std::string text =
        "Of the codes torv finds itself, these share a status: " + listed(own_shared) +
        "; each of its other codes has a status of its own. An error the phone "
        "reported ends with status " +
        listed(phone_rows) +
        ", so that the status of a failure torv found itself may also be such an "
        "error";
    if (!own_alone.empty()) {
        text += " (but for " + listed(own_alone) + ")";
    }
    if (!phone_shared.empty()) {
        text += "; of the phone's errors, these share a status: " + listed(phone_shared);
    }
    return text + ".";
}

}  // namespace torv
