#include "service/power_on.h"

#include <cstddef>
#include <span>

#include "data/phone_code.h"
#include "runtime/timing.h"
#include "service/kdl.h"
#include "service/kdl_port.h"

namespace torv {
namespace {

constexpr uint32_t kIgnitionBaud = 19200;
constexpr int kIgnitionPasses = 4;
constexpr int kIgnitionKnocks = 25;
constexpr int kIgnitionPolls = 6;
constexpr uint16_t kIgnitionPollMs = 5;
// Between the bytes the phone sends after the block: the start-up wait (low, high) and B6h.
constexpr uint16_t kAnswerGapMs = 100;
// After B6h, and before the port is restored.
constexpr uint16_t kConfirmedMs = 500;
constexpr uint16_t kRestoreMs = 80;
constexpr uint16_t kStartupWaitAll = 0xFFFF;
constexpr uint32_t kStartupWaitAllUnits = 128;

constexpr int kWakeKnocks = 20;
constexpr int kWakeTurns = 20;
constexpr int kWakePolls = 11;
constexpr uint16_t kWakePollMs = 2;

// A byte the phone sent, or 00h when none is waiting.
uint8_t byte_or_zero(int port) {
    uint8_t byte = 0;
    return kdl_read_byte(port, &byte) == 0 ? byte : 0;
}

// The port as the connection had it: DTR off, no parity, the connection's own speed.
void restore_port(int port) {
    (void)kdl_dtr_off(port);
    (void)kdl_port_set_parity(port, 'N');
    (void)kdl_port_set_baud(port, kdl_baud_of_index(kdl_baud_index(port)));
}

// The E-Plix wake's polling after a knock (or for the confirmation): up to 11 polls 2 ms apart
// until a byte comes; once a byte has come in the exchange (`heard`), a single poll. The byte
// read, if any, goes to `last`.
void wake_poll(int port, bool& heard, uint8_t& last) {
    for (int i = 0; i < (heard ? 1 : kWakePolls); ++i) {
        kdl_delay_ms(kWakePollMs);
        uint8_t byte = 0;
        if (kdl_read_byte(port, &byte) == 0) {
            heard = true;
            last = byte;
            return;
        }
    }
}

}  // namespace

uint32_t startup_wait_ms(uint16_t reported) {
    const uint32_t units = reported == kStartupWaitAll ? kStartupWaitAllUnits : reported;
    return units * 1024 / 1000;
}

int kdl_switch_on(int port) {
    if (kdl_port_set_baud(port, kIgnitionBaud) != 0) {
        return 0;
    }
    if (kdl_port_set_parity(port, 'E') != 0) {
        restore_port(port);
        return 0;
    }
    const std::span<const uint8_t> block(data::IGNITION_BOOT_BLOCK);

    // The phone's power-on code answers a knock with A5h once the ignition has been on a while.
    bool ready = false;
    for (int pass = 0; pass < kIgnitionPasses && !ready; ++pass) {
        (void)kdl_dtr_on(port);
        kdl_delay_ms(
            kIgnitionDelaysMs[static_cast<std::size_t>(pass) % std::size(kIgnitionDelaysMs)]);
        for (int knock = 0; knock < kIgnitionKnocks && !ready; ++knock) {
            if (kdl_write_byte(port, kIgnitionKnock) != 0) {
                restore_port(port);
                return 0;
            }
            for (int poll = 0; poll < kIgnitionPolls && !ready; ++poll) {
                kdl_delay_ms(kIgnitionPollMs);
                uint8_t byte = 0;
                ready = kdl_read_byte(port, &byte) == 0 && byte == kIgnitionReady;
            }
        }
    }
    if (ready && !kdl_send_block(port, block)) {
        restore_port(port);
        return 0;
    }

    // Whether or not it prompted, the phone may have started: it reports how long it needs and
    // confirms with B6h.
    kdl_delay_ms(kAnswerGapMs);
    const uint8_t low = byte_or_zero(port);
    kdl_delay_ms(kAnswerGapMs);
    const uint8_t high = byte_or_zero(port);
    kdl_delay_ms(kAnswerGapMs);
    const bool confirmed = byte_or_zero(port) == kIgnitionConfirm;
    if (confirmed) {
        kdl_delay_ms(kConfirmedMs);
    }
    kdl_delay_ms(kRestoreMs);
    restore_port(port);
    if (!confirmed) {
        return 0;
    }
    kdl_delay_ms(startup_wait_ms(static_cast<uint16_t>(low | high << 8)));
    (void)kdl_dtr_off(port);
    return 1;
}

int phone_wake_eplix(int port) {
    if (kdl_port_set_parity(port, 'E') != 0) {
        return 0;
    }
    (void)kdl_dtr_on(port);
    kdl_delay_ms(kWakePulseMs);
    (void)kdl_dtr_off(port);

    // Knocks until the phone says it is there; the block goes out in any case.
    bool heard = false;
    uint8_t last = 0;
    bool sent = true;
    for (int knock = 0; knock < kWakeKnocks; ++knock) {
        if (kdl_write_byte(port, kWakeKnock) != 0) {
            sent = false;
            break;
        }
        wake_poll(port, heard, last);
        if (heard && last == kWakePresent) {
            break;
        }
    }
    sent = sent && kdl_send_block(port, std::span<const uint8_t>(data::EPLIX_BOOT_BLOCK));

    bool confirmed = false;
    if (sent) {
        bool answered = false;
        uint8_t answer = 0;
        for (int turn = 0; turn < kWakeTurns && !confirmed; ++turn) {
            wake_poll(port, answered, answer);
            confirmed = answered && answer == kWakeConfirm;
        }
    }
    (void)kdl_dtr_off(port);
    (void)kdl_port_set_parity(port, 'N');
    return confirmed ? 1 : 0;
}

}  // namespace torv
