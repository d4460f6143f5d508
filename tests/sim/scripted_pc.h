#pragma once

// A PC side written for the tests from the wire format alone: it sends bytes, waits for bytes in
// virtual time and frames blocks, over the cable of a simulated phone in a SimHost.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/sim_host.h"
#include "sim/make_sim_phone.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;
using platform::Parity;

inline uint8_t xor_all(std::span<const uint8_t> bytes) {
    uint8_t x = 0;
    for (const uint8_t b : bytes) {
        x ^= b;
    }
    return x;
}

// Deterministic filler standing in for phone code.
inline Bytes filler(std::size_t n, uint8_t seed) {
    Bytes out(n);
    uint32_t s = seed * 2654435761u + 1;
    for (auto& b : out) {
        s = s * 1103515245u + 12345u;
        b = static_cast<uint8_t>(s >> 16);
    }
    return out;
}

// A boot ROM block: length, data, XOR of the data.
inline Bytes boot_block(const Bytes& data) {
    Bytes out;
    out.reserve(data.size() + 2);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(xor_all(data));
    return out;
}

// A control block: FFh FFh FFh, count, MI, data, XOR of everything before.
inline Bytes control(uint8_t mi, const Bytes& data = {}) {
    Bytes out;
    out.reserve(data.size() + 6);
    for (const uint8_t b :
         {uint8_t{0xFF}, uint8_t{0xFF}, uint8_t{0xFF}, static_cast<uint8_t>(data.size() + 1), mi}) {
        out.push_back(b);
    }
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(xor_all(out));
    return out;
}

// A data record: 24-bit address (high byte first), count, data, XOR of everything before.
inline Bytes record(uint32_t address, const Bytes& data) {
    Bytes out;
    out.reserve(data.size() + 5);
    for (const uint8_t b : {static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address), static_cast<uint8_t>(data.size())}) {
        out.push_back(b);
    }
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(xor_all(out));
    return out;
}

inline const Bytes kEot{0xFF, 0xFF, 0xFF, 0x01, 0x04, 0xFA};
inline const Bytes kGreeting{0xFF, 0xFF, 0xFF, 0x01, 0x01, 0xFF};
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t PROMPT = 0xA5;

class ScriptedPc {
public:
    explicit ScriptedPc(std::string_view options) {
        std::string error;
        m_rig = sim::make_sim_phone(options, m_host, &error);
        if (!m_rig) {
            ADD_FAILURE() << "scenario refused: " << error;
            m_rig = sim::make_sim_phone("", m_host);
        }
        m_host.add_peer(m_rig->peer());
    }

    platform::SimHost& host() { return m_host; }
    sim::SimPhone& phone() { return m_rig->phone(); }
    platform::SimLineEnd& line() { return m_rig->pc_end(); }
    [[nodiscard]] std::string record() const { return m_rig->phone().record().text(); }

    void open(uint32_t baud, Parity parity) {
        line().configure({baud, 8, parity, 1});
        step();
    }
    // 10 us of the PC's time, for the phone to see what the PC just did.
    void step() { pass_ns(kStepNs); }
    void wait_us(uint64_t us) { pass_ns(us * 1000); }
    void wait_ms(uint64_t ms) { wait_us(ms * 1000); }
    void dtr(bool on) {
        line().set_dtr(on);
        step();
    }
    void pulse(uint32_t ms) {
        dtr(true);
        wait_ms(ms);
        dtr(false);
    }

    void send(std::span<const uint8_t> bytes) {
        for (const uint8_t b : bytes) {
            while (!line().tx_idle()) {
                step_towards(kForever);
            }
            line().transmit(b);
            step();
        }
    }
    void send(std::initializer_list<uint8_t> bytes) { send(Bytes(bytes)); }

    std::optional<uint8_t> read_byte(uint64_t timeout_ms) {
        const uint64_t end = now() + timeout_ms * 1'000'000;
        for (;;) {
            if (const auto b = line().receive()) {
                return *b;
            }
            if (now() > end) {
                return std::nullopt;
            }
            step_towards(end + 1);
        }
    }
    // Up to n bytes, each within the timeout.
    Bytes read(std::size_t n, uint64_t timeout_ms) {
        Bytes out;
        while (out.size() < n) {
            const auto b = read_byte(timeout_ms);
            if (!b) {
                break;
            }
            out.push_back(*b);
        }
        return out;
    }
    // A block of the phone: four bytes, then the count's worth and the check byte.
    Bytes read_block(uint64_t timeout_ms) {
        Bytes out = read(4, timeout_ms);
        if (out.size() == 4) {
            const Bytes rest = read(std::size_t{out[3]} + 1, 100);
            out.insert(out.end(), rest.begin(), rest.end());
        }
        return out;
    }
    // Whatever arrives within the time.
    Bytes drain(uint64_t ms) {
        Bytes out;
        const uint64_t end = now() + ms * 1'000'000;
        while (now() < end) {
            while (const auto b = line().receive()) {
                out.push_back(*b);
            }
            step_towards(end);
        }
        return out;
    }

