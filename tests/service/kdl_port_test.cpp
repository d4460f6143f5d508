// The service bus's port layer on the serial library and the virtual PC's 16550A, with a
// simulated cable to the phone's end, in virtual time.

#include "service/kdl_port.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "platform/pc.h"
#include "platform/uart_registers.h"
#include "support/sim_pc.h"

namespace {

using platform::LineConfig;
using platform::Parity;
using platform::uart::port;
using platform::uart::Reg;
namespace u = platform::uart;

// Checks the port layer by what it does to the UART registers, the interrupt vector, the interrupt
// mask and the line the phone sees. The fixture connects COM1 only and lends the open port its own
// buffer rx. The register helpers read the UART directly, past the library, so they also work
// while the port is closed. Bytes travel only as virtual time passes, so a test lets some pass
// between sending and counting. The speed conversions at the end are plain functions and need no
// virtual PC.
constexpr uint16_t kCom1 = 0x3F8;
// COM1 uses IRQ 4, and the first interrupt controller's lines start at vector 8: 8 + 4 = 0x0C.
constexpr uint8_t kCom1Vector = 0x0C;

// A routine the port layer does not know, used for its address: close has to put exactly this one
// back. Should it run, it acknowledges the interrupt so that further ones can come.
void foreign_routine() {
    platform::outb(0x20, 0x20);
}

// Reads the rate divisor from the chip. With DLAB set, the first two registers show the divisor
// instead of data and interrupt enable, so LCR has to be put back before the port is used again.
// For 9600 baud the low byte is 12 and the high byte 0.
uint16_t divisor(uint16_t base) {
    const uint8_t lcr = platform::inb(port(base, Reg::LCR));
    platform::outb(port(base, Reg::LCR), lcr | u::LCR_DLAB);
    const uint16_t value = static_cast<uint16_t>(platform::inb(port(base, u::DLL)) |
                                                 platform::inb(port(base, u::DLM)) << 8);
    platform::outb(port(base, Reg::LCR), lcr);
    return value;
}

uint8_t lcr() {
    return platform::inb(port(kCom1, Reg::LCR));
}

uint8_t mcr() {
    return platform::inb(port(kCom1, Reg::MCR));
}

class KdlPortTest : public torv::test::SimPcTest {
protected:
    KdlPortTest() : cable(attach_com(1)) {}

    int open(uint32_t baud = 57600) { return torv::kdl_port_open(0, baud, rx.data(), rx.size()); }

    // Lets virtual time pass at interrupt points.
    std::vector<uint8_t> phone_received() {
        std::vector<uint8_t> got;
        while (auto b = cable.b().receive()) {
            got.push_back(*b);
        }
        return got;
    }

    // Copies the PC's present rate and framing to the phone's end first, so call it after any
    // change of speed or parity. The bytes are only handed to the line here; they arrive as time
    // passes.
    void phone_sends(const std::vector<uint8_t>& bytes) {
        cable.b().configure(cable.a().config());
        for (const uint8_t b : bytes) {
            cable.b().transmit(b);
        }
    }

