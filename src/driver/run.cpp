#include "driver/run.h"

#include <cstdint>

#include "driver/format.h"
#include "driver/messages.h"
#include "driver/report.h"
#include "driver/screen.h"
#include "driver/timing.h"
#include "link/protocol.h"
#include "platform/pc.h"

namespace torv {
namespace {

constexpr const char* kModule = "pcboot\\torv_c";

// What the run keeps for its whole duration.
struct RunState {
    int64_t start_time = 0;
};

}  // namespace

void run(int /*argc*/, char** /*argv*/) {
    RunState r;

    // Phase A: preparation.
    r.start_time = platform::dos_time();
    timing_init();
    detect_ansi();
    set_language(0);
    print_banner(kVersionMajor, kVersionMinor, ansi::kBrightYellow, "");

    // Phase D: the end.
    const int64_t end_time = platform::dos_time();
    print(get_message(30), static_cast<int32_t>(end_time - r.start_time));
    report_exit(kModule, kNormalEnd, 0, nullptr);
}

void reset_system_state() {
    reset_messages();
    reset_report();
    reset_timing();
    reset_protocol();
}

}  // namespace torv
