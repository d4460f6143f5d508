#include "update/boot_steps.h"

#include "boot/plix_boot.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "trace/trace.h"
#include "update/state.h"

namespace torv {
namespace {

constexpr const char* kModule = "pcboot\\bootfunc";

constexpr int kManualIgnition = 1;
// The exit code when the boot went through but no greeting came: the send result for "no
// answer in time", so that the failure never ends with status 0.
constexpr int kExitNoGreeting = 1;

}  // namespace

int boot_plix(int port, std::span<BootBlock> list, uint16_t present_blocks, int ignition) {
    set_state(kStateBootPlix);
    if (ignition == kManualIgnition) {
        ansi_print(ansi::kBrightBlue);
        print(get_message(121));
        ansi_print(ansi::kReset);
    }
    const int result = PlixBoot(port, list, present_blocks, ignition);
    trace_write(trc::kPlixBootResult, result);
    return result;
}

void fail_boot_plix(int send_result) {
    const int exit_code = send_result == 0 ? kExitNoGreeting : send_result;
    report_exit(kModule, kOperatorError, exit_code, get_message(124));
}

}  // namespace torv
