// Whole runs of torv in-process on the simulated host.

#include "driver/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver/messages.h"
#include "platform/host/sim_line.h"
#include "support/sim_pc.h"

namespace {

class RunTest : public torv::test::SimPcTest {
protected:
    // A working directory with a TORV.INI of defaults; the run checks that the phone's port COM1
    // is there.
    RunTest() {
        m_dir = std::filesystem::temp_directory_path() / ("torv_e2e_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "TORV.INI") << "";
        host.set_working_dir(m_dir.string());
        host.set_serial_line(1, &phone_cable.a());
        machine.install_serial_ports();
    }
    ~RunTest() override { std::filesystem::remove_all(m_dir); }
    platform::SimLinePair phone_cable{host};

    std::optional<int> run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        return exit_code_of([&] { torv::run(static_cast<int>(args.size()), argv.data()); });
    }

private:
    std::filesystem::path m_dir;
};

TEST_F(RunTest, BannerFirstAndANormalEnd) {
    EXPECT_EQ(run({"torv"}), 0);
    EXPECT_EQ(out().rfind("HALVREN AG  TORV  Software Update Program V1.94 ", 0), 0u) << out();
}

}  // namespace