    platform::SimLinePair& cable;
    std::array<uint8_t, 1024> rx{};
};

TEST_F(KdlPortTest, OpenTakesThePortAt8N1AndCloseGivesItBackAsFound) {
    // What the update link's driver left: its framing, rate and routine.
    torv::uart_open(0, 1, torv::kFraming8E1, 0);
    torv::uart_close(0);
    // Set after uart_close, so that this routine is the one in place when the port layer opens.
    platform::set_vector(kCom1Vector, &foreign_routine);
    const uint8_t lcr_before = lcr();
    const uint8_t mcr_before = mcr();
    const uint16_t divisor_before = divisor(kCom1);
    const uint8_t mask_before = platform::inb(0x21);

    ASSERT_EQ(open(57600), 0);
    // 115200 / 57600 = 2.
    EXPECT_EQ(divisor(kCom1), 2);
    // 0x03 is 8 data bits, no parity and one stop bit.
    EXPECT_EQ(lcr(), 0x03);
    EXPECT_EQ(mcr(), u::MCR_OUT2 | u::MCR_RTS) << "RTS on, DTR and OUT1 off";
    EXPECT_EQ(cable.a().config(), (LineConfig{57600, 8, Parity::None, 1}));
    EXPECT_NE(platform::get_vector(kCom1Vector), &foreign_routine);
    // A cleared bit in the controller's mask lets the line through; bit 4 is 0x10.
    EXPECT_EQ(platform::inb(0x21) & 0x10, 0) << "IRQ 4 unmasked";
    EXPECT_TRUE(torv::kdl_port_is_open(0));

    EXPECT_EQ(torv::kdl_port_close(0), 0);
    EXPECT_EQ(lcr(), lcr_before);
    EXPECT_EQ(mcr(), mcr_before);
    EXPECT_EQ(divisor(kCom1), divisor_before);
    EXPECT_EQ(platform::inb(0x21), mask_before);
    EXPECT_EQ(platform::get_vector(kCom1Vector), &foreign_routine);
    EXPECT_EQ(torv::kdl_port_close(0), -1) << "closed already";

    // The update link's driver can have the port again.
    torv::uart_open(0, 2, torv::kFraming8N1, 0);
    phone_sends({0x42});
    EXPECT_EQ(torv::uart_get_byte_wait(0, 2), 0x42);
    torv::uart_close(0);
}

TEST_F(KdlPortTest, SecondOpenIsRefusedAndChangesNothing) {
    ASSERT_EQ(open(57600), 0);
    // Parity has to come before DTR, because a change of parity switches DTR off.
    ASSERT_EQ(torv::kdl_port_set_parity(0, 'E'), 0);
    ASSERT_EQ(torv::kdl_dtr_on(0), 0);
    phone_sends({1, 2, 3});
    pass_ms(2);
    std::array<uint8_t, 300> other{};
    EXPECT_EQ(torv::kdl_port_open(0, 9600, other.data(), other.size()), -1);
    EXPECT_EQ(divisor(kCom1), 2);
    // 0x03 for 8 data bits, 0x08 for parity on and 0x10 for even. The refused open asked for 9600
    // baud and would have set 8N1.
    EXPECT_EQ(lcr(), 0x1B);
    EXPECT_EQ(mcr() & u::MCR_DTR, u::MCR_DTR);
    EXPECT_EQ(torv::kdl_port_waiting(0), 3) << "the first buffer is still the one filled";
}

TEST_F(KdlPortTest, ErrorsLeaveThePortClosed) {
    EXPECT_EQ(torv::kdl_port_open(4, 57600, rx.data(), rx.size()), -2);
    EXPECT_EQ(torv::kdl_port_open(-1, 57600, rx.data(), rx.size()), -2);
    EXPECT_EQ(torv::kdl_port_close(4), -2);
    // The speed call and the two DTR calls answer -1 for a bad port number, where the other calls
    // here answer -2.
    EXPECT_EQ(torv::kdl_port_set_baud(4, 57600), -1);
    EXPECT_EQ(torv::kdl_port_set_parity(4, 'E'), -2);
    EXPECT_EQ(torv::kdl_port_waiting(4), -2);
    EXPECT_EQ(torv::kdl_write_byte(4, 0), -2);
    uint8_t byte = 0;
    EXPECT_EQ(torv::kdl_read_byte(4, &byte), -2);
    EXPECT_EQ(torv::kdl_dtr_on(4), -1);
    EXPECT_EQ(torv::kdl_dtr_off(4), -1);

    // COM2 has no line: nothing answers at 2F8h.
    const auto vector_before = platform::get_vector(0x0B);
    // Vector 0x0B is IRQ 3, COM2's line. Vector and mask must read the same after the failed open.
    const uint8_t mask_before = platform::inb(0x21);
    EXPECT_EQ(torv::kdl_port_open(1, 57600, rx.data(), rx.size()), -4);
    EXPECT_FALSE(torv::kdl_port_is_open(1));
    EXPECT_EQ(platform::get_vector(0x0B), vector_before);
    EXPECT_EQ(platform::inb(0x21), mask_before);

    // 230000 and 460000 baud: no divisor of either clock gives them.
    EXPECT_EQ(open(230000), -4);
    EXPECT_FALSE(torv::kdl_port_is_open(0));
    ASSERT_EQ(open(57600), 0);
    // With divisor 1 the two clocks give 115200 and 400000 baud, so 460000 is out of reach of
    // both.
    EXPECT_EQ(torv::kdl_port_set_baud(0, 460000), -1);
    EXPECT_EQ(cable.a().config().baud, 57600u) << "the port keeps its speed";
}

TEST_F(KdlPortTest, SpeedTableProgramsTheUartAndOut1) {
    struct Case {
        uint32_t baud;
        uint16_t divisor;
        bool out1;
    };
    // OUT1 selects the faster clock. Without it the divisor is 115200 / baud, so 19200 gives 6;
    // with it 400000 / baud, so 100000 gives 4. Divisor 1 thus means 115200 or 400000, depending
    // on OUT1 alone.
    const Case cases[] = {
        {4800, 24, false}, {9600, 12, false},  {14400, 8, false}, {19200, 6, false},
        {23040, 5, false}, {28800, 4, false},  {38400, 3, false}, {57600, 2, false},
        {100000, 4, true}, {115200, 1, false}, {200000, 2, true}, {400000, 1, true},
    };
    ASSERT_EQ(open(19200), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(torv::kdl_port_set_baud(0, c.baud), 0);
        EXPECT_EQ(divisor(kCom1), c.divisor);
        EXPECT_EQ((mcr() & u::MCR_OUT1) != 0, c.out1);
        EXPECT_EQ(cable.a().config().baud, c.baud) << "the rate the phone sees";
    }
    // Opened at 400000, a later 57600 clears OUT1 again.
    ASSERT_EQ(torv::kdl_port_close(0), 0);
    ASSERT_EQ(open(400000), 0);
    EXPECT_EQ(divisor(kCom1), 1);
    EXPECT_EQ(mcr() & u::MCR_OUT1, u::MCR_OUT1);
    ASSERT_EQ(torv::kdl_port_set_baud(0, 57600), 0);
    EXPECT_EQ(divisor(kCom1), 2);
    EXPECT_EQ(mcr() & u::MCR_OUT1, 0);
}

TEST_F(KdlPortTest, ParityTakesOnlyEAndNInEitherCase) {
    struct Case {
        char letter;
        int result;
        Parity parity;  // in force afterwards
    };
    // The order of the rows counts: a refused letter must leave the parity of the row before. 'O'
    // comes after 'e' and leaves even, 'M' comes after 'N' and leaves none.
    const Case cases[] = {
        {'E', 0, Parity::Even},  {'n', 0, Parity::None},   {'e', 0, Parity::Even},
        {'O', -1, Parity::Even}, {'N', 0, Parity::None},   {'M', -1, Parity::None},
        {'x', -1, Parity::None}, {'\0', -1, Parity::None},
    };
    ASSERT_EQ(open(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.letter << "'");
        EXPECT_EQ(torv::kdl_port_set_parity(0, c.letter), c.result);
        EXPECT_EQ(cable.a().config(), (LineConfig{57600, 8, c.parity, 1}));
    }
}

TEST_F(KdlPortTest, ReopenAfterCloseIs8N1) {
    ASSERT_EQ(open(19200), 0);
    // Even parity belongs to this opening only. The second open has to write the framing anew.
    ASSERT_EQ(torv::kdl_port_set_parity(0, 'E'), 0);
    ASSERT_EQ(torv::kdl_port_close(0), 0);
    ASSERT_EQ(open(19200), 0);
    EXPECT_EQ(lcr(), 0x03);
    EXPECT_EQ(cable.a().config(), (LineConfig{19200, 8, Parity::None, 1}));
}

TEST_F(KdlPortTest, DtrIsOffAgainAfterAChangeOfSpeedOrParity) {
    // The second entry asks for the rate the first has just set: DTR drops even when the speed
    // does not change.
    const struct {
        const char* what;
        int (*change)();
    } changes[] = {
        {"speed", [] { return torv::kdl_port_set_baud(0, 19200); }},
        {"same speed", [] { return torv::kdl_port_set_baud(0, 19200); }},
        {"parity", [] { return torv::kdl_port_set_parity(0, 'E'); }},
        {"fast speed", [] { return torv::kdl_port_set_baud(0, 200000); }},
    };
    ASSERT_EQ(open(), 0);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // Needed in each round, since the change in the round before switched DTR off.
        ASSERT_EQ(torv::kdl_dtr_on(0), 0);
        EXPECT_TRUE(cable.a().dtr());
        ASSERT_EQ(c.change(), 0);
        EXPECT_FALSE(cable.a().dtr());
        EXPECT_TRUE(cable.a().rts()) << "RTS is set again";
    }
    ASSERT_EQ(torv::kdl_dtr_on(0), 0);
    ASSERT_EQ(torv::kdl_dtr_off(0), 0);
    EXPECT_FALSE(cable.a().dtr());
}

