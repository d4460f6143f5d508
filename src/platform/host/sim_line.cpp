#include "platform/host/sim_line.h"

#include <algorithm>

namespace platform {
namespace {

bool parity_bit(uint8_t value, unsigned data_bits, Parity parity) {
    const unsigned mask = data_bits >= 8 ? 0xFFu : (1u << data_bits) - 1;
    const bool odd_ones = (__builtin_popcount(value & mask) & 1) != 0;
    switch (parity) {
        case Parity::Even:
            return odd_ones;
        case Parity::Odd:
            return !odd_ones;
        case Parity::Mark:
            return true;
        default:
            return false;
    }
}

// The level of the sender's waveform `t` nanoseconds after its start bit began (idle is high).
class Waveform {
public:
    Waveform(uint8_t value, const LineConfig& c, std::optional<unsigned> flipped) : m_config(c) {
        push(false);  // start bit
        for (unsigned i = 0; i < c.data_bits; ++i) {
            push(((value >> i) & 1) != 0);
        }
        if (c.parity != Parity::None) {
            push(parity_bit(value, c.data_bits, c.parity));
        }
        for (unsigned i = 0; i < c.stop_bits; ++i) {
            push(true);
        }
        if (flipped && *flipped < m_count) {
            m_bits[*flipped] = !m_bits[*flipped];
        }
    }

    // Levels are taken per bit cell; rounding to whole nanoseconds is far below any bit time.
    [[nodiscard]] bool level(double t_ns) const {
        if (t_ns < 0) {
            return true;
        }
        const auto cell = static_cast<std::size_t>(t_ns * m_config.baud / 1e9);
        return cell >= m_count ? true : m_bits[cell];
    }
    // The start of the first low cell at or after `t_ns`, if any.
    [[nodiscard]] std::optional<double> next_low(double t_ns) const {
        const double cell_ns = 1e9 / m_config.baud;
        for (std::size_t i = 0; i < m_count; ++i) {
            const double begin = static_cast<double>(i) * cell_ns;
            const double end = begin + cell_ns;
            if (!m_bits[i] && end > t_ns) {
                return std::max(begin, t_ns);
            }
        }
        return std::nullopt;
    }
    // The start of the first high cell at or after `t_ns` (the line is high after the frame).
    [[nodiscard]] double next_high(double t_ns) const {
        const double cell_ns = 1e9 / m_config.baud;
        for (std::size_t i = 0; i < m_count; ++i) {
            const double begin = static_cast<double>(i) * cell_ns;
            if (m_bits[i] && begin + cell_ns > t_ns) {
                return std::max(begin, t_ns);
            }
        }
        return std::max(t_ns, static_cast<double>(m_count) * cell_ns);
    }

private:
    // Start bit, up to 8 data bits, parity, up to 2 stop bits (a configured line has no more).
    static constexpr std::size_t kMostBits = 12;
    void push(bool level) {
        if (m_count < kMostBits) {
            m_bits[m_count++] = level;
        }
    }

