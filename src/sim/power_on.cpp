// The power-on code of a phone that is off.

#include "sim/power_on.h"

#include <span>
#include <string>

#include "sim/frames.h"

namespace sim {
namespace {

constexpr uint32_t kIgnitionBaud = 19200;
constexpr uint8_t kIgnitionKnock = 0x00;
constexpr uint8_t kIgnitionPrompt = 0xA5;
constexpr uint8_t kIgnitionLength = 0x42;
constexpr uint8_t kIgnitionConfirm = 0xB6;
constexpr uint8_t kWakeKnock = 0x55;
constexpr uint8_t kWakePresent = 0xA0;
constexpr uint8_t kWakeLength = 0x50;
constexpr uint8_t kWakeConfirm = 0xA5;
// The block code runs this long before it answers.
constexpr uint64_t kBlockRunNs = 5'000'000;
// From the wake's confirmation to the software running.
constexpr uint64_t kWakeStartNs = 100'000'000;
// The wake code gives up when nothing comes for this long; the phone is off again.
constexpr uint64_t kWakeIdleNs = 1'000'000'000;
// The start-up wait FFFFh stands for 128 units.
constexpr uint16_t kStartupAll = 0xFFFF;
constexpr uint64_t kStartupAllUnits = 128;

}  // namespace

void PowerOnRom::listen_for_knocks() {
    m_state = State::Knock;
    m_prompted = false;
    m_in.clear();
    m_core.follow_far_rate(false);
    m_core.set_line(framing(kIgnitionBaud, true));
}

void PowerOnRom::listen_for_wake() {
    m_state = State::WakeKnock;
    m_prompted = false;
    m_in.clear();
    m_last_byte_at = m_core.now;
    m_core.follow_far_rate(false);
    m_core.set_line(framing(m_core.scenario.bus_baud, true));
    m_core.enter(Stage::PowerOn);
}

void PowerOnRom::stop() {
    if (m_state != State::Idle && !confirmed()) {
        m_state = State::Idle;
        m_core.drop_output();
        if (m_core.stage == Stage::PowerOn) {
            m_core.note(EventKind::Ignored, "power-on broken off");
            m_core.enter(Stage::Off);
        }
    }
}

void PowerOnRom::on_byte(const platform::ReceivedByte& byte) {
    m_last_byte_at = m_core.now;
    const bool wake = waking();
    const uint8_t knock = wake ? kWakeKnock : kIgnitionKnock;
    const uint8_t length = wake ? kWakeLength : kIgnitionLength;
    switch (m_state) {
        case State::Knock:
        case State::WakeKnock:
            if (!clean(byte)) {
                note_garbled(m_core, byte, "not a knock");
            } else if (byte.value == knock) {
                if (m_core.stage != Stage::PowerOn) {
                    m_core.enter(Stage::PowerOn);
                }
                m_core.note(EventKind::Received, wake ? "wake knock" : "ignition knock");
                m_core.send_byte(wake ? kWakePresent : kIgnitionPrompt, wake ? "present" : "prompt",
                                 m_core.reply_ns());
                m_prompted = true;
            } else if (byte.value == length && m_prompted) {
                m_in.add(byte, m_core.now);
                m_state = wake ? State::WakeBlock : State::Block;
            } else {
                m_core.note(EventKind::Ignored, "not a knock",
                            std::span<const uint8_t>(&byte.value, 1));
            }
            return;
        case State::Block:
        case State::WakeBlock:
            m_in.add(byte, m_core.now);
            if (m_in.bytes.size() == std::size_t{m_in.bytes[0]} + 2) {
                block_complete();
            }
            return;
        case State::Idle:
        case State::Starting:
        case State::WakeStarting:
            note_garbled(m_core, byte, "while starting");
            return;
    }
}

void PowerOnRom::block_complete() {
    const bool wake = m_state == State::WakeBlock;
    const std::vector<uint8_t> block = m_in.take();
    const bool good = !m_in.garbled() && xor_of(std::span<const uint8_t>(block).subspan(
                                             1, block.size() - 2)) == block.back();
    if (!good) {
        m_core.note(EventKind::Ignored, "bad power-on block", block);
        m_state = wake ? State::WakeKnock : State::Knock;
        m_prompted = false;
        return;
    }
    m_core.note(EventKind::Received, wake ? "wake block" : "ignition block", block);
    if (wake) {
        m_core.send_byte(kWakeConfirm, "confirmation", kBlockRunNs);
        m_start_at = m_core.now + kBlockRunNs + kWakeStartNs;
        m_state = State::WakeStarting;
        return;
    }
    const uint16_t wait = m_core.scenario.startup_wait;
    const uint8_t answer[] = {static_cast<uint8_t>(wait), static_cast<uint8_t>(wait >> 8),
                              kIgnitionConfirm};
    m_core.send(answer, "start-up wait, confirmation", kBlockRunNs);
    const uint64_t units = wait == kStartupAll ? kStartupAllUnits : wait;
    m_start_at = m_core.now + kBlockRunNs + units * 1'024'000;
    m_state = State::Starting;
}

void PowerOnRom::on_time() {
    if (confirmed() && m_core.reached(m_start_at) && m_core.output_idle()) {
        m_state = State::Idle;
        m_started();
        return;
    }
    if (m_state == State::Block && m_in.stalled(m_core, kRomByteTimeoutNs)) {
        m_core.note(EventKind::Ignored, "power-on block broken off", m_in.bytes);
        m_in.clear();
        m_state = State::Knock;
        m_prompted = false;
    }
    if ((m_state == State::WakeKnock || m_state == State::WakeBlock) &&
        m_core.passed(m_last_byte_at, kWakeIdleNs)) {
        m_core.note(EventKind::Ignored, "no wake");
        m_state = State::Idle;
        m_in.clear();
        m_core.enter(Stage::Off);
    }
}

}  // namespace sim
