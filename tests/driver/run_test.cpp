// The run's port checks and the closing of the phone's port on every exit.

#include "driver/run.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "platform/pc.h"
#include "runtime/report.h"
#include "support/run_fixture.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A virtual PC whose COM ports have lines as a test chooses.
class PortRunTest : public torv::test::RunTest {
protected:
    PortRunTest() { put_demo_xbi(); }

    void give_lines(std::initializer_list<int> coms) {
        detach_all_coms();
        for (const int com : coms) {
            attach_com(com);
        }
    }
    // A V4 phone on each of the ports, for runs that reach the boot.
    void give_phones(std::initializer_list<int> coms) {
        detach_all_coms();
        for (const int com : coms) {
            attach_phone("family=1", com);
        }
    }
    platform::SimLinePair& cable(int com) { return *cables[static_cast<std::size_t>(com - 1)]; }

    void settings(int com, int trace = 2, int mode = 0) {
        static const char* kModes[] = {"DISABLED", "TO_FILE", "SERIAL"};
        put_ini("COM = " + std::to_string(com) + "\nTRACEPORT = " + std::to_string(trace) +
                "\nTRACEMODUS = " + kModes[mode] + "\nSWITCH_ON = NO\n");
    }
};

TEST_F(PortRunTest, ComPairSharingAnInterruptLineEnds207) {
    struct Case {
        int com, trace, mode;
        int exit_code;
    };
    const Case cases[] = {
        {2, 4, 0, 207},  // refused even with tracing off
        {4, 2, 2, 207},  // refused with serial trace
        {4, 2, 1, 0},    // accepted with a trace file
        {1, 2, 0, 0},   {0, 2, 0, 207},
    };
    give_phones({1, 2, 3, 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "COM " << c.com << ", TRACEPORT " << c.trace << ", trace mode " << c.mode);
        torv::reset_system_state();
        host.clear_console();
        settings(c.com, c.trace, c.mode);
        EXPECT_EQ(run_torv({"demo.xbi"}), c.exit_code);
    }

    torv::reset_system_state();
    host.clear_console();
    settings(2, 4);
    EXPECT_EQ(run_torv({"demo.xbi"}), 207);
    EXPECT_TRUE(ends_with(out(),
                          "Die Kombination der seriellen Schnittstellen COM2 mit COM4 ist "
                          "ung\x81ltig!\nBitte COM1 mit COM2 oder COM3 mit COM4 verwenden.\n"))
        << out();
}

TEST_F(PortRunTest, PhonePortMissingFromTheBiosTableEnds209) {
    give_phones({2});  // COM1 has no line: the BIOS did not find it
    settings(1);
    EXPECT_EQ(run_torv({"demo.xbi"}), 209);
    EXPECT_TRUE(ends_with(out(),
                          "Leider ist COM 1 auf diesem PC nicht vorhanden !\nBitte w\x84hlen Sie "
                          "eine andere Schnittstelle.\n"))
        << out();
    EXPECT_EQ(torv::exit_port(), 0);

    host.clear_console();
    torv::reset_system_state();
    settings(2, 1);
    EXPECT_EQ(run_torv({"demo.xbi"}), 0);
    EXPECT_EQ(torv::exit_port(), 1) << "report_exit closes COM2 when it is open";
}

int g_old_vector_calls = 0;
void old_vector() {
    ++g_old_vector_calls;
    platform::outb(0x20, 0x20);
}

TEST_F(PortRunTest, ReportExitClosesThePhonePort) {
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
    // Half a second for the last bytes before the port closes, and half a second when the trace
    // ends.
    EXPECT_GT(now_ms() - start, 999);
    EXPECT_EQ(torv::uart_is_open(1), 0);
    EXPECT_FALSE(cable(2).b().modem_inputs().cts) << "RTS off";
    EXPECT_EQ(platform::get_vector(0x0B), &old_vector);
    EXPECT_EQ(platform::inb(0x21), mask);

    // No port open: only the trace's pause.
    const double again = now_ms();
    EXPECT_EQ(
        exit_code_of([] { torv::report_exit("pcboot\\torv_c", torv::kNormalEnd, 0, nullptr); }), 0);
    EXPECT_LT(now_ms() - again, 501);
}

}  // namespace
