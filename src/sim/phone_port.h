#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/host/serial_line.h"
#include "platform/host/sim_line.h"

namespace sim {

// The phone's serial port as its firmware sees it: a UART with rate and framing, and the
// ignition line coming in on the modem inputs. Backed by the phone's end of a simulated cable,
// or by a pty (phonesim).
class PhonePort {
public:
    virtual ~PhonePort() = default;

    virtual void configure(const platform::LineConfig& config) = 0;
    [[nodiscard]] virtual platform::LineConfig config() const = 0;
    virtual void transmit(uint8_t byte) = 0;
    [[nodiscard]] virtual bool tx_idle() = 0;
    // The next received byte, with the parity and framing errors the UART saw.
    virtual std::optional<platform::ReceivedByte> receive() = 0;
    // The ignition line (the PC's DTR, on the phone's DSR/DCD input), or nothing when the cable
    // carries no modem lines.
    [[nodiscard]] virtual std::optional<bool> ignition() = 0;
    // The rate the far end transmits at, as an autobauding receiver measures it from the next
    // start bit; nothing when the port cannot tell (a pty has no rate).
    [[nodiscard]] virtual std::optional<uint32_t> far_rate() = 0;
    [[nodiscard]] virtual std::string name() const = 0;
    // The next moment after `now_ns` at which the cable changes by itself (a byte arrives at
    // either end, a transmitter becomes free), platform::SimPeer::kNoEvent when none will;
    // `now_ns` when the port cannot tell (its bytes come in real time).
    [[nodiscard]] virtual uint64_t next_change_ns(uint64_t now_ns) const { return now_ns; }
    // Puts the scenario's noise on the wire, a direction each, where the port has one; false
    // when it has none (a pty), and the phone then strikes the frames itself.
    virtual bool carry_noise(const platform::LineNoise& /*to_phone*/,
                             const platform::LineNoise& /*from_phone*/) {
        return false;
    }
    // Sends a byte with this bit of its frame flipped on the wire; false when the port has no
    // wire (the phone then sends the value the far receiver would read).
    virtual bool transmit_struck(uint8_t /*byte*/, unsigned /*bit*/) { return false; }
};

// The phone on end B of a simulated cable.
class SimLinePort final : public PhonePort {
public:
    explicit SimLinePort(platform::SimLinePair& pair) : m_pair(pair) {}

    void configure(const platform::LineConfig& config) override { m_pair.b().configure(config); }
    [[nodiscard]] platform::LineConfig config() const override { return m_pair.b().config(); }
    void transmit(uint8_t byte) override { m_pair.b().transmit(byte); }
    [[nodiscard]] bool tx_idle() override { return m_pair.b().tx_idle(); }
    std::optional<platform::ReceivedByte> receive() override { return m_pair.b().receive_frame(); }
    [[nodiscard]] std::optional<bool> ignition() override {
        if (!m_pair.b().has_modem_lines()) {
            return std::nullopt;
        }
        return m_pair.b().modem_inputs().dsr;
    }
    // The line model has no waveform to measure at the receiver; what a measurement of the PC's
    // next start bit would find is the rate the PC's end is set to.
    [[nodiscard]] std::optional<uint32_t> far_rate() override { return m_pair.a().config().baud; }
    [[nodiscard]] std::string name() const override { return m_pair.b().name(); }
    [[nodiscard]] uint64_t next_change_ns(uint64_t now_ns) const override {
        return m_pair.b().next_change_ns(now_ns);
    }
    bool carry_noise(const platform::LineNoise& to_phone,
                     const platform::LineNoise& from_phone) override {
        m_pair.a().set_noise(to_phone);
        m_pair.b().set_noise(from_phone);
        return true;
    }
    bool transmit_struck(uint8_t byte, unsigned bit) override {
        m_pair.b().transmit_struck(byte, bit);
        return true;
    }

private:
    platform::SimLinePair& m_pair;
};

}  // namespace sim
