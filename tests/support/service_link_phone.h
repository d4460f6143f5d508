#pragma once

// A simulated phone running its software on COM1, with the service link open to it, in virtual
// time, and the test's own folder as the working directory.

#include <memory>
#include <string>

#include "files/temp_dir.h"
#include "service/kdl.h"
#include "sim/make_sim_phone.h"

namespace torv::test {

class ServiceLinkPhoneTest : public FilesTest {
protected:
    ~ServiceLinkPhoneTest() override { drop_phone(); }

    // Puts a simulated phone with these options on COM1 and opens the service link to it.
    sim::SimPhone& phone(const std::string& options) {
        drop_phone();
        std::string error;
        m_rig = sim::make_sim_phone(options, host, &error);
        EXPECT_NE(m_rig, nullptr) << error;
        host.set_serial_line(1, m_rig->pc_line());
        machine.install_serial_ports();
        host.add_peer(m_rig->peer());
        EXPECT_EQ(torv::kdl_open(0, torv::kBaudIndex57600, 1024), 1);
        return m_rig->phone();
    }

    // Closes the service link and takes the phone off the PC.
    void drop_phone() {
        if (!m_rig) {
            return;
        }
        (void)torv::kdl_close(0);
        host.remove_peer(m_rig->peer());
        host.set_serial_line(1, nullptr);
        machine.install_serial_ports();
        m_rig.reset();
    }

    [[nodiscard]] std::string record() const { return m_rig ? m_rig->phone().record().text() : ""; }

    std::unique_ptr<sim::SimPhoneRig> m_rig;
};

}  // namespace torv::test
