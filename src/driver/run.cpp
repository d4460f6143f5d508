#include "driver/run.h"

#include <cstdint>

#include "driver/format.h"
#include "driver/messages.h"
#include "driver/report.h"
#include "driver/screen.h"
#include "driver/timing.h"
#include "link/uart.h"
#include "platform/pc.h"

namespace torv {
namespace {

constexpr const char* kModule = "pcboot\\torv_c";

constexpr int kExitInvalidComPair = 207;
constexpr int kExitComPortAbsent = 209;

// What the run keeps for its whole duration.
struct RunState {
    int64_t start_time = 0;
    int phone_port = 0;  // port index of the phone's COM port
    int trace_port = 0;  // port index of the serial trace port, for the trace
};

RunSettings g_settings;

}  // namespace

RunSettings& run_settings() {
    return g_settings;
}

void run(int /*argc*/, char** /*argv*/) {
    RunState r;
    const RunSettings& settings = run_settings();

    // Phase A: preparation.
    r.start_time = platform::dos_time();
    timing_init();
    detect_ansi();
    set_language(0);
    print_banner(kVersionMajor, kVersionMinor, ansi::kBrightYellow, "");

    platform::set_fast_card(settings.fast_boot != 0);

    // Phone and trace port must not share an interrupt line.
    if (com_pair_invalid(settings.com_port, settings.trace_port, settings.trace_mode) != 0) {
        report_exit(kModule, kOperatorError, kExitInvalidComPair, get_message(1), settings.com_port,
                    settings.trace_port);
    }
    r.phone_port = com_index(settings.com_port);
    r.trace_port = com_index(settings.trace_port);
    set_exit_port(r.phone_port);

    // The phone's port must be one the BIOS found.
    if (uart_port_present(r.phone_port) == 0) {
        report_exit(kModule, kOperatorError, kExitComPortAbsent, get_message(0), settings.com_port);
    }

    // Phase D: the end.
    const int64_t end_time = platform::dos_time();
    print(get_message(30), static_cast<int32_t>(end_time - r.start_time));
    report_exit(kModule, kNormalEnd, 0, nullptr);
}

void reset_system_state() {
    reset_messages();
    reset_report();
    reset_timing();
    reset_uart();
    g_settings = RunSettings{};
}

}  // namespace torv
