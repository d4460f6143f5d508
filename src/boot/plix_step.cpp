#include "boot/plix_step.h"

#include "boot/plix_boot.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "trace/trace.h"
#include "update/state.h"
#include "update/steps.h"

namespace torv {
namespace {

constexpr int kManualIgnition = 1;

}  // namespace

int boot_plix(int port, std::span<BootBlock> list, uint16_t present_blocks, int ignition) {
    set_state(kStateBootPlix);
    if (ignition == kManualIgnition) {
        ansi_print(ansi::kBrightBlue);
        show<Msg::ignition_manual>();
        ansi_print(ansi::kReset);
    }
    const int result = PlixBoot(port, list, present_blocks, ignition);
    trace_write(trc::kPlixBootResult, result);
    return result;
}

void fail_boot_plix(int send_result) {
    // Booted, but no greeting came: the failure ends as "no answer in time", never with 0.
    report_exit<Msg::plix_invalid_character>(kStepModule, kOperatorError,
                                             failure_exit_code(send_result));
}

}  // namespace torv
