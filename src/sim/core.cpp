#include "sim/core.h"

namespace sim {

// Gives texts such as "57600 8N1".
std::string line_text(const platform::LineConfig& c) {
    const char parity = c.parity == platform::Parity::Even    ? 'E'
                        : c.parity == platform::Parity::Odd   ? 'O'
                        : c.parity == platform::Parity::Mark  ? 'M'
                        : c.parity == platform::Parity::Space ? 'S'
                                                              : 'N';
    return std::to_string(c.baud) + " " + std::to_string(c.data_bits) + parity +
           std::to_string(c.stop_bits);
}

PhoneCore::PhoneCore(const Scenario& sc, PhonePort& p)
    : scenario(sc),
      port(p),
      flash(sc.flash_bytes(), sc.sector_bytes(), sc.flash_init),
      kept{sc.last_date, sc.last_time, sc.updates, sc.erase_pulses, sc.interruptions},
      m_rng(sc.seed) {
    if (sc.noise > 0 || sc.loss > 0) {
        // Each direction draws from its own generator, so that what one side sends does not
        // change what strikes the other.
        m_noise_on_wire = port.carry_noise({sc.noise, sc.loss, sc.seed},
                                           {sc.noise, sc.loss, sc.seed ^ 0x9E3779B9u});
    }
}

void PhoneCore::send(std::span<const uint8_t> bytes, const std::string& what, uint64_t delay_ns) {
    if (m_silent || m_powerless) {
        return;
    }
    bool first = true;
    for (const uint8_t b : bytes) {
        Item item{Item::Kind::Byte, first ? now + delay_ns : 0, b, {}, {}, {}};
        if (first) {
            item.event = Event{0, stage, EventKind::Sent, what, {bytes.begin(), bytes.end()}};
        }
        first = false;
        m_out.push_back(std::move(item));
    }
}

// Queued rather than done at once, so bytes already waiting are handed to the port under the old
// settings.
void PhoneCore::set_line(const platform::LineConfig& config) {
    m_out.push_back({Item::Kind::Line, 0, 0, config, {}, {}});
}

void PhoneCore::then(std::function<void()> action) {
    m_out.push_back({Item::Kind::Action, 0, 0, {}, std::move(action), {}});
}

void PhoneCore::pump() {
    while (!m_out.empty()) {
        Item& item = m_out.front();
        if (!reached(item.not_before)) {
            return;
        }
        switch (item.kind) {
            case Item::Kind::Byte: {
                if (!port.tx_idle()) {
                    return;
                }
                const uint8_t byte = item.byte;
                if (item.event) {
                    item.event->at_ns = now;
                    item.event->stage = stage;
                    record.add(std::move(*item.event));
                }
                m_out.pop_front();
                // A burst strikes the frame on the wire, and the noise too where the port has
                // no wire of its own; a port without a wire carries only the value the PC's
                // receiver would read (a pty has no parity or framing errors).
                if (m_burst_left > 0) {
                    --m_burst_left;
                    const unsigned bit = frame_bit();
                    if (!port.transmit_struck(byte, bit)) {
                        if (const auto out = strike(byte, bit)) {
                            port.transmit(out->value);
                        }
                    }
                } else if (m_noise_on_wire) {
                    port.transmit(byte);
                } else if (const auto out = through_noise(byte)) {
                    port.transmit(out->value);
                }
                break;
            }
            case Item::Kind::Line: {
                const platform::LineConfig config = item.config;
                m_out.pop_front();
                if (!(port.config() == config)) {
                    port.configure(config);
                    note(EventKind::Line, line_text(config));
                }
                break;
            }
            case Item::Kind::Action: {
                auto action = std::move(item.action);
                m_out.pop_front();
                action();
                break;
            }
        }
    }
}

// Line changes and actions stay queued, so code waiting on an action still moves on.
void PhoneCore::fall_silent() {
    m_silent = true;
    // Whatever was about to go out stays in the phone too.
    std::deque<Item> kept_items;
    for (Item& item : m_out) {
        if (item.kind != Item::Kind::Byte) {
            kept_items.push_back(std::move(item));
        }
    }
    m_out = std::move(kept_items);
    note(EventKind::Ignored, "falls silent");
}

// Only the baud rate is taken over; parity and the bit counts stay. A rate of 0 or the present one
// changes nothing.
void PhoneCore::apply_follow() {
    if (!m_follow) {
        return;
    }
    const auto rate = port.far_rate();
    if (rate && *rate != 0 && *rate != port.config().baud) {
        platform::LineConfig config = port.config();
        config.baud = *rate;
        port.configure(config);
        note(EventKind::Line, line_text(config) + " (measured)");
    }
}

std::optional<platform::ReceivedByte> PhoneCore::receive() {
    while (true) {
        auto got = port.receive();
        if (!got || (m_noise_on_wire && m_burst_left == 0)) {
            return got;
        }
        const bool burst = m_burst_left > 0;
        if (burst) {
            --m_burst_left;
        }
        if (const auto struck =
                burst ? strike(got->value, frame_bit()) : through_noise(got->value)) {
            got->value = struck->value;
            got->parity_error = got->parity_error || struck->parity_error;
            got->framing_error = got->framing_error || struck->framing_error;
            return got;
        }
        note(EventKind::Ignored, "lost on the line", std::span<const uint8_t>(&got->value, 1));
    }
}

unsigned PhoneCore::frame_bit() {
    return std::uniform_int_distribution<unsigned>(0, port.config().frame_bits() - 1)(m_rng);
}

std::optional<platform::ReceivedByte> PhoneCore::strike(uint8_t byte, unsigned bit) {
    const platform::LineConfig c = port.config();
    const auto read = platform::SimLinePair::decode(byte, c, c, bit);
    if (read.size() == 0) {
        return std::nullopt;
    }
    return read[0].byte;
}

std::optional<platform::ReceivedByte> PhoneCore::through_noise(uint8_t byte) {
    if (scenario.loss > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < scenario.loss) {
        return std::nullopt;
    }
    if (scenario.noise > 0 &&
        std::uniform_real_distribution<double>(0, 1)(m_rng) < scenario.noise) {
        return strike(byte, frame_bit());
    }
    return platform::ReceivedByte{byte, false, false};
}

void PhoneCore::note(EventKind kind, std::string what, std::span<const uint8_t> bytes) {
    record.add({now, stage, kind, std::move(what), {bytes.begin(), bytes.end()}});
}

// Each call counts, starting at 1, so it may be called just once per new block; block_complete
// keeps the result for repeats.
uint32_t PhoneCore::occurrence(const std::string& step) {
    for (auto& [name, count] : m_occurrences) {
        if (name == step) {
            return ++count;
        }
    }
    m_occurrences.emplace_back(step, 1);
    return 1;
}

// A block number takes precedence over name and occurrence. 0 can mean "not given" because
// BlockLink numbers its blocks from 1.
bool PhoneCore::matches(const StepRef& ref, const std::string& step, uint32_t occurrence,
                        uint32_t block) {
    if (ref.block != 0) {
        return ref.block == block;
    }
    return ref.name == step && ref.occurrence == occurrence;
}

bool PhoneCore::silence_at(const std::string& step, uint32_t occurrence, uint32_t block) {
    for (const BurstFault& burst : scenario.bursts) {
        if (matches(burst.step, step, occurrence, block)) {
            m_burst_left = burst.bytes;
        }
    }
    for (const PowerCutFault& cut : scenario.power_cuts) {
        if (matches(cut.step, step, occurrence, block) && !m_powerless) {
            m_cut_at = now + uint64_t{cut.after_ms} * 1'000'000;
        }
    }
    check_power_cut();
    if (m_powerless) {
        return true;
    }
    for (const StepRef& ref : scenario.silent) {
        if (matches(ref, step, occurrence, block)) {
            fall_silent();
            return true;
        }
    }
    return m_silent;
}

void PhoneCore::check_power_cut() {
    if (m_cut_at && !m_powerless && reached(*m_cut_at)) {
        lose_power();
    }
}

void PhoneCore::lose_power() {
    m_powerless = true;
    m_cut_at.reset();
    if (stage == Stage::Loader || stage == Stage::UpdateSoftware) {
        ++kept.interruptions;  // the update was cut off
    }
    // Whatever was on its way stays in the phone; its line goes dead.
    m_out.clear();
    note(EventKind::Ignored, "power lost");
    enter(Stage::Off);
}

// The first match wins. The pointer leads into the scenario's own list and must not outlive it.
const ErrorFault* PhoneCore::error_at(const std::string& step, uint32_t occurrence,
                                      uint32_t block) const {
    for (const ErrorFault& f : scenario.errors) {
        if (matches(f.step, step, occurrence, block)) {
            return &f;
        }
    }
    return nullptr;
}

const OwnBlockFault* PhoneCore::own_block_at(const std::string& step, uint32_t occurrence,
                                             uint32_t block) const {
    for (const OwnBlockFault& f : scenario.own_blocks) {
        if (matches(f.step, step, occurrence, block)) {
            return &f;
        }
    }
    return nullptr;
}

std::optional<uint8_t> PhoneCore::rom_answer(const std::string& step, uint32_t occurrence) const {
    for (const RomAnswerFault& f : scenario.rom_answers) {
        if (f.step.name == step && (f.every || f.step.occurrence == occurrence)) {
            return f.byte;
        }
    }
    return std::nullopt;
}

// Hands a stage change over once; the next call gets nothing until another is set.
std::optional<Stage> PhoneCore::take_next_stage() {
    auto next = m_next_stage;
    m_next_stage.reset();
    return next;
}

}  // namespace sim
