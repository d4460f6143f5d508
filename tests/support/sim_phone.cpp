/*
 * Puts a simulated phone on a COM port for an object's lifetime, installing the serial ports again
 * after each change of line.
 */
#include "support/sim_phone.h"

#include <gtest/gtest.h>

#include <string>

namespace torv::test {

AttachedPhone::AttachedPhone(platform::SimHost& host, platform::Machine& machine, int com,
                             std::string_view options)
    : m_host(host), m_machine(machine), m_com(com) {
    std::string error;
    m_rig = sim::make_sim_phone(options, host, &error);
    if (!m_rig) {
        // The test is marked failed but runs on with the empty scenario, because the code below
        // needs a rig.
        ADD_FAILURE() << "scenario refused: " << error;
        m_rig = sim::make_sim_phone("", host);
    }
    host.set_serial_line(com, m_rig->pc_line());
    host.add_peer(m_rig->peer());
    machine.install_serial_ports();
}

AttachedPhone::~AttachedPhone() {
    // The peer and the line are taken away while m_rig, which supplies both, still exists.
    m_host.remove_peer(m_rig->peer());
    m_host.set_serial_line(m_com, nullptr);
    m_machine.install_serial_ports();
}

}  // namespace torv::test