    LineConfig m_config;
    std::array<bool, kMostBits> m_bits{};
    std::size_t m_count = 0;
};

}  // namespace

SimLinePair::Decodings SimLinePair::decode(uint8_t sent, const LineConfig& sender,
                                           const LineConfig& receiver,
                                           std::optional<unsigned> flipped_bit) {
    Decodings out;
    if (sender.baud == 0 || receiver.baud == 0) {
        return out;
    }
    const double bit_ns = 1e9 / receiver.baud;
    if (sender == receiver && !flipped_bit) {
        // Both ends agree: the byte as sent, complete when the receiver samples its stop bit
        // (reckoned as the sampling below does).
        double t = 0.0 + bit_ns * (1.5 + receiver.data_bits);
        if (receiver.parity != Parity::None) {
            t += bit_ns;
        }
        const auto value = static_cast<uint8_t>(sent & ((1u << receiver.data_bits) - 1));
        out.push_back({static_cast<uint64_t>(t), {value, false, false}});
        return out;
    }
    const Waveform wave(sent, sender, flipped_bit);
    std::optional<double> start = 0.0;
    // The receiver samples each of its bit cells in the middle, starting at a falling edge. What
    // is left of the sender's frame after the receiver's stop bit may start another byte.
    while (start && out.size() < kMostDecoded) {
        const double s = *start;
        if (wave.level(s + bit_ns / 2)) {
            start = wave.next_low(s + bit_ns / 2);  // a glitch, not a start bit
            continue;
        }
        unsigned value = 0;
        for (unsigned i = 0; i < receiver.data_bits; ++i) {
            if (wave.level(s + bit_ns * (1.5 + i))) {
                value |= 1u << i;
            }
        }
        double t = s + bit_ns * (1.5 + receiver.data_bits);
        ReceivedByte byte{static_cast<uint8_t>(value), false, false};
        if (receiver.parity != Parity::None) {
            const bool seen = wave.level(t);
            byte.parity_error = seen != parity_bit(static_cast<uint8_t>(value), receiver.data_bits,
                                                   receiver.parity);
            t += bit_ns;
        }
        byte.framing_error = !wave.level(t);
        out.push_back({static_cast<uint64_t>(t), byte});
        // A low stop bit is no start bit: the receiver waits for the line to go high first.
        start = wave.next_low(byte.framing_error ? wave.next_high(t) : t + bit_ns / 2);
    }
    return out;
}

SimLinePair::SimLinePair(Host& clock, Wiring wiring)
    : m_clock(clock),
      m_wiring(wiring),
      m_a(new SimLineEnd(*this, "sim:a")),
      m_b(new SimLineEnd(*this, "sim:b")) {}

bool SimLineEnd::configure(const LineConfig& config) {
    if (config.baud == 0 || config.data_bits < 5 || config.data_bits > 8 || config.stop_bits < 1 ||
        config.stop_bits > 2) {
        return false;
    }
    m_config = config;
    return true;
}

void SimLineEnd::transmit(uint8_t byte) {
    m_tx_free_at = std::max(m_pair.now(), m_tx_free_at) + m_config.byte_time_ns();
    if (m_noise.loss_probability > 0 &&
        std::uniform_real_distribution<double>(0, 1)(*m_rng) < m_noise.loss_probability) {
        return;
    }
    std::optional<unsigned> flipped;
    if (m_noise.change_probability > 0 &&
        std::uniform_real_distribution<double>(0, 1)(*m_rng) < m_noise.change_probability) {
        flipped = std::uniform_int_distribution<unsigned>(0, m_config.frame_bits() - 1)(*m_rng);
    }
    send_frame(byte, flipped);
}

void SimLineEnd::transmit_struck(uint8_t byte, unsigned bit) {
    m_tx_free_at = std::max(m_pair.now(), m_tx_free_at) + m_config.byte_time_ns();
    send_frame(byte, bit);
}

void SimLineEnd::send_frame(uint8_t byte, std::optional<unsigned> flipped) {
    const uint64_t start = m_tx_free_at - m_config.byte_time_ns();
    SimLineEnd& peer = m_pair.peer_of(*this);
    for (const auto& d : SimLinePair::decode(byte, m_config, peer.m_config, flipped)) {
        // A byte is complete for the receiver at its stop bit, and never before the sender's
        // frame has ended when both agree.
        const uint64_t at = start + d.offset_ns;
        peer.m_inbox.push_back(
            {std::max(at, peer.m_inbox.empty() ? 0 : peer.m_inbox.back().at_ns), d.byte});
    }
}

bool SimLineEnd::tx_idle() {
    return m_pair.now() >= m_tx_free_at;
}

std::optional<uint64_t> SimLineEnd::tx_wait_ns() {
    const uint64_t now = m_pair.now();
    return m_tx_free_at > now ? m_tx_free_at - now : 0;
}

std::optional<ReceivedByte> SimLineEnd::receive_frame() {
    if (m_inbox.empty() || m_inbox.front().at_ns > m_pair.now()) {
        return std::nullopt;
    }
    const ReceivedByte byte = m_inbox.front().byte;
    m_inbox.pop_front();
    return byte;
}

std::optional<uint8_t> SimLineEnd::receive() {
    if (const auto frame = receive_frame()) {
        return frame->value;
    }
    return std::nullopt;
}

std::size_t SimLineEnd::pending() {
    const uint64_t now = m_pair.now();
    return static_cast<std::size_t>(std::count_if(
        m_inbox.begin(), m_inbox.end(), [now](const Arrival& a) { return a.at_ns <= now; }));
}

uint64_t SimLineEnd::own_next_change_ns(uint64_t now_ns) const {
    uint64_t next = m_tx_free_at > now_ns ? m_tx_free_at : SimPeer::kNoEvent;
    // Arrivals are in time order; those already due wait for the reader, who knows of them.
    for (const Arrival& a : m_inbox) {
        if (a.at_ns > now_ns) {
            return std::min(next, a.at_ns);
        }
    }
    return next;
}

uint64_t SimLineEnd::next_change_ns(uint64_t now_ns) const {
    const SimLineEnd& peer = m_pair.peer_of(*this);
    return std::min(own_next_change_ns(now_ns), peer.own_next_change_ns(now_ns));
}

ModemInputs SimLineEnd::modem_inputs() {
    if (!m_pair.m_wiring.modem_lines) {
        return {};
    }
    const SimLineEnd& peer = m_pair.peer_of(*this);
    ModemInputs in;
    switch (m_pair.cts_of(*this)) {
        case CtsSource::OwnRts:
            in.cts = m_rts;
            break;
        case CtsSource::PeerRts:
            in.cts = peer.m_rts;
            break;
        case CtsSource::Off:
            break;
    }
    in.dsr = peer.m_dtr;
    in.dcd = peer.m_dtr;
    return in;
}

bool SimLineEnd::has_modem_lines() const {
    return m_pair.m_wiring.modem_lines;
}

void SimLineEnd::set_noise(const LineNoise& noise) {
    m_noise = noise;
    m_rng.emplace(noise.seed);
}

}  // namespace platform