TEST_F(KdlPortTest, QueuedBytesLeaveInTheBackgroundAndASpeedChangeWaitsForThem) {
    ASSERT_EQ(open(57600), 0);
    // This end stays at 57600 throughout, so a byte sent after the change to 19200 would not match
    // what was queued.
    cable.b().configure({57600, 8, Parity::None, 1});
    std::vector<uint8_t> sent;
    for (int i = 0; i < 300; ++i) {
        // Neighbouring bytes differ by 7, so a lost, doubled or swapped byte shows in the
        // comparison.
        sent.push_back(static_cast<uint8_t>(i * 7 + 1));
        ASSERT_EQ(torv::kdl_queue_byte(0, sent.back()), 0);
    }
    EXPECT_LT(torv::kdl_transmit_room(0), torv::kKdlTransmitSize);
    const double start = now_ms();
    ASSERT_EQ(torv::kdl_port_set_baud(0, 19200), 0) << "drains first";
    // 299 bytes take 51.9 ms. One byte fewer than was queued leaves room for sending that began
    // before the clock was read.
    EXPECT_GE(now_ms() - start, 299 * 10 / 57.6) << "at line speed";
    EXPECT_EQ(phone_received(), sent) << "all of them, in order, at the old rate";
    EXPECT_EQ(torv::kdl_transmit_room(0), torv::kKdlTransmitSize);

    // A full transmit buffer refuses the next byte.
    int taken = 0;
    // The limit of 4096 ends the loop if the buffer never refuses a byte.
    while (torv::kdl_queue_byte(0, 0x55) == 0 && taken <= 4096) {
        ++taken;
    }
    EXPECT_EQ(taken, static_cast<int>(torv::kKdlTransmitSize));
}

