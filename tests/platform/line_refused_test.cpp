// A host line that cannot run the rate its UART is programmed for: the program hears of it in
// the main flow, once for each refused setting, instead of going on at the previous rate.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "platform/pc.h"
#include "support/adapter_line.h"
#include "support/sim_pc.h"

namespace {

std::vector<std::pair<int, uint32_t>> g_refusals;

void note_refusal(int com, uint32_t baud) {
    g_refusals.emplace_back(com, baud);
}

class LineRefusedTest : public torv::test::SimPcTest {
protected:
    LineRefusedTest() {
        g_refusals.clear();
        host.set_serial_line(2, &adapter);
        machine.install_serial_ports();
    }
    ~LineRefusedTest() override {
        if (torv::uart_is_open(1) != 0) {
            torv::uart_close(1);
        }
        host.set_serial_line(2, nullptr);
        machine.install_serial_ports();
    }

    platform::SimLinePair cable{host, platform::Wiring::null_modem()};
    torv::test::AdapterLine adapter{cable.a(), {19200}};
};

TEST_F(LineRefusedTest, TheHandlerHearsOfEachRefusedSettingOnce) {
    EXPECT_EQ(platform::set_line_refused_handler(&note_refusal), nullptr);
    torv::uart_open(1, 2, torv::kFraming8N1, 0);  // 57600: taken
    EXPECT_TRUE(g_refusals.empty());
    torv::uart_set_divisor(1, 6);  // 19200: refused, the line stays at 57600
    (void)platform::clock_ms();
    EXPECT_EQ(g_refusals, (std::vector<std::pair<int, uint32_t>>{{2, 19200}}));
    EXPECT_EQ(cable.a().config().baud, 57600u);
    EXPECT_NE(err().find("torv: COM2 (/dev/ttyUSB0) cannot run at 19200 baud 8N1\n"),
              std::string::npos)
        << err();

    torv::uart_set_rts(1, 1);  // the same setting, nothing new to hear
    EXPECT_EQ(g_refusals.size(), 1u);
    torv::uart_set_divisor(1, 1);
    torv::uart_set_divisor(1, 6);  // asked for again after another rate: heard again
    (void)platform::clock_ms();
    EXPECT_EQ(g_refusals.size(), 2u);
}

TEST_F(LineRefusedTest, ALineThatHasGoneIsNotBlamedForTheRate) {
    (void)platform::set_line_refused_handler(&note_refusal);
    torv::uart_open(1, 2, torv::kFraming8N1, 0);
    adapter.unplug();
    torv::uart_close(1);  // puts the port's old settings back on a line that is gone
    (void)platform::clock_ms();
    EXPECT_EQ(err().find("cannot run at"), std::string::npos) << err();
}

TEST_F(LineRefusedTest, ARefusalBeforeTheHandlerIsHeardOnceItIsThere) {
    torv::uart_open(1, 6, torv::kFraming8N1, 0);
    (void)platform::clock_ms();
    EXPECT_TRUE(g_refusals.empty());
    (void)platform::set_line_refused_handler(&note_refusal);
    (void)platform::clock_ms();
    EXPECT_EQ(g_refusals, (std::vector<std::pair<int, uint32_t>>{{2, 19200}}));
}

}  // namespace
