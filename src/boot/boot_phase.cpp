#include "boot/boot_phase.h"

#include "boot/eplix_step.h"
#include "boot/plix_step.h"
#include "files/boot_families.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "trace/trace.h"
#include "update/steps.h"

namespace torv {
namespace {

// What a trace cable allows: 57600 baud at the standard clock (the boot's divisor is the
// family's).
constexpr uint8_t kCableDivisor = 2;
constexpr int32_t kCableBaudrate = 57600;

}  // namespace

int open_update_link(int port, Settings& s, int boot_family, BaudChoice& baud) {
    uart_open(port, baud.boot_divisor, kFraming8E1, baud.special_card);
    uart_set_rts(port, 1);

    // CTS follows RTS through a trace cable; the boot box does not pass it on.
    const BootFamily& family = boot_family_row(boot_family);
    const bool tested = family.cable_test && s.check_boot_box != 0;
    const int boot_box = tested ? uart_line_test(port) : 0;
    if (family.cable_test && !tested) {
        show<Msg::boot_box_check_disabled>();
    } else if (tested && boot_box == 0) {
        show<Msg::trace_cable_with_v4>();
        baud.boot_divisor = family.trace_cable_boot_divisor;
        baud.update_divisor = kCableDivisor;
        baud.special_card = 0;
        s.double_rate = 0;
        s.baudrate = kCableBaudrate;
        uart_set_divisor(port, baud.boot_divisor);
        uart_set_out1(port, 0);
    }

    trace_write(trc::kBaudrate, s.baudrate / 1000.0, s.fast_boot);
    trace_write(trc::kBootDivisor, baud.boot_divisor);
    trace_write(trc::kUpdateDivisor, baud.update_divisor);
    trace_write(trc::kDoubleRate, s.double_rate);
    return boot_box;
}

uint16_t choose_boot_blocks(BootBlockList& list, const Settings& s, int boot_box, int boot_family) {
    const uint16_t present =
        SelectBootBlocks(list, kBotFileCount, s.double_rate, s.asic_typ, boot_box, boot_family);
    if (s.test_sw_given != 0 && s.test_sw_name) {
        trace_write(trc::kTestSwName, *s.test_sw_name);
    } else {
        trace_write(trc::kNoTestSw);
    }
    return present;
}

void boot_plix_phone(int port, std::span<uint8_t> answer, BootBlockList& list,
                     uint16_t present_blocks, int ignition) {
    show<Msg::boot_connecting>("Plix/HiPlix");
    await_answer(port, answer, &on_phone_error, &fail_boot_plix, MI_GREETING,
                 boot_plix(port, list, present_blocks, ignition), kGreetingWaitSeconds);
}

void boot_eplix_phone(int port, std::span<uint8_t> answer, BaudChoice& baud, int32_t& baudrate,
                      bool plus) {
    show<Msg::boot_connecting>(plus ? "EPlixPlus" : "EPlix");
    const int booted = boot_eplix(port, baud.update_divisor, baud.boot_divisor, kFraming8N1,
                                  baud.special_card, baudrate, plus ? 1 : 0);
    // The boot's result stands for the answer: nothing further is awaited.
    await_answer(port, answer, &on_phone_error, &fail_boot_eplix, MI_NO_ANSWER, booted, kNoWait);
}

void announce_update_rate(int32_t baudrate) {
    ansi_print(ansi::kBrightBlue);
    show<Msg::updating_at_rate>(baudrate / 1000.0);
    ansi_print(ansi::kReset);
}

}  // namespace torv
