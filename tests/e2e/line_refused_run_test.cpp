// A port whose adapter cannot run the rate the run sets is not used at another rate: the run
// ends, naming the port.

#include <gtest/gtest.h>

#include <string>

#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/adapter_line.h"
#include "support/run_fixture.h"

namespace {

// COM2 behind an adapter that has no 19200 baud.
class LineRefusedRun : public torv::test::RunTest {
protected:
    LineRefusedRun() {
        host.set_serial_line(2, &adapter);
        machine.install_serial_ports();
    }
    ~LineRefusedRun() override {
        host.set_serial_line(2, nullptr);
        machine.install_serial_ports();
    }

    platform::SimLinePair cable{host, platform::Wiring::null_modem()};
    torv::test::AdapterLine adapter{cable.a(), {19200}};
};

TEST_F(LineRefusedRun, TheTracePortAtARateItsAdapterRefusesEndsTheRun) {
    put_ini("LANGUAGE = ENGLISH\nTRACEMODUS = SERIAL\nTRACEPORT = 2\nTRACERATE = 19200\n");
    put_demo_xbi();
    EXPECT_EQ(run_torv({"demo.xbi"}), 209);
    EXPECT_NE(err().find("torv: COM2 (/dev/ttyUSB0) cannot run at 19200 baud 8N1\n"),
              std::string::npos)
        << err();
    EXPECT_NE(out().find(torv::message<torv::Msg::com_port_absent>(2)), std::string::npos) << out();
    host.set_serial_line(2, nullptr);
    machine.install_serial_ports();
}

}  // namespace
