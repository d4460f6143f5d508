#include "boot/plix_boot.h"

#include <array>
#include <optional>

#include "boot/boot_blocks.h"
#include "link/uart.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "runtime/timing.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr const char* kModule = "pcseri\\plixyc";

constexpr int kExitAbortedWhileSending = 301;
constexpr int kExitAbortedWhileConnecting = 302;

constexpr int kPrompt = 0xA5;     // the boot ROM wants the next block
constexpr int kGiveUp = 0xFF;     // the phone begins a block of its own
constexpr uint8_t kKnock = 0x00;  // wakes the boot ROM
constexpr int kEsc = 27;
constexpr int kNothing = -1;  // uart_get_byte: the ring is empty

// Ignition pulse lengths in ms, used in turn; the first pulse is the third entry.
constexpr std::array<uint16_t, 6> kPulseMs{200, 205, 210, 215, 220, 225};
constexpr std::size_t kFirstPulse = 2;
constexpr uint16_t kPulsePauseMs = 500;  // before the first pulse and between pulses
constexpr int kPollsPerSeries = 6;
constexpr uint16_t kPollDelayMs = 5;
constexpr int kSeriesPerPulse = 7;
constexpr uint16_t kRetryPauseMs = 200;  // before the phone is connected anew
constexpr int kAttempts = 4;

// Six polls 5 ms apart; true when the prompt came.
bool prompt_within_series(int port) {
    for (int poll = 0; poll < kPollsPerSeries; ++poll) {
        delay_ms(kPollDelayMs);
        if (uart_get_byte(port) == kPrompt) {
            return true;
        }
    }
    return false;
}

// The phone's answer to a block. The boot ROM takes its time (it may be storing the block), so
// there is no time limit; the operator can end the wait with Esc.
int await_block_answer(int port) {
    // Once nothing has come, only a byte or a key ends the wait.
    std::optional<platform::WaitHint> hint;
    for (;;) {
        const int byte = uart_get_byte(port);
        if (byte != kNothing) {
            return byte;
        }
        if (EscPressed() != 0) {
            hint.reset();
            report_exit<Msg::boot_loader_send_interrupted>(kModule, kOperatorError,
                                                           kExitAbortedWhileSending);
        }
        if (!hint) {
            hint.emplace(platform::no_deadline());
        }
    }
}

enum class Walk { AllSent, Refused, PhoneBlock };

// Sends the present blocks in list order, each but the last followed by the phone's answer.
Walk send_blocks(int port, std::span<BootBlock> list, uint16_t present_blocks) {
    uint16_t sent = 0;
    for (const BootBlock& block : list) {
        if (sent >= present_blocks) {
            break;
        }
        if (block.present == 0) {
            continue;
        }
        SendBootBlock(port, block.data, block.length);
        ++sent;
        if (sent >= present_blocks) {
            break;  // the last block is answered by the loader's greeting, which the run awaits
        }
        const int answer = await_block_answer(port);
        if (answer == kPrompt) {
            trace_write(trc::kAnswerAccepted, answer);
        } else if (answer == kGiveUp) {
            trace_write(trc::kPhoneBlockStart);
            return Walk::PhoneBlock;
        } else {
            // A refusal (NAK), a garbled byte or the overflow of the receive ring.
            trace_write(trc::kBootAnswerBad, answer);
            return Walk::Refused;
        }
    }
    return Walk::AllSent;
}

}  // namespace

void SendBootBlock(int port, const uint8_t* data, uint16_t length) {
    uart_put_byte(port, static_cast<uint8_t>(length));
    uint8_t check = 0;
    for (uint16_t i = 0; i < length; ++i) {
        uart_put_byte(port, data[i]);
        check ^= data[i];
    }
    uart_put_byte(port, check);
}

int EscPressed() {
    if (!platform::kbhit()) {
        return 0;
    }
    if (platform::getch() == kEsc) {
        trace_write(trc::kEscPressed);
        return 1;
    }
    return 0;
}

int ConnectByPulse(int port) {
    std::size_t pulse = kFirstPulse;
    delay_ms(kPulsePauseMs);
    for (;;) {
        const uint16_t length = kPulseMs[pulse];
        trace_write(trc::kIgnitionPulse, length);
        uart_set_dtr(port, 1);
        delay_ms(length);
        uart_set_dtr(port, 0);
        // The boot ROM wakes on a zero byte; one after the pulse and one after each series
        // without the prompt.
        uart_put_byte(port, kKnock);
        for (int series = 0; series < kSeriesPerPulse; ++series) {
            if (prompt_within_series(port)) {
                return 1;
            }
            uart_put_byte(port, kKnock);
        }
        if (EscPressed() != 0) {
            return 0;
        }
        delay_ms(kPulsePauseMs);
        pulse = (pulse + 1) % kPulseMs.size();
    }
}

int ConnectManual(int port) {
    trace_write(trc::kConnectManual);
    for (;;) {
        uart_put_byte(port, kKnock);
        if (prompt_within_series(port)) {
            trace_write(trc::kAnswerAccepted, kPrompt);
            return 1;
        }
        if (EscPressed() != 0) {
            return 0;
        }
    }
}

int PlixBoot(int port, std::span<BootBlock> list, uint16_t present_blocks, int manual_ignition) {
    int attempts = 0;
    for (;;) {
        const int connected = manual_ignition == 1 ? ConnectManual(port) : ConnectByPulse(port);
        if (connected == 0) {
            report_exit<Msg::connect_aborted_by_user>(kModule, kOperatorError,
                                                      kExitAbortedWhileConnecting);
        }
        const Walk walk = send_blocks(port, list, present_blocks);
        if (walk == Walk::PhoneBlock) {
            return kPlixPhoneBlock;
        }
        if (walk == Walk::AllSent) {
            break;
        }
        // Refused: the phone is connected anew and every block goes again.
        delay_ms(kRetryPauseMs);
        ++attempts;
        trace_write(trc::kBootAttemptFailed, attempts);
        if (attempts >= kAttempts) {
            ReleaseBootFiles(list);
            return kPlixRefused;
        }
    }
    print_text("....");
    trace_write(trc::kBootBlocksSent);
    ReleaseBootFiles(list);
    return kPlixBooted;
}

}  // namespace torv
