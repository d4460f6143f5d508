#pragma once

// The power-on code of a phone that is off: what it does with the ignition line and the first
// bytes on the cable before its own software runs. Two variants:
//
// - the ignition switch-on: while the ignition is on, the phone listens at 19200 baud with even
//   parity; it answers a clean 00h with A5h and takes a block of 66 bytes (length 42h, the bytes,
//   their XOR); then it reports how long it needs to start (a 16-bit value, little-endian, in
//   units of 1.024 ms, FFFFh standing for 128) and confirms with B6h. Its software runs once that
//   time has passed, whatever the ignition does from the confirmation on.
// - the E-Plix wake: after a short ignition pulse with nothing on the line, the phone listens at
//   its service bus's rate with even parity; it answers a clean 55h with A0h, takes a block of 80
//   bytes (length 50h, the bytes, their XOR) and confirms it with A5h; its software runs 100 ms
//   later.
//
// A block with a wrong check byte is dropped: the code waits for the next knock.

#include <cstdint>
#include <functional>

#include "sim/core.h"
#include "sim/stages.h"

namespace sim {

class PowerOnRom {
public:
    // `started` runs when the phone's software is to start.
    PowerOnRom(PhoneCore& core, std::function<void()> started)
        : m_core(core), m_started(std::move(started)) {}

    // The ignition came on while the phone was off: it listens for the knocks of the ignition
    // switch-on.
    void listen_for_knocks();
    // A short ignition pulse: it listens for the knocks of the E-Plix wake.
    void listen_for_wake();
    // The ignition went off before the phone confirmed: it is off again.
    void stop();
    // Another stage takes over the port.
    void reset() { m_state = State::Idle; }

    [[nodiscard]] bool listening() const { return m_state != State::Idle; }
    [[nodiscard]] bool waking() const { return m_state >= State::WakeKnock; }
    // The phone has confirmed a block: it is on, whatever the ignition does.
    [[nodiscard]] bool confirmed() const {
        return m_state == State::Starting || m_state == State::WakeStarting;
    }

    void on_byte(const platform::ReceivedByte& byte);
    void on_time();

private:
    enum class State : uint8_t {
        Idle,
        Knock,  // ignition switch-on: 00h answered with A5h
        Block,
        Starting,   // confirmed; the software starts at m_start_at
        WakeKnock,  // E-Plix wake: 55h answered with A0h
        WakeBlock,
        WakeStarting,
    };
    void block_complete();

    PhoneCore& m_core;
    std::function<void()> m_started;
    State m_state = State::Idle;
    bool m_prompted = false;  // the block may follow
    IncomingBlock m_in;
    uint64_t m_start_at = 0;
    uint64_t m_last_byte_at = 0;
};

}  // namespace sim
