// Connections of the service link: opening and closing with the library's own Ctrl-C handling,
// and the baud-index table, on the virtual PC in virtual time.

#include <gtest/gtest.h>

#include "platform/pc.h"
#include "platform/serial_library.h"
#include "runtime/report.h"
#include "service/kdl.h"
#include "service/kdl_port.h"
#include "support/sim_pc.h"

namespace {

// Drives service connections through kdl_open and kdl_close and checks the effects further down:
// the port layer, the serial library, the Ctrl-C handler and the interrupt controller. The fixture
// attaches a line to COM1 only, so a test that opens port 1 with success attaches COM2 first. All
// connections share one Ctrl-C handler, taken by the first open and given back by the last close,
// so the order of opens and closes counts. Speeds go in as table indices and are checked as real
// rates at the PC's end of the cable.
class KdlConnectionTest : public torv::test::SimPcTest {
protected:
    KdlConnectionTest() : com1(attach_com(1)) {}

    platform::SimLinePair& com1;
};

TEST_F(KdlConnectionTest, OpenNeedsAReceiveBufferOf258Bytes) {
    EXPECT_EQ(torv::kdl_open(0, 7, 257), 0);
    EXPECT_FALSE(torv::kdl_port_is_open(0));
    // The buffer is large enough here, so it is port number 4 that is refused.
    EXPECT_EQ(torv::kdl_open(4, 7, 1024), 0);
    EXPECT_EQ(torv::kdl_open(0, 7, 258), 1);
    EXPECT_TRUE(torv::kdl_is_open(0));
    EXPECT_EQ(com1.a().config(), (platform::LineConfig{57600, 8, platform::Parity::None, 1}));
}

TEST_F(KdlConnectionTest, OpenOnAnOpenConnectionLeavesPortAndBufferAlone) {
    ASSERT_EQ(torv::kdl_open(0, 7, 1024), 1);
    // The phone's end needs the same rate and framing, or the byte would not arrive as sent.
    com1.b().configure(com1.a().config());
    com1.b().transmit(0x42);
    (void)platform::clock_ms();
    // Reading the clock on each pass lets virtual time move on while the byte crosses the line,
    // about 0.17 ms for 10 bits at 57600 baud.
    while (torv::kdl_port_waiting(0) == 0) {
        (void)platform::clock_ms();
    }
    // Rate and size both differ from the first open, so a partial reopen would show in the checks
    // below.
    EXPECT_EQ(torv::kdl_open(0, 3, 2048), 0);
    EXPECT_EQ(com1.a().config().baud, 57600u);
    EXPECT_EQ(torv::kdl_port_waiting(0), 1) << "the same buffer, with what it holds";
    EXPECT_EQ(torv::kdl_baud_index(0), 7);
}

TEST_F(KdlConnectionTest, FirstOpenTakesCtrlCAndTheLastCloseGivesItBack) {
    ASSERT_NE(platform::set_signal(platform::kSigInt, &torv::handle_user_break), nullptr);
    attach_com(2);
    ASSERT_EQ(torv::kdl_open(0, 7, 1024), 1);
    EXPECT_TRUE(platform::break_checking()) << "DOS Ctrl-Break checking on";
    ASSERT_EQ(torv::kdl_open(1, 7, 1024), 1);
    EXPECT_EQ(torv::kdl_close(0), 1);
    // set_signal returns the handler it replaces. Setting the expected handler again therefore
    // reads the current one without changing it.
    EXPECT_EQ(platform::set_signal(platform::kSigInt, &torv::kdl_user_break), &torv::kdl_user_break)
        << "one connection is still open";
    const double start = now_ms();
    EXPECT_EQ(torv::kdl_close(1), 1);
    EXPECT_GE(now_ms() - start, 100) << "a close waits 100 ms first";
    EXPECT_EQ(platform::set_signal(platform::kSigInt, &torv::handle_user_break),
              &torv::handle_user_break);
    EXPECT_EQ(torv::kdl_close(1), 0) << "no connection open";
    EXPECT_FALSE(platform::serial::installed(0));
    EXPECT_FALSE(platform::serial::installed(1));
}

TEST_F(KdlConnectionTest, OpenFailsWhenThePortLayerRefuses) {
    EXPECT_EQ(torv::kdl_open(1, 7, 1024), 0) << "COM2 has no UART";
    EXPECT_FALSE(torv::kdl_is_open(1));
    EXPECT_EQ(torv::kdl_close(1), 0);
    // Index 11 stands for 230000 baud, so the port exists and only the speed is refused.
    EXPECT_EQ(torv::kdl_open(0, 11, 1024), 0) << "230000 baud cannot be made";
    EXPECT_EQ(torv::kdl_open(0, 7, 1024), 1) << "nothing was left behind";
}

TEST_F(KdlConnectionTest, CtrlCInsideAConnectionEndsWith99AndClosesEveryPort) {
    ASSERT_NE(platform::set_signal(platform::kSigInt, &torv::handle_user_break), nullptr);
    attach_com(2);
    const auto vector_before = platform::get_vector(0x0C);
    const uint8_t mask_before = platform::inb(0x21);
    ASSERT_EQ(torv::kdl_open(0, 7, 1024), 1);
    ASSERT_EQ(torv::kdl_open(1, 9, 1024), 1);
    // The break is due 50 ms from now, when the loop below is already receiving.
    host.raise_break(host.now_ns() + 50'000'000);
    // The loop has no exit of its own: only the break handler can end it, and exit_code_of catches
    // the code it ends with.
    const auto code = exit_code_of([] {
        uint8_t type = 0;
        uint8_t payload[255];
        for (;;) {
            (void)torv::kdl_receive_frame(0, 0, 0, &type, payload);
        }
    });
    EXPECT_EQ(code, 99);
    EXPECT_EQ(host.out(), "") << "the program's own question is not asked";
    EXPECT_FALSE(torv::kdl_port_is_open(0));
    EXPECT_FALSE(torv::kdl_port_is_open(1));
    EXPECT_FALSE(platform::serial::installed(0));
    EXPECT_FALSE(platform::serial::installed(1));
    EXPECT_EQ(platform::get_vector(0x0C), vector_before);
    EXPECT_EQ(platform::inb(0x21), mask_before);
    EXPECT_FALSE(torv::kdl_is_open(0));
    EXPECT_EQ(torv::kdl_close(0), 0) << "the buffers are gone";
}

TEST_F(KdlConnectionTest, BaudIndexTableBothWays) {
    const uint32_t table[] = {4800,  9600,   14400,  19200,  23040,  28800,  38400,
                              57600, 100000, 115200, 200000, 230000, 400000, 460000};
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(torv::kdl_baud_of_index(i), table[i]) << i;
    }
    EXPECT_EQ(torv::kdl_baud_of_index(14), 57600u);
    EXPECT_EQ(torv::kdl_baud_of_index(-1), 57600u);

    ASSERT_EQ(torv::kdl_open(0, 3, 1024), 1);
    EXPECT_EQ(torv::kdl_baud_index(0), 3);
    // Index 3 is left out because the connection was opened with it, 11 and 13 because their rates
    // cannot be made.
    for (const int index : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 12}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(torv::kdl_set_baud_index(0, index), 1);
        EXPECT_EQ(torv::kdl_baud_index(0), index);
        EXPECT_EQ(com1.a().config().baud, table[index]);
    }
    EXPECT_EQ(torv::kdl_set_baud_index(0, 13), 0) << "460000 baud cannot be made";
    EXPECT_EQ(torv::kdl_baud_index(0), 12) << "the speed stays";
    EXPECT_EQ(torv::kdl_set_baud_index(1, 7), 0) << "no connection on COM2";
    EXPECT_EQ(torv::kdl_baud_index(1), 7) << "an unknown baud reads as 57600";
}

}  // namespace
