// A COM port whose device is opened only while the program uses it: the UART is there from the
// start, the device opens at the program's first open of the port (taking the rate, framing and
// modem outputs the registers select), stays open while any user holds it, closes after the last,
// and one that cannot be opened is said once and heard of by the program in the main flow.

#include "platform/host/deferred_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "platform/pc.h"
#include "platform/serial_library.h"
#include "support/adapter_line.h"
#include "support/sim_pc.h"

namespace {

std::vector<int> g_unavailable;

void note_unavailable(int com) {
    g_unavailable.push_back(com);
}

class DeferredLineTest : public torv::test::SimPcTest {
protected:
    DeferredLineTest() {
        g_unavailable.clear();
        host.set_serial_line(1, &line);
        machine.install_serial_ports();
        (void)platform::set_port_unavailable_handler(&note_unavailable);
    }
    ~DeferredLineTest() override {
        (void)platform::set_port_unavailable_handler(nullptr);
        host.set_serial_line(1, nullptr);
        machine.install_serial_ports();
    }

    platform::SimLinePair cable{host, platform::Wiring::null_modem()};
    // The device: an adapter in front of the cable, there while it is open.
    torv::test::AdapterLine* device = nullptr;
    int opens = 0;
    std::string refuse;  // why the device cannot be opened ("": it can)
    platform::DeferredLine line{"/dev/ttyUSB0", [this](std::string& why) {
                                    std::unique_ptr<platform::SerialLine> opened;
                                    if (!refuse.empty()) {
                                        why = refuse;
                                        return opened;
                                    }
                                    ++opens;
                                    auto adapter = std::make_unique<torv::test::AdapterLine>(
                                        cable.a(), std::vector<uint32_t>{});
                                    device = adapter.get();
                                    opened = std::move(adapter);
                                    return opened;
                                }};
};

TEST_F(DeferredLineTest, TheDeviceIsOpenWhileTheProgramHasThePort) {
    // Before: the BIOS lists the port, its UART answers, nothing is opened.
    EXPECT_EQ(torv::uart_port_present(0), 1);
    EXPECT_FALSE(line.is_open());
    EXPECT_FALSE(line.has_modem_lines());
    EXPECT_EQ(line.wait_descriptor(), -1);

    torv::uart_open(0, 1, torv::kFraming8E1, 0);
    ASSERT_TRUE(line.is_open());
    (void)platform::clock_ms();  // the program turns to something else
    EXPECT_EQ(device->rates(), (std::vector<uint32_t>{115200}))
        << "set once, to what the program chose";
    EXPECT_EQ(cable.a().config().parity, platform::Parity::Even);
    torv::uart_put_byte(0, 0x5A);
    while (!cable.b().receive()) {
        (void)platform::clock_ms();
    }

    // The service link takes the port as well (the E-Plix boot has both): still one device.
    std::array<uint8_t, 64> rx{};
    ASSERT_TRUE(platform::serial::install(0, 0x3F8, 4, 0x0C));
    platform::serial::set_receive_buffer(0, rx.data(), rx.size());
    torv::uart_close(0);
    EXPECT_TRUE(line.is_open());
    platform::serial::remove(0);
    EXPECT_FALSE(line.is_open());
    EXPECT_EQ(opens, 1);

    // Opened again: the device takes the new settings.
    torv::uart_open(0, 2, torv::kFraming8N1, 0);
    (void)platform::clock_ms();
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(device->rates(), (std::vector<uint32_t>{57600}));
    torv::uart_close(0);
    EXPECT_TRUE(g_unavailable.empty());
}

TEST_F(DeferredLineTest, ADeviceThatCannotBeOpenedIsSaidAndHeardOfOnce) {
    refuse = "cannot open /dev/ttyUSB0: busy; another program holds it";
    torv::uart_open(0, 1, torv::kFraming8E1, 0);
    (void)platform::clock_ms();
    EXPECT_FALSE(line.is_open());
    EXPECT_EQ(g_unavailable, std::vector<int>{1});
    EXPECT_EQ(err(), "torv: COM1: cannot open /dev/ttyUSB0: busy; another program holds it\n");
    torv::uart_close(0);  // nothing held, nothing to let go

    // The device is there again: the next open takes it.
    refuse.clear();
    torv::uart_open(0, 1, torv::kFraming8E1, 0);
    EXPECT_TRUE(line.is_open());
    torv::uart_close(0);
    EXPECT_FALSE(line.is_open());
    EXPECT_EQ(g_unavailable.size(), 1u);
}

}  // namespace
