#include "sim/make_sim_phone.h"

namespace sim {
namespace {

platform::Wiring wiring_of(Cable cable) {
    switch (cable) {
        case Cable::Trace:
            return platform::Wiring::trace_cable();
        case Cable::NullModem:
            return platform::Wiring::null_modem();
        case Cable::BootBox:
            break;
    }
    return platform::Wiring::boot_box();
}

// The PC's end of a simulated phone's cable; the phone (its owner) lives as the peer.
class RigLine final : public platform::SerialLine {
public:
    explicit RigLine(platform::SerialLine& line) : m_line(line) {}
    bool configure(const platform::LineConfig& c) override { return m_line.configure(c); }
    [[nodiscard]] platform::LineConfig config() const override { return m_line.config(); }
    void transmit(uint8_t byte) override { m_line.transmit(byte); }
    [[nodiscard]] bool tx_idle() override { return m_line.tx_idle(); }
    [[nodiscard]] bool tx_drained() override { return m_line.tx_drained(); }
    [[nodiscard]] std::optional<uint64_t> tx_wait_ns() override { return m_line.tx_wait_ns(); }
    std::optional<uint8_t> receive() override { return m_line.receive(); }
    std::optional<platform::ReceivedByte> receive_frame() override {
        return m_line.receive_frame();
    }
    void discard_input() override { m_line.discard_input(); }
    void set_dtr(bool on) override { m_line.set_dtr(on); }
    void set_rts(bool on) override { m_line.set_rts(on); }
    [[nodiscard]] platform::ModemInputs modem_inputs() override { return m_line.modem_inputs(); }
    [[nodiscard]] bool has_modem_lines() const override { return m_line.has_modem_lines(); }
    [[nodiscard]] std::string name() const override { return "sim"; }

private:
    platform::SerialLine& m_line;
};

// The phone with everything it owns, as the peer a host runs.
class RigPeer final : public platform::SimPeer {
public:
    explicit RigPeer(std::unique_ptr<SimPhoneRig> rig) : m_rig(std::move(rig)) {}
    void run(uint64_t now_ns) override { m_rig->peer()->run(now_ns); }
    [[nodiscard]] uint64_t next_event_ns(uint64_t now_ns) override {
        return m_rig->peer()->next_event_ns(now_ns);
    }

private:
    std::unique_ptr<SimPhoneRig> m_rig;
};

}  // namespace

SimPhoneRig::SimPhoneRig(const Scenario& scenario, platform::Host& clock)
    : m_pair(clock, wiring_of(scenario.cable)), m_port(m_pair), m_phone(scenario, m_port) {}

std::unique_ptr<SimPhoneRig> make_sim_phone(std::string_view options, platform::Host& clock,
                                            std::string* error) {
    Scenario scenario;
    std::string why;
    if (!apply_options(options, scenario, why) || !validate(scenario, why)) {
        if (error) {
            *error = why;
        }
        return nullptr;
    }
    return std::make_unique<SimPhoneRig>(scenario, clock);
}

platform::SimConnection connect_sim_phone(std::string_view options, platform::Host& host) {
    platform::SimConnection connection;
    std::string error;
    auto rig = make_sim_phone(options, host, &error);
    if (!rig) {
        connection.error = error;
        return connection;
    }
    connection.line = std::make_unique<RigLine>(*rig->pc_line());
    connection.peer = std::make_unique<RigPeer>(std::move(rig));
    return connection;
}

}  // namespace sim
