// torv: the entry point wires the host, the serial lines (a simulated phone among them, when one
// is asked for) and the virtual PC together and starts the run.

#include <memory>
#include <string>

#include "driver/run.h"
#include "platform/host/com_map.h"
#include "platform/host/native_host.h"
#include "platform/machine.h"
#include "sim/make_sim_phone.h"

namespace {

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

class RigPeer final : public platform::SimPeer {
public:
    explicit RigPeer(std::unique_ptr<sim::SimPhoneRig> rig) : m_rig(std::move(rig)) {}
    void run(uint64_t now_ns) override { m_rig->peer()->run(now_ns); }
    [[nodiscard]] uint64_t next_event_ns(uint64_t now_ns) override {
        return m_rig->peer()->next_event_ns(now_ns);
    }

private:
    std::unique_ptr<sim::SimPhoneRig> m_rig;
};

platform::SimConnection make_simulated_phone(std::string_view options, platform::Host& host) {
    platform::SimConnection connection;
    std::string error;
    auto rig = sim::make_sim_phone(options, host, &error);
    if (!rig) {
        connection.error = error;
        return connection;
    }
    connection.line = std::make_unique<RigLine>(*rig->pc_line());
    connection.peer = std::make_unique<RigPeer>(std::move(rig));
    return connection;
}

}  // namespace

int main(int argc, char** argv) {
    platform::NativeHost host;
    platform::set_sim_line_factory(&make_simulated_phone);
    // The serial lines first: a simulated one puts the host in virtual time before the virtual
    // PC starts its clocks.
    platform::map_com_ports(host);
    platform::Machine machine(host);
    platform::install_machine(&machine);
    torv::run(argc, argv);
}
