#include "boot/eplix_step.h"

#include "boot/eplix_boot.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "service/kdl.h"
#include "service/kdl_port.h"
#include "trace/trace.h"
#include "update/state.h"
#include "update/steps.h"

namespace torv {
namespace {

// The service link's receive buffer during the boot.
constexpr int kBootReceiveSize = 1024;

}  // namespace

int boot_eplix(int port, uint8_t& update_divisor, uint8_t boot_divisor, int framing,
               int& special_card, int32_t& baudrate, int plus) {
    set_state(kStateBootEplix);
    // The service link owns the port for the boot.
    uart_close(port);
    int boot_index = 0;
    int target_index = 0;
    uint32_t baud = 0;
    divisor_to_kdl_index(boot_divisor, 0, boot_index, baud);
    (void)kdl_open(port, boot_index, kBootReceiveSize);
    divisor_to_kdl_index(update_divisor, special_card, target_index, baud);
    baudrate = static_cast<int32_t>(baud);

    int ok = EplixBoot(port, target_index, plus);
    if (ok != 0) {
        trace_write(trc::kEplixMaskNumber, unsigned{EplixMaskNumber()});
        trace_write(trc::kEplixMessage, EplixMessage());
        ok = EplixBootOk(port);
    } else {
        trace_write(trc::kEplixResult, EplixResult());
    }

    // The update runs at the rate the link is at now: the switch may have been refused.
    const int current_index = kdl_baud_index(port);
    (void)kdl_close(port);
    int divisor = update_divisor;
    kdl_index_to_divisor(current_index, divisor, baud, special_card);
    update_divisor = static_cast<uint8_t>(divisor);
    baudrate = static_cast<int32_t>(baud);
    if (current_index != target_index && ok != 0) {
        show<Msg::rate_switch_failed>(baudrate / 1000.0);
    }

    uart_open(port, update_divisor, framing, special_card);
    uart_set_rts(port, 1);
    return ok != 0 ? 0 : 1;
}

void fail_boot_eplix(int result) {
    report_exit<Msg::eplix_connect_error>(kStepModule, kOperatorError, failure_exit_code(result));
}

}  // namespace torv
