// The run's port checks and the closing of the phone's port on every exit.

#include "driver/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "driver/report.h"
#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "platform/pc.h"
#include "support/sim_pc.h"

namespace {

using torv::test::SimPcTest;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A virtual PC whose COM ports have lines as a test chooses, and a TORV.INI with the ports and
// trace mode a test chooses.
class RunTest : public SimPcTest {
protected:
    struct PortSettings {
        int com_port = 1;
        int trace_port = 2;
        int trace_mode = 0;
    };

    RunTest() {
        m_dir = std::filesystem::temp_directory_path() /
                ("torv_run_ports_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        host.set_working_dir(m_dir.string());
    }
    ~RunTest() override { std::filesystem::remove_all(m_dir); }

    void give_lines(std::initializer_list<int> coms) {
        for (const int com : coms) {
            auto& cable = m_cables[static_cast<std::size_t>(com - 1)];
            cable = std::make_unique<platform::SimLinePair>(host);
            host.set_serial_line(com, &cable->a());
        }
        machine.install_serial_ports();
    }
    platform::SimLinePair& cable(int com) { return *m_cables[static_cast<std::size_t>(com - 1)]; }

    std::optional<int> run_torv() {
        static constexpr const char* kModes[] = {"DISABLED", "TO_FILE", "SERIAL"};
        std::ofstream(m_dir / "TORV.INI") << "COM = " << settings.com_port << "\n"
                                          << "TRACEPORT = " << settings.trace_port << "\n"
                                          << "TRACEMODUS = " << kModes[settings.trace_mode] << "\n";
        return exit_code_of([] {
            char name[] = "torv";
            char* argv[] = {name, nullptr};
            torv::run(1, argv);
        });
    }

    PortSettings settings;

private:
    std::array<std::unique_ptr<platform::SimLinePair>, 4> m_cables;
    std::filesystem::path m_dir;
};

TEST_F(RunTest, ComPairSharingAnInterruptLineEnds207) {
    struct Case {
        int com, trace, mode;
        int exit_code;
    };
    const Case cases[] = {
        {2, 4, 0, 207},  // refused even with tracing off
        {4, 2, 2, 207},  // refused with serial trace
        {4, 2, 1, 0},    // accepted with a trace file
        {1, 2, 0, 0},
    };
    give_lines({1, 2, 3, 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "COM " << c.com << ", TRACEPORT " << c.trace << ", trace mode " << c.mode);
        torv::reset_system_state();
        host.clear_console();
        settings = {c.com, c.trace, c.mode};
        EXPECT_EQ(run_torv(), c.exit_code);
    }

    torv::reset_system_state();
    host.clear_console();
    settings = {2, 4, 0};
    EXPECT_EQ(run_torv(), 207);
    EXPECT_TRUE(ends_with(out(),
                          "Die Kombination der seriellen Schnittstellen COM2 mit COM4 ist "
                          "ung\x81ltig!\nBitte COM1 mit COM2 oder COM3 mit COM4 verwenden.\n"))
        << out();
}

TEST_F(RunTest, PhonePortMissingFromTheBiosTableEnds209) {
    give_lines({2});  // COM1 has no line: the BIOS did not find it
    EXPECT_EQ(run_torv(), 209);
    EXPECT_TRUE(ends_with(out(),
                          "Leider ist COM 1 auf diesem PC nicht vorhanden !\nBitte w\x84hlen Sie "
                          "eine andere Schnittstelle.\n"))
        << out();
    EXPECT_EQ(torv::exit_port(), 0);

    host.clear_console();
    torv::reset_system_state();
    settings.com_port = 2;
    EXPECT_EQ(run_torv(), 0);
    EXPECT_EQ(torv::exit_port(), 1) << "report_exit closes COM2 when it is open";
}

int g_old_vector_calls = 0;
void old_vector() {
    ++g_old_vector_calls;
    platform::outb(0x20, 0x20);
}

TEST_F(RunTest, ReportExitClosesThePhonePort) {
    give_lines({1, 2});
    platform::set_vector(0x0B, &old_vector);
    const uint8_t mask = platform::inb(0x21);
    torv::set_exit_port(1);
    torv::uart_open(1, 2, torv::kFraming8E1, 0);
    torv::uart_set_rts(1, 1);
    ASSERT_TRUE(cable(2).b().modem_inputs().cts);

    const double start = now_ms();
    EXPECT_EQ(exit_code_of(
                  [] { torv::report_exit("pcboot\\torv_c", torv::kOperatorError, 34, nullptr); }),
              34);
    EXPECT_GT(now_ms() - start, 499) << "half a second for the last bytes";
    EXPECT_EQ(torv::uart_is_open(1), 0);
    EXPECT_FALSE(cable(2).b().modem_inputs().cts) << "RTS off";
    EXPECT_EQ(platform::get_vector(0x0B), &old_vector);
    EXPECT_EQ(platform::inb(0x21), mask);

    // Nothing open: nothing to wait for.
    const double again = now_ms();
    EXPECT_EQ(
        exit_code_of([] { torv::report_exit("pcboot\\torv_c", torv::kNormalEnd, 0, nullptr); }), 0);
    EXPECT_LT(now_ms() - again, 1);
}

}  // namespace