TEST_F(KdlPortTest, WriteByteDiscardsWhatWasReceivedAndQueued) {
    ASSERT_EQ(open(57600), 0);
    // This also sets the phone's end to the port's rate, which phone_received needs further down.
    phone_sends({0x11, 0x22, 0x33});
    pass_ms(2);
    ASSERT_EQ(torv::kdl_port_waiting(0), 3);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(torv::kdl_queue_byte(0, 0xEE), 0);
    }
    EXPECT_EQ(torv::kdl_write_byte(0, 0x55), 0);
    EXPECT_EQ(torv::kdl_port_waiting(0), 0);
    // Were interrupts left off, neither reception nor sending in the background would go on.
    EXPECT_TRUE(platform::interrupts_enabled());
    // Time for about 28 bytes: the 16 that the UART's FIFO can hold, and the new one behind them.
    pass_ms(5);
    const std::vector<uint8_t> got = phone_received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0x55);
    EXPECT_LT(got.size(), 30u) << "the queue was dropped; what the UART held still went";
}

TEST_F(KdlPortTest, ReadByteTakesTheOldestAndNeverWaits) {
    ASSERT_EQ(open(57600), 0);
    uint8_t byte = 0;
    const double start = now_ms();
    EXPECT_EQ(torv::kdl_read_byte(0, &byte), -1);
    EXPECT_LT(now_ms() - start, 0.1);
    phone_sends({0xA5, 0x5A});
    // Two bytes need 0.35 ms at 57600 baud.
    pass_ms(1);
    EXPECT_EQ(torv::kdl_port_waiting(0), 2);
    ASSERT_EQ(torv::kdl_read_byte(0, &byte), 0);
    EXPECT_EQ(byte, 0xA5);
    ASSERT_EQ(torv::kdl_read_byte(0, &byte), 0);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(torv::kdl_read_byte(0, &byte), -1);
}

