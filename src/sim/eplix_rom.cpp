#include <algorithm>
#include <cstdlib>

#include "sim/frames.h"
#include "sim/loader_blocks.h"
#include "sim/stages.h"

namespace sim {
namespace {

// Length of the rate-switch block; the only block of that length.
constexpr std::size_t kSwitchBlockLength = 142;
// Time of the RAM test after block 2.
constexpr uint64_t kRamTestNs = 20'000'000;
// Rates the E-Plix UART can be switched to; a rate within 3 % of one of them works.
constexpr uint32_t kSwitchRates[] = {115200, 200000, 230000, 400000, 460000};

}  // namespace

void EplixRom::start() {
    m_state = State::Starting;
    m_ready_at = m_core.now + uint64_t{m_core.scenario.rom_start_ms} * 1'000'000;
    m_block = 1;
    m_switch_done = false;
    m_in.clear();
    m_core.follow_far_rate(false);
    m_core.set_line(framing(m_core.scenario.boot_rate(), false));
}

void EplixRom::on_time() {
    if (m_state == State::Starting && m_core.reached(m_ready_at)) {
        m_state = State::Sync;
    }
    if (m_state == State::Block && m_in.stalled(m_core, kRomByteTimeoutNs)) {
        m_core.note(EventKind::Ignored, "block " + std::to_string(m_block) + " broken off",
                    m_in.bytes);
        m_in.clear();
    }
}

bool EplixRom::can_run_at(uint32_t baud) const {
    if (m_core.scenario.switch_baud != kRateAuto) {
        return true;  // the switch code set this rate itself
    }
    return std::any_of(std::begin(kSwitchRates), std::end(kSwitchRates), [baud](uint32_t r) {
        return std::abs(static_cast<double>(baud) - r) <= r * 0.03;
    });
}

void EplixRom::on_byte(const platform::ReceivedByte& byte) {
    const bool sync_byte = clean(byte) && byte.value == kSync;
    switch (m_state) {
        case State::Starting:
            note_garbled(m_core, byte, "before the boot ROM runs");
            return;
        case State::Sync:
        case State::Block:
            // While the ignition is held, a 55h where block 1 could begin is synchronisation.
            if (sync_byte && m_core.ignition_on && m_block == 1 && m_in.bytes.empty()) {
                const uint32_t n = m_core.occurrence("sync");
                m_core.note(EventKind::Received, "sync");
                if (m_core.silence_at("sync", n)) {
                    return;
                }
                m_core.send_byte(m_core.scenario.mask, "mask", m_core.reply_ns());
                m_state = State::Block;
                return;
            }
            if (m_state == State::Sync) {
                note_garbled(m_core, byte, m_core.ignition_on ? "not a sync byte" : "ignition off");
                return;
            }
            m_in.add(byte, m_core.now);
            if (m_in.bytes.size() == std::size_t{m_in.bytes[0]} + 2) {
                block_complete();
            }
            return;
        case State::SwitchBusy:
            note_garbled(m_core, byte, "during the rate switch");
            return;
        case State::SwitchWait: {
            // Each answer of the handshake goes out at the rate the byte came at; the next
            // byte is taken by the next state even before the answer has left.
            m_core.follow_far_rate(false);
            const uint32_t rate = m_core.port.config().baud;
            m_state = State::Verdict;
            if (m_core.silence_at("switch_72h", m_core.occurrence("switch_72h"))) {
                return;
            }
            if (clean(byte) && byte.value == kSwitch && m_core.scenario.rate_switch &&
                can_run_at(rate)) {
                m_core.note(EventKind::Received, "switch 72h");
                m_core.send_byte(kSwitch, "switch 72h", m_core.reply_ns());
                m_new_rate = rate;
            } else {
                note_garbled(m_core, byte, "switch handshake");
                m_core.send_byte(kNoSwitch, "no switch", m_core.reply_ns());
                m_new_rate = 0;
            }
            // The verdict comes at the boot rate.
            m_core.set_line(framing(m_core.scenario.boot_rate(), false));
            return;
        }
        case State::Verdict:
            m_state = State::Final;
            if (m_core.silence_at("switch_verdict", m_core.occurrence("switch_verdict"))) {
                return;
            }
            if (clean(byte) && byte.value == kSwitch && m_new_rate != 0) {
                m_core.note(EventKind::Received, "switch confirmed");
                m_core.send_byte(byte.value, "echo", m_core.reply_ns());
                m_core.set_line(framing(m_new_rate, false));
            } else {
                m_core.note(EventKind::Received, "switch called off",
                            std::span<const uint8_t>(&byte.value, 1));
                m_core.send_byte(byte.value, "echo", m_core.reply_ns());
            }
            return;
        case State::Final:
            if (clean(byte) && byte.value == kSwitch) {
                m_core.note(EventKind::Received, "switch done");
                m_switch_done = true;
                m_state = State::Block;
                if (m_core.silence_at("switch_end", m_core.occurrence("switch_end"))) {
                    return;
                }
                m_core.send_byte(kPrompt, "prompt", m_core.reply_ns());
            } else {
                note_garbled(m_core, byte, "not the last 72h");
            }
            return;
        case State::Done:
            note_garbled(m_core, byte, "after the boot");
            return;
    }
}

void EplixRom::block_complete() {
    const std::vector<uint8_t> block = m_in.take();
    const std::span<const uint8_t> data(block.data() + 1, block.size() - 2);
    const bool is_switch = m_block == 5 && !m_switch_done && data.size() == kSwitchBlockLength;
    const std::string name = is_switch ? "switch" : "boot" + std::to_string(m_block);
    if (m_in.garbled() || xor_of(data) != block.back()) {
        m_core.note(EventKind::Ignored, "bad " + name + m_in.errors(), block);
        m_core.send_byte(kNak, "nak", m_core.reply_ns());
        return;  // the same block may come again
    }
    const uint32_t n = m_core.occurrence(name);
    m_core.note(EventKind::Received, name, block);
    if (m_core.silence_at(name, n)) {
        m_state = State::Done;
        return;
    }
    if (const LoaderBlock* known = known_loader_block(data)) {
        if (const auto why = refusal(*known, m_core.scenario, is_switch ? 0 : m_block)) {
            // Code for another phone: the ROM refuses it, and the same block may come again.
            m_core.note(EventKind::Ignored, name + " refused: " + *why);
            m_core.send_byte(kNak, "nak", m_core.reply_ns());
            return;
        }
    }
    if (const auto answer = m_core.rom_answer(name, n)) {
        m_core.send_byte(*answer, "answer", m_core.reply_ns());
        return;
    }
    if (is_switch) {
        // The switch code runs: it acknowledges, then meets the PC at the new rate.
        m_state = State::SwitchBusy;
        m_core.send_byte(kPrompt, "ack", m_core.reply_ns());
        m_core.then([this] { begin_switch(); });
        return;
    }
    switch (m_block) {
        case 2:
            if (m_core.scenario.memory_error) {
                m_state = State::Done;
                m_core.send(error_block(*m_core.scenario.memory_error), "memory error", kRamTestNs);
                m_core.then([this] { m_core.enter(Stage::Halted); });
                return;
            }
            m_core.send_byte(kPrompt, "prompt", kRamTestNs);
            break;
        case 6:
            m_state = State::Done;
            m_core.send(control_block(MI_GREETING), "boot ready",
                        uint64_t{m_core.scenario.loader_start_ms} * 1'000'000);
            m_core.then([this] { m_core.enter(Stage::Loader); });
            return;
        default:
            m_core.send_byte(kPrompt, "prompt", m_core.reply_ns());
            break;
    }
    ++m_block;
}

void EplixRom::begin_switch() {
    m_state = State::SwitchWait;
    if (m_core.scenario.switch_baud == kRateAuto) {
        m_core.follow_far_rate(true);
    } else {
        m_core.set_line(framing(m_core.scenario.switch_baud, false));
    }
}

}  // namespace sim
