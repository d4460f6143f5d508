#pragma once

// A virtual PC with the simulated phone on the far end of COM1, in virtual time. Tests that use
// it link the phone's library (torv_sim).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/machine.h"
#include "sim/make_sim_phone.h"
#include "support/sim_pc.h"

namespace torv::test {

class SimPhonePcTest : public SimPcTest {
protected:
    ~SimPhonePcTest() override { unplug(); }

    // Puts a phone of the scenario `options` (as in TORV_COM1=sim:...) on COM1 of the current
    // machine.
    sim::SimPhone& plug_phone(const std::string& options) {
        unplug();
        std::string error;
        m_rig = sim::make_sim_phone(options, host, &error);
        if (!m_rig) {
            ADD_FAILURE() << "scenario refused: " << error;
            m_rig = sim::make_sim_phone("", host);
        }
        host.set_serial_line(1, m_rig->pc_line());
        platform::current_machine().install_serial_ports();
        host.add_peer(m_rig->peer());
        return m_rig->phone();
    }

    [[nodiscard]] sim::SimPhone& phone() { return m_rig->phone(); }
    // The PC's end of the cable, as the UART set it.
    [[nodiscard]] platform::LineConfig pc_line() const { return m_rig->pc_end().config(); }
    // The PC's DTR: the phone's ignition line.
    [[nodiscard]] bool pc_dtr() const { return m_rig->pc_end().dtr(); }
    [[nodiscard]] std::string record() const { return m_rig->phone().record().text(); }

private:
    // The UARTs must not outlive the cable they talk to.
    void unplug() {
        if (m_rig) {
            host.remove_peer(m_rig->peer());
            host.set_serial_line(1, nullptr);
            machine.install_serial_ports();
            m_rig.reset();
        }
    }

    std::unique_ptr<sim::SimPhoneRig> m_rig;
};

}  // namespace torv::test