TEST_F(KdlPortTest, AFullReceiveBufferIsEmptiedAndReceptionGoesOn) {
    std::array<uint8_t, 16> small{};
    ASSERT_EQ(torv::kdl_port_open(0, 57600, small.data(), small.size()), 0);
    // One byte fewer than the buffer's 16, the most that can wait in it. They take 2.6 ms to
    // arrive.
    std::vector<uint8_t> flood(15, 0x01);
    phone_sends(flood);
    pass_ms(4);
    EXPECT_EQ(torv::kdl_port_waiting(0), 15);
    phone_sends({0x02});  // fills it
    pass_ms(1);
    // The 16th byte empties the buffer and is itself lost with the other 15: the next byte read
    // below is 0x03, not 0x02.
    EXPECT_EQ(torv::kdl_port_waiting(0), 0);
    phone_sends({0x03, 0x04});
    pass_ms(1);
    EXPECT_EQ(torv::kdl_port_waiting(0), 2);
    uint8_t byte = 0;
    ASSERT_EQ(torv::kdl_read_byte(0, &byte), 0);
    EXPECT_EQ(byte, 0x03);
}

TEST(KdlSpeedConversions, DivisorToIndexTableIsWhole) {
    struct Case {
        int divisor;
        int index;
        uint32_t baud;
        int fast_index;
        uint32_t fast_baud;
    };
    // The flag passed to the function picks the clock: divisor 4 is 28800 baud, index 5, without
    // it and 400000 / 4 = 100000, index 8, with it. Only divisors 1, 2 and 4 depend on it.
    // Divisors the function does not know give index 7 and 57600, and these include 5 and 24,
    // which the port itself uses for 23040 and 4800.
    const Case cases[] = {
        {1, 9, 115200, 12, 400000}, {2, 7, 57600, 10, 200000}, {3, 6, 38400, 6, 38400},
        {4, 5, 28800, 8, 100000},   {6, 3, 19200, 3, 19200},   {8, 2, 14400, 2, 14400},
        {12, 1, 9600, 1, 9600},     {0, 7, 57600, 7, 57600},   {5, 7, 57600, 7, 57600},
        {24, 7, 57600, 7, 57600},   {255, 7, 57600, 7, 57600}, {-1, 7, 57600, 7, 57600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        // Values that occur in no row, so a call that writes nothing would be noticed.
        int index = -5;
        uint32_t baud = 1;
        torv::divisor_to_kdl_index(c.divisor, 0, index, baud);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(baud, c.baud);
        torv::divisor_to_kdl_index(c.divisor, 1, index, baud);
        EXPECT_EQ(index, c.fast_index);
        EXPECT_EQ(baud, c.fast_baud);
    }
}

TEST(KdlSpeedConversions, IndexToDivisorTableIsWhole) {
    struct Case {
        int index;
        int divisor;
        uint32_t baud;
        int fast;
    };
    // This is no exact reverse of the baud table: indices 0 and 4, there 4800 and 23040, give
    // divisor 2 and 57600 here, as do indices out of range. The flag is 1 for 8, 10 and 12, the
    // rates made from the faster clock.
    const Case cases[] = {
        {1, 12, 9600, 0},  {2, 8, 14400, 0},   {3, 6, 19200, 0},   {4, 2, 57600, 0},
        {5, 4, 28800, 0},  {6, 3, 38400, 0},   {7, 2, 57600, 0},   {8, 4, 100000, 1},
        {9, 1, 115200, 0}, {10, 2, 200000, 1}, {12, 1, 400000, 1}, {0, 2, 57600, 0},
        {13, 2, 57600, 0}, {14, 2, 57600, 0},  {-1, 2, 57600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        int divisor = 99;
        uint32_t baud = 99;
        // Starts at 1 so that the rows with 0 show that the function clears the flag itself.
        int fast = 1;
        torv::kdl_index_to_divisor(c.index, divisor, baud, fast);
        EXPECT_EQ(divisor, c.divisor);
        EXPECT_EQ(baud, c.baud);
        EXPECT_EQ(fast, c.fast);
    }
    // Index 11 (230000) leaves divisor and baud alone and only clears the flag.
    int divisor = 99;
    uint32_t baud = 12345;
    int fast = 1;
    // A caller gets back the divisor and baud it passed in, so both need a value before the call.
    torv::kdl_index_to_divisor(11, divisor, baud, fast);
    EXPECT_EQ(divisor, 99);
    EXPECT_EQ(baud, 12345u);
    EXPECT_EQ(fast, 0);
}

}  // namespace
