#pragma once

// A serial adapter in front of the PC's end of a simulated cable, as a USB adapter sits in front
// of a real one: everything passes through to the cable, the rates the PC sets it to are logged,
// and the rates it cannot run are refused (the cable then keeps its previous setting).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/serial_line.h"

namespace torv::test {

class AdapterLine final : public platform::SerialLine {
public:
    AdapterLine(platform::SerialLine& cable, std::vector<uint32_t> refused)
        : m_cable(cable), m_refused(std::move(refused)) {}

    bool configure(const platform::LineConfig& config) override {
        if (m_gone ||
            std::find(m_refused.begin(), m_refused.end(), config.baud) != m_refused.end()) {
            return false;
        }
        if (m_rates.empty() || m_rates.back() != config.baud) {
            m_rates.push_back(config.baud);
        }
        return m_cable.configure(config);
    }
    [[nodiscard]] platform::LineConfig config() const override { return m_cable.config(); }
    void transmit(uint8_t byte) override { m_cable.transmit(byte); }
    [[nodiscard]] bool tx_idle() override { return m_cable.tx_idle(); }
    std::optional<uint8_t> receive() override { return m_cable.receive(); }
    std::optional<platform::ReceivedByte> receive_frame() override {
        return m_cable.receive_frame();
    }
    void set_dtr(bool on) override { m_cable.set_dtr(on); }
    void set_rts(bool on) override { m_cable.set_rts(on); }
    [[nodiscard]] platform::ModemInputs modem_inputs() override { return m_cable.modem_inputs(); }
    [[nodiscard]] bool has_modem_lines() const override { return m_cable.has_modem_lines(); }
    [[nodiscard]] std::string name() const override { return "/dev/ttyUSB0"; }

    [[nodiscard]] bool gone() const override { return m_gone; }
    // The adapter is pulled out: it takes no setting any more.
    void unplug() { m_gone = true; }

    // The rates the adapter took, in order, each change once.
    [[nodiscard]] const std::vector<uint32_t>& rates() const { return m_rates; }

private:
    platform::SerialLine& m_cable;
    std::vector<uint32_t> m_refused;
    std::vector<uint32_t> m_rates;
    bool m_gone = false;
};

}  // namespace torv::test
