// Whole runs of torv in-process on the simulated host.

#include "driver/run.h"

#include <gtest/gtest.h>

#include "driver/messages.h"
#include "platform/host/sim_line.h"
#include "support/sim_pc.h"

namespace {

class RunTest : public torv::test::SimPcTest {
protected:
    // The run checks that the phone's port COM1 is there.
    RunTest() {
        host.set_serial_line(1, &phone_cable.a());
        machine.install_serial_ports();
    }
    platform::SimLinePair phone_cable{host};

    std::optional<int> run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        return exit_code_of([&] { torv::run(static_cast<int>(args.size()), argv.data()); });
    }
};

TEST_F(RunTest, BannerFirstAndANormalEnd) {
    EXPECT_EQ(run({"torv"}), 0);
    EXPECT_EQ(out().rfind("HALVREN AG  TORV  Software Update Program V1.94 ", 0), 0u) << out();
}

}  // namespace
