#include "sim/frames.h"
#include "sim/loader_blocks.h"
#include "sim/stages.h"

namespace sim {

platform::LineConfig framing(uint32_t baud, bool even_parity) {
    return {baud, 8, even_parity ? platform::Parity::Even : platform::Parity::None, 1};
}

void note_garbled(PhoneCore& core, const platform::ReceivedByte& byte, const std::string& where) {
    core.note(EventKind::Ignored, where + uart_errors(byte.parity_error, byte.framing_error),
              std::span<const uint8_t>(&byte.value, 1));
}

void PlixRom::start() {
    m_state = State::Starting;
    m_ready_at = m_core.now + uint64_t{m_core.scenario.rom_start_ms} * 1'000'000;
    m_block = 1;
    m_in.clear();
    m_core.set_line(framing(m_core.scenario.boot_rate(), true));
}

void PlixRom::on_time() {
    if (m_state == State::Starting && m_core.reached(m_ready_at)) {
        m_state = State::Knock;
    }
    // The PC stopped in the middle of a block: the ROM gives up on it and waits for a new knock.
    if (m_state == State::Block && m_in.stalled(m_core, kRomByteTimeoutNs)) {
        m_core.note(EventKind::Ignored, "block " + std::to_string(m_block) + " broken off",
                    m_in.bytes);
        m_in.clear();
        m_state = State::Knock;
    }
}

void PlixRom::knock() {
    const uint32_t n = m_core.occurrence("knock");
    m_core.note(EventKind::Received, "knock");
    if (m_core.silence_at("knock", n)) {
        return;
    }
    const uint8_t answer = m_core.rom_answer("knock", n).value_or(kPrompt);
    m_core.send_byte(answer, answer == kPrompt ? "prompt" : "answer", m_core.reply_ns());
    if (answer == kPrompt) {
        m_state = State::Block;
        m_in.clear();
    }
}

void PlixRom::on_byte(const platform::ReceivedByte& byte) {
    switch (m_state) {
        case State::Starting:
            note_garbled(m_core, byte, "before the boot ROM runs");
            return;
        case State::Knock:
            if (clean(byte) && byte.value == kKnock) {
                knock();
            } else {
                note_garbled(m_core, byte, "not a knock");
            }
            return;
        case State::Block:
            // A zero where a length byte is due is a further knock: there are no empty blocks.
            if (m_in.bytes.empty() && clean(byte) && byte.value == kKnock) {
                knock();
                return;
            }
            m_in.add(byte, m_core.now);
            // The length byte and the check byte come on top of the data: a length of 03h is
            // complete at five bytes.
            if (m_in.bytes.size() == std::size_t{m_in.bytes[0]} + 2) {
                block_complete();
            }
            return;
        case State::Done:
            note_garbled(m_core, byte, "after the last boot block");
            return;
    }
}

void PlixRom::block_complete() {
    const std::vector<uint8_t> block = m_in.take();
    const std::span<const uint8_t> data(block.data() + 1, block.size() - 2);
    const std::string name = "boot" + std::to_string(m_block);
    if (m_in.garbled() || xor_of(data) != block.back()) {
        // The ROM refuses the block and waits to be knocked awake again.
        m_core.note(EventKind::Ignored, "bad " + name + m_in.errors(), block);
        m_core.send_byte(kNak, "nak", m_core.reply_ns());
        m_state = State::Knock;
        return;
    }
    const uint32_t n = m_core.occurrence(name);
    m_core.note(EventKind::Received, name, block);
    if (m_core.silence_at(name, n)) {
        m_state = State::Knock;
        return;
    }
    const LoaderBlock* known = known_loader_block(data);
    if (known) {
        if (const auto why = refusal(*known, m_core.scenario, m_block)) {
            // Code for another phone: the ROM refuses it and waits for a new knock.
            m_core.note(EventKind::Ignored, name + " refused: " + *why);
            m_core.send_byte(kNak, "nak", m_core.reply_ns());
            m_state = State::Knock;
            return;
        }
    }
    if (const auto answer = m_core.rom_answer(name, n)) {
        m_core.send_byte(*answer, "answer", m_core.reply_ns());
        m_state = State::Knock;
        return;
    }
    if (m_block < m_core.scenario.boot_blocks) {
        m_core.send_byte(kPrompt, "prompt", m_core.reply_ns());
        ++m_block;
        return;
    }
    // The last block: the boot-strap loader starts, greets the PC at the boot rate and moves to
    // its own rate, keeping the even parity.
    m_state = State::Done;
    const std::vector<uint8_t> greeting = control_block(MI_GREETING);
    m_core.send(greeting, "greeting", uint64_t{m_core.scenario.loader_start_ms} * 1'000'000);
    // The loader runs at the rate its block sets; a block the phone does not know runs as the
    // scenario says.
    const bool sets_rate = known && known->rate_multiple != 0 && !m_core.scenario.update_baud;
    const uint32_t rate = sets_rate ? m_core.scenario.boot_rate() * known->rate_multiple
                                    : m_core.scenario.update_rate();
    m_core.loader_rate = rate;
    if (rate != kRateAuto) {
        m_core.set_line(framing(rate, true));
    }
    m_core.then([this] { m_core.enter(Stage::Loader); });
}

}  // namespace sim
