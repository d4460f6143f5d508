#include "driver/run.h"

#include <cstdint>
#include <string>

#include "config/settings.h"
#include "driver/format.h"
#include "driver/messages.h"
#include "driver/report.h"
#include "driver/screen.h"
#include "driver/timing.h"
#include "files/memory.h"
#include "files/update_software.h"
#include "files/xbi.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/pc.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr const char* kModule = "pcboot\\torv_c";

constexpr int kExitNoBreakHandler = 200;
constexpr int kExitInvalidComPair = 207;
constexpr int kExitComPortAbsent = 209;

constexpr uint8_t kDosInterrupt = 0x21;
constexpr uint16_t kSetExtendedBreak = 0x3301;

// What the run keeps for its whole duration.
struct RunState {
    Settings settings;
    int64_t start_time = 0;
    platform::LocalTime start_calendar;
    int phone_port = 0;        // port index of the phone's COM port
    int trace_port_index = 0;  // port index of the serial trace port
    bool serial_trace = false;
    bool file_trace = false;
    std::string trace_file_name;
};

// Days since 1970-01-01 of a calendar date.
int64_t days_since_epoch(int year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The calendar text of a time as the C library's ctime gives it: "Wed Feb  7 16:40:00 2001\n".
std::string calendar_text(const platform::LocalTime& t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t days = days_since_epoch(t.year, t.month, t.day);
    const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    const int month = t.month >= 1 && t.month <= 12 ? t.month - 1 : 0;
    return format("%s %s%3d %02d:%02d:%02d %d\n", kDays[weekday], kMonths[month], t.day, t.hour,
                  t.minute, t.second, t.year);
}

// The serial trace, the trace file and its three start records.
void start_trace(RunState& r) {
    const Settings& s = r.settings;
    r.serial_trace =
        trace_serial_init(r.trace_port_index, s.trace_mode, s.trace_rate, s.emv_test) == 1;
    if (r.serial_trace) {
        set_trace_filter(s.trace_group, s.trace_level);
    }
    r.file_trace = trace_file_open(r.trace_file_name, platform::own_path(), s.trace_mode) == 1;
    if (r.file_trace) {
        set_trace_filter(s.trace_group, s.trace_level);
        trace_write(trc::kStartMarker, 0, 60);
        trace_write(trc::kProgramVersion, kVersionMajor, kVersionMinor);
        trace_write(trc::kStartTime, calendar_text(r.start_calendar));
    }
}

// Ctrl-C asks whether to quit, also during DOS calls.
void install_break_handler() {
    if (platform::set_signal(platform::kSigInt, &handle_user_break) == nullptr) {
        report_exit(kModule, kInternalError, kExitNoBreakHandler, get_message(120));
    }
    platform::Regs regs;
    regs.ax = kSetExtendedBreak;
    regs.dx = 1;
    platform::int86(kDosInterrupt, regs);
}

void announce_trace(const RunState& r) {
    if (r.serial_trace) {
        print_text("\n");
        print(get_message(7), r.settings.trace_port,
              trace_rate_in_use(r.settings.trace_rate) / 1000.0);
    }
    if (r.file_trace) {
        print_text("\n");
        print(get_message(5), r.trace_file_name);
    }
}

}  // namespace

void run(int argc, char** argv) {
    RunState r;
    const char* program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const Settings& settings = r.settings;

    // Phase A: preparation.
    r.start_time = platform::dos_time();
    r.start_calendar = platform::dos_local_time();
    timing_init();
    detect_ansi();
    set_language(0);
    print_banner(kVersionMajor, kVersionMinor, ansi::kBrightYellow, "");
    read_settings(r.settings, program_path);
    set_language(r.settings.language);

    platform::set_fast_card(settings.fast_boot != 0);

    // Phone and trace port must not share an interrupt line.
    if (com_pair_invalid(settings.com_port, settings.trace_port, settings.trace_mode) != 0) {
        report_exit(kModule, kOperatorError, kExitInvalidComPair, get_message(1), settings.com_port,
                    settings.trace_port);
    }
    r.phone_port = com_index(settings.com_port);
    r.trace_port_index = com_index(settings.trace_port);
    set_exit_port(r.phone_port);

    start_trace(r);
    install_break_handler();
    emv_message(kEmvRunStart);
    set_ext_error_info(r.settings.ext_error_info);

    announce_trace(r);

    // The phone's port must be one the BIOS found.
    if (uart_port_present(r.phone_port) == 0) {
        report_exit(kModule, kOperatorError, kExitComPortAbsent, get_message(0), settings.com_port);
    }

    // Phase D: the end.
    const int64_t end_time = platform::dos_time();
    print(get_message(30), static_cast<int32_t>(end_time - r.start_time));
    trace_end();
    report_exit(kModule, kNormalEnd, 0, nullptr);
}

void reset_system_state() {
    reset_messages();
    reset_report();
    reset_timing();
    reset_trace();
    reset_xbi_reader();
    reset_memory();
    reset_update_software();
    reset_uart();
    reset_protocol();
}

}  // namespace torv