    // Sends a block and returns the phone's first answer byte.
    std::optional<uint8_t> send_block(const Bytes& block, uint64_t timeout_ms = 3000) {
        send(block);
        return read_byte(timeout_ms);
    }
    // Sends a request, expects its ACK, takes the answer block and acknowledges it.
    Bytes request(const Bytes& block, uint64_t timeout_ms = 3000) {
        const auto ack = send_block(block);
        EXPECT_EQ(ack, std::optional<uint8_t>(ACK)) << record();
        const Bytes answer = read_block(timeout_ms);
        send({ACK});
        return answer;
    }

    // The Plix/V4 boot dialogue: an ignition pulse (unless `pulse_ms` is 0), knocks until the
    // prompt, then the blocks; true when the loader greeted.
    bool plix_boot(uint32_t baud, Parity parity, const std::vector<Bytes>& blocks,
                   uint32_t pulse_ms = 210) {
        open(baud, parity);
        if (pulse_ms != 0) {
            pulse(pulse_ms);
        }
        if (!knock()) {
            return false;
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            send(boot_block(blocks[i]));
            if (i + 1 < blocks.size() && read_byte(100) != PROMPT) {
                return false;
            }
        }
        return read_block(3000) == kGreeting;
    }
    // Zero bytes, each followed by a 30 ms look for the prompt; true when it came.
    bool knock(int series = 8) {
        for (int i = 0; i < series; ++i) {
            send({0x00});
            if (read_byte(30) == PROMPT) {
                return true;
            }
        }
        return false;
    }
    // Synchronises an E-Plix boot ROM: DTR on, 55h until a byte comes back; the answer.
    std::optional<uint8_t> eplix_sync(int tries = 50) {
        dtr(true);
        std::optional<uint8_t> got;
        for (int i = 0; i < tries && !got; ++i) {
            send({0x55});
            got = read_byte(22);
        }
        dtr(false);
        return got;
    }

    [[nodiscard]] uint64_t now() { return m_host.now_ns(); }

private:
    static constexpr uint64_t kStepNs = 10'000;  // 10 us
    static constexpr uint64_t kForever = platform::SimPeer::kNoEvent;

    void pass_ns(uint64_t ns) {
        const uint64_t end = now() + ns;
        while (now() < end) {
            step_towards(end);
        }
    }
    // Passes virtual time towards `end_ns`. Stepping: 10 us, as a polling PC sees the phone.
    // Jumping: straight on to the next moment the phone says it or its cable acts, never past
    // `end_ns`; the phone runs a nanosecond before that moment too, and must not act there.
    void step_towards(uint64_t end_ns) {
        if (m_clock == Clock::Step) {
            m_host.advance(kStepNs);
            return;
        }
        m_host.advance(0);  // the phone sees what the PC just did, when it did it
        const uint64_t start = now();
        const uint64_t next = std::min(phone().next_event_ns(start), end_ns);
        if (next <= start + 1) {
            m_host.advance(1);
            return;
        }
        if (next == kForever) {
            ADD_FAILURE() << "the PC waits for ever: nothing is to come";
            m_host.advance(kStepNs);
            return;
        }
        const uint64_t events = phone().record().total();
        const sim::Stage stage = phone().stage();
        m_host.advance(next - 1 - start);
        if (phone().record().total() != events || phone().stage() != stage ||
            std::min(phone().next_event_ns(now()), end_ns) != next) {
            ADD_FAILURE() << "the phone acted at " << now() << " ns, before the moment it named ("
                          << next << " ns):\n"
                          << record();
        }
        m_host.advance(1);
    }

    enum class Clock : uint8_t { Step, Jump };
    // SIMTEST_CLOCK=jump: the waits jump from one event the phone names to the next.
    static Clock clock_from_environment() {
        const char* mode = std::getenv("SIMTEST_CLOCK");
        return mode != nullptr && std::string_view(mode) == "jump" ? Clock::Jump : Clock::Step;
    }

    Clock m_clock = clock_from_environment();
    platform::SimHost m_host;
    std::unique_ptr<sim::SimPhoneRig> m_rig;
};

}  // namespace simtest
