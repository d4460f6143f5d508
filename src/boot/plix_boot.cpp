#include "boot/plix_boot.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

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

// The connect and the wait for a block's answer have no time limit of their own: the operator
// ends them with Esc. Once nobody can press Esc (the keyboard's input has ended) they end as if
// it had been pressed after kUnattendedBootSeconds, which no boot of a phone that is there comes
// near; TORV_BOOT_TIMEOUT=SECONDS sets the bound whoever is at the keyboard (0: none).
constexpr uint32_t kUnattendedBootSeconds = 600;
constexpr const char* kBootTimeoutVariable = "TORV_BOOT_TIMEOUT";
constexpr uint32_t kLongestBootTimeout = 4'000'000;  // seconds; clock_ms() counts to 49 days

struct PlixBootState {
    bool timeout_refused = false;  // a TORV_BOOT_TIMEOUT that is no number has been said
};

PlixBootState& boot_state() {
    static PlixBootState s;
    return s;
}

// The seconds TORV_BOOT_TIMEOUT gives, when it is set to a number of them.
std::optional<uint32_t> boot_timeout_setting() {
    const std::optional<std::string> value = platform::get_env(kBootTimeoutVariable);
    if (!value) {
        return std::nullopt;
    }
    uint32_t seconds = 0;
    bool valid = !value->empty() && value->size() <= 7;
    for (const char c : *value) {
        valid = valid && c >= '0' && c <= '9';
        seconds = valid ? seconds * 10 + static_cast<uint32_t>(c - '0') : 0;
    }
    if (!valid || seconds > kLongestBootTimeout) {
        if (!std::exchange(boot_state().timeout_refused, true)) {
            eprint("torv: %s=%s is not a number of seconds (0 to %lu); it is left out\n",
                   kBootTimeoutVariable, HostText{*value}, kLongestBootTimeout);
        }
        return std::nullopt;
    }
    return seconds;
}

// A boot wait without a time limit of its own, which ends as with Esc after its bound.
class BootWait {
public:
    BootWait() : m_start_ms(platform::clock_ms()), m_setting(boot_timeout_setting()) {}

    // True once the wait has lasted its bound (said on the error stream, once).
    bool over() {
        const uint32_t waited = platform::clock_ms() - m_start_ms;
        const uint32_t bound = m_setting.value_or(kUnattendedBootSeconds);
        if ((m_setting && *m_setting == 0) || waited < bound * 1000 ||
            (!m_setting && !platform::keyboard_ended())) {
            return false;
        }
        if (m_setting) {
            eprint(
                "torv: no answer from the phone in %lu seconds (%s): the boot ends as with "
                "Esc\n",
                bound, kBootTimeoutVariable);
        } else {
            eprint(
                "torv: no answer from the phone in %lu seconds, and nobody at the keyboard "
                "to press Esc: the boot ends as with Esc\n",
                bound);
        }
        return true;
    }
    // When the wait ends by its bound, for a wait that names its deadline.
    [[nodiscard]] platform::Deadline deadline() const {
        const uint32_t bound = m_setting.value_or(kUnattendedBootSeconds);
        if (m_setting && *m_setting == 0) {
            return platform::no_deadline();
        }
        return platform::clock_deadline(m_start_ms + bound * 1000);
    }

private:
    uint32_t m_start_ms;
    std::optional<uint32_t> m_setting;
};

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
    BootWait wait;
    // Once nothing has come, only a byte, a key or the wait's bound ends it.
    std::optional<platform::WaitHint> hint;
    for (;;) {
        const int byte = uart_get_byte(port);
        if (byte != kNothing) {
            return byte;
        }
        if (EscPressed() != 0 || wait.over()) {
            hint.reset();
            report_exit<Msg::boot_loader_send_interrupted>(kModule, kOperatorError,
                                                           kExitAbortedWhileSending);
        }
        if (!hint) {
            hint.emplace(wait.deadline());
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
    BootWait wait;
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
        if (EscPressed() != 0 || wait.over()) {
            return 0;
        }
        delay_ms(kPulsePauseMs);
        pulse = (pulse + 1) % kPulseMs.size();
    }
}

int ConnectManual(int port) {
    BootWait wait;
    trace_write(trc::kConnectManual);
    for (;;) {
        uart_put_byte(port, kKnock);
        if (prompt_within_series(port)) {
            trace_write(trc::kAnswerAccepted, kPrompt);
            return 1;
        }
        if (EscPressed() != 0 || wait.over()) {
            return 0;
        }
    }
}

void reset_plix_boot() {
    boot_state() = {};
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
