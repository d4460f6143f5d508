// The 16550A in front of a host line: registers, the interrupt request through OUT2 to the 8259,
// the FIFO bits, the modem lines and how the line follows the registers.

#include "platform/uart16550.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "platform/host/sim_line.h"
#include "platform/pc.h"
#include "platform/uart_registers.h"
#include "support/sim_pc.h"

namespace {

using platform::inb;
using platform::LineConfig;
using platform::outb;
using platform::Parity;
using platform::uart::Reg;
namespace u = platform::uart;

// Index 0 is a filler, so the COM number itself is the index: kBase[2] is 0x2F8, the base of COM2.
constexpr uint16_t kBase[5] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8};

uint16_t reg(int com, Reg r) {
    return u::port(kBase[com], r);
}

class UartModelTest : public torv::test::SimPcTest {
protected:
    // Call this before touching a port. The lines are handed to the host first and the serial
    // ports installed after that, because the installation goes by the lines it finds. End a()
    // belongs to the simulated PC, while end b() stays with the test as the device at the far end.
    void give_lines(std::initializer_list<int> coms, platform::Wiring wiring = {}) {
        for (const int com : coms) {
            auto& cable = m_cables[static_cast<std::size_t>(com - 1)];
            cable = std::make_unique<platform::SimLinePair>(host, wiring);
            host.set_serial_line(com, &cable->a());
        }
        machine.install_serial_ports();
    }
    // Dereferences without a check, so ask only for a COM number that give_lines() received.
    platform::SimLinePair& cable(int com) { return *m_cables[static_cast<std::size_t>(com - 1)]; }

    // 8N1 at 115200, with the far end alike.
    void program(int com, uint8_t lcr = 0x03, uint16_t divisor = 1) {
        // DLAB swaps the divisor latch in at the addresses of the data and interrupt enable
        // registers, so it has to be set before the two divisor bytes. The last write puts in the
        // wanted format with bit 7 clear, which brings the normal registers back.
        outb(reg(com, Reg::LCR), u::LCR_DLAB);
        outb(reg(com, u::DLL), static_cast<uint8_t>(divisor));
        outb(reg(com, u::DLM), static_cast<uint8_t>(divisor >> 8));
        outb(reg(com, Reg::LCR), lcr);
        // A test may attach a line of its own without a cable, and then there is no far end to
        // set. Otherwise the far end copies the near end's settings, which is why this comes after
        // the register writes.
        if (m_cables[static_cast<std::size_t>(com - 1)]) {
            cable(com).b().configure(cable(com).a().config());
        }
    }

    // Port 0x20 gives one bit for each request line of the first 8259, so irq 4 tests mask 0x10.
    // Valid for irq 0 to 7.
    bool irq_requested(int irq) { return (machine.pic().read(0x20) & (1u << irq)) != 0; }

private:
    // Owns the cables at index com - 1, and an empty pointer means no line at that port. The host
    // holds plain pointers into these objects.
    std::array<std::unique_ptr<platform::SimLinePair>, 4> m_cables;
};

// The table is packed: with lines at COM2 and COM4 only, the first two words hold 0x2F8 and 0x2E8
// and the rest are zero. A position in the table is therefore not a COM number.
TEST_F(UartModelTest, BiosTableListsThePortsWithLinesInOrder) {
    give_lines({2, 4});
    EXPECT_EQ(platform::peekw(0x40, 0), 0x2F8);
    EXPECT_EQ(platform::peekw(0x40, 2), 0x2E8);
    EXPECT_EQ(platform::peekw(0x40, 4), 0);
    EXPECT_EQ(platform::peekw(0x40, 6), 0);
    EXPECT_EQ(inb(reg(1, Reg::LSR)), 0xFF) << "no UART decodes COM1's ports";
    // The scratch register only stores its value, so reading 0x5A back shows that a UART answers
    // at this base.
    outb(reg(2, Reg::SCR), 0x5A);
    EXPECT_EQ(inb(reg(2, Reg::SCR)), 0x5A);
}

TEST_F(UartModelTest, RequestReachesThe8259OnlyWithOut2AndSharedLinesCombine) {
    give_lines({1, 3});
    program(1);
    program(3);
    outb(reg(1, Reg::IER), u::IER_ERBFI);
    cable(1).b().transmit(0x41);
    // One 8N1 character is 10 bits, about 0.087 ms at 115200 baud, so the byte has arrived well
    // within 0.2 ms.
    pass_ms(0.2);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_RDI);
    EXPECT_FALSE(irq_requested(4)) << "OUT2 off: the request stays on the card";

    outb(reg(3, Reg::MCR), u::MCR_OUT2);  // COM3 on the same line, nothing to say
    outb(reg(1, Reg::MCR), u::MCR_OUT2);
    // The byte came in while OUT2 was off, so the pending request must show up as soon as OUT2
    // connects it. COM3, idle on the same line, must not mask it.
    EXPECT_TRUE(irq_requested(4));
    EXPECT_FALSE(irq_requested(3));
    EXPECT_EQ(inb(reg(1, Reg::RBR_THR)), 0x41);
    EXPECT_FALSE(irq_requested(4)) << "reading the byte ends the request";
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_NO_INT);
}

TEST_F(UartModelTest, ReceiverTakesOneByteAtATimeAndTheLineKeepsTheRest) {
    give_lines({1});
    program(1);
    for (const uint8_t b : {0x10, 0x20, 0x30}) {
        cable(1).b().transmit(b);
    }
    pass_ms(1);
    // Data ready with the overrun bit clear: the two later bytes wait in the line and do not
    // overwrite the first.
    EXPECT_EQ(inb(reg(1, Reg::LSR)) & (u::LSR_DR | u::LSR_OE), u::LSR_DR);
    EXPECT_EQ(cable(1).a().pending(), 2u);
    for (const int expected : {0x10, 0x20, 0x30}) {
        // Reading the buffer makes room for the next byte. The 0.1 ms pause is longer than one
        // character time of 0.087 ms, so that byte is in place before the status is read again.
        pass_ms(0.1);
        EXPECT_EQ(inb(reg(1, Reg::LSR)) & (u::LSR_DR | u::LSR_OE), u::LSR_DR);
        EXPECT_EQ(inb(reg(1, Reg::RBR_THR)), expected);
    }
    pass_ms(0.1);
    EXPECT_EQ(inb(reg(1, Reg::LSR)) & u::LSR_DR, 0);
}

TEST_F(UartModelTest, FifoControlAndIdentification) {
    give_lines({1});
    program(1);
    outb(reg(1, Reg::IIR_FCR), 0x00);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)) & u::IIR_FIFOS_ENABLED, 0);
    outb(reg(1, Reg::IIR_FCR), u::FCR_ENABLE | 0x40);  // trigger level 4
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_FIFOS_ENABLED | u::IIR_NO_INT);

    outb(reg(1, Reg::IER), u::IER_ERBFI);
    for (const uint8_t b : {1, 2, 3}) {
        cable(1).b().transmit(b);
    }
    // Three characters take 0.261 ms and 0.02 ms is margin. The silence after the last byte is
    // still far shorter than four character times, so neither the trigger level nor the timeout
    // applies yet.
    pass_ms(3 * 0.087 + 0.02);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_FIFOS_ENABLED | u::IIR_NO_INT)
        << "three bytes, below the trigger level";
    // Adds 0.348 ms to the 0.02 ms of silence so far, which just passes the four character times,
    // about 0.347 ms, after which the timeout is due.
    pass_ms(4 * 0.087);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_FIFOS_ENABLED | u::IIR_CTI)
        << "four character times without a byte";
    // The fourth byte reaches the trigger level, so the identification turns from timeout to
    // received data.
    cable(1).b().transmit(4);
    pass_ms(0.1);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_FIFOS_ENABLED | u::IIR_RDI);
    for (const int expected : {1, 2, 3, 4}) {
        EXPECT_EQ(inb(reg(1, Reg::RBR_THR)), expected);
    }
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_FIFOS_ENABLED | u::IIR_NO_INT);

    outb(reg(1, Reg::IIR_FCR), 0x00);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)) & u::IIR_FIFOS_ENABLED, 0);
}

TEST_F(UartModelTest, TransmitterEmptyInterruptAndStatus) {
    give_lines({1});
    program(1);
    outb(reg(1, Reg::IER), u::IER_ETBEI);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_THRI) << "enabled with the register empty";
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_NO_INT) << "reading the identification ends it";

    outb(reg(1, Reg::RBR_THR), 0x11);  // straight into the shift register
    outb(reg(1, Reg::RBR_THR), 0x22);  // waits in the holding register
    EXPECT_EQ(inb(reg(1, Reg::LSR)) & (u::LSR_THRE | u::LSR_TEMT), 0);
    // The first byte left the holding register at once, but the second filled it again, so no
    // empty request is left pending.
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_NO_INT);
    // Just over one character time: 0x11 has gone out and 0x22 has moved to the shift register.
    // The holding register is then empty while the transmitter is still busy. The same pause again
    // lets 0x22 finish.
    pass_ms(0.09);
    EXPECT_EQ(inb(reg(1, Reg::LSR)) & (u::LSR_THRE | u::LSR_TEMT), u::LSR_THRE);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_THRI);
    pass_ms(0.09);
    EXPECT_EQ(inb(reg(1, Reg::LSR)) & (u::LSR_THRE | u::LSR_TEMT), u::LSR_THRE | u::LSR_TEMT);
    EXPECT_EQ(cable(1).b().receive(), 0x11);
    EXPECT_EQ(cable(1).b().receive(), 0x22);
}

TEST_F(UartModelTest, ModemStatusShowsInputsAndTheirChanges) {
    give_lines({1}, platform::Wiring::trace_cable());
    program(1);
    EXPECT_EQ(inb(reg(1, Reg::MSR)), 0x00);
    outb(reg(1, Reg::MCR), u::MCR_RTS | u::MCR_OUT2);
    EXPECT_EQ(inb(reg(1, Reg::MSR)), u::MSR_CTS | u::MSR_DCTS) << "RTS looped to CTS";
    EXPECT_EQ(inb(reg(1, Reg::MSR)), u::MSR_CTS) << "reading clears the change";

    outb(reg(1, Reg::IER), u::IER_EDSSI);
    cable(1).b().set_dtr(true);  // the far end's DTR is our DSR and DCD
    pass_ms(0.01);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_MSI);
    EXPECT_TRUE(irq_requested(4));
    // CTS is still on but has no change bit, since that was cleared by the read before. This read
    // clears the two new change bits and so ends the request.
    EXPECT_EQ(inb(reg(1, Reg::MSR)),
              u::MSR_CTS | u::MSR_DSR | u::MSR_DCD | u::MSR_DDSR | u::MSR_DDCD);
    EXPECT_EQ(inb(reg(1, Reg::IIR_FCR)), u::IIR_NO_INT);

    // Loopback: the outputs are the inputs, and the line sees nothing.
    outb(reg(1, Reg::MCR), u::MCR_LOOP | u::MCR_DTR | u::MCR_OUT1);
    // In loopback DTR comes back as DSR and OUT1 as RI. The mask leaves out the low four bits,
    // which hold the changes.
    EXPECT_EQ(inb(reg(1, Reg::MSR)) & 0xF0, u::MSR_DSR | u::MSR_RI);
    EXPECT_FALSE(cable(1).a().rts());
    outb(reg(1, Reg::RBR_THR), 0x77);
    pass_ms(0.2);
    EXPECT_EQ(inb(reg(1, Reg::RBR_THR)), 0x77);
    EXPECT_FALSE(cable(1).b().receive().has_value());
}

TEST_F(UartModelTest, LineWithoutModemLinesIsNotAsked) {
    // With this wiring the outputs are not passed on to the line and the status inputs read as
    // zero, although CTS is given a source. The MCR must still read back what was written.
    give_lines({1}, {platform::CtsSource::OwnRts, platform::CtsSource::Off, false});
    program(1);
    outb(reg(1, Reg::MCR), u::MCR_DTR | u::MCR_RTS | u::MCR_OUT2);
    EXPECT_FALSE(cable(1).a().dtr());
    EXPECT_FALSE(cable(1).a().rts());
    EXPECT_EQ(inb(reg(1, Reg::MSR)), 0x00);
    EXPECT_EQ(inb(reg(1, Reg::MCR)), u::MCR_DTR | u::MCR_RTS | u::MCR_OUT2);
}

TEST_F(UartModelTest, LineFollowsLineControlDivisorAndClock) {
    struct Case {
        uint8_t lcr;
        uint16_t divisor;
        uint8_t mcr;
        bool fast_card;
        LineConfig line;
    };
    // Without OUT1 the rate is 115200 / divisor, so 12 gives 9600. With OUT1 the clock is 406000
    // on a fast card and 400000 otherwise, so 4 gives 100000 on the latter. In LCR 0x06 the low
    // two bits mean 7 data bits and bit 2 means two stop bits.
    const Case cases[] = {
        {0x03, 1, 0, false, {115200, 8, Parity::None, 1}},
        {0x1B, 12, 0, false, {9600, 8, Parity::Even, 1}},
        {0x0B, 2, 0, false, {57600, 8, Parity::Odd, 1}},
        {0x2B, 2, 0, false, {57600, 8, Parity::Mark, 1}},
        {0x3B, 2, 0, false, {57600, 8, Parity::Space, 1}},
        {0x06, 3, 0, false, {38400, 7, Parity::None, 2}},
        {0x03, 1, u::MCR_OUT1, true, {406000, 8, Parity::None, 1}},
        {0x1B, 2, u::MCR_OUT1, true, {203000, 8, Parity::Even, 1}},
        {0x03, 4, u::MCR_OUT1, false, {100000, 8, Parity::None, 1}},  // the interface's clock
        {0x03, 1, u::MCR_OUT1, false, {400000, 8, Parity::None, 1}},
        {0x03, 4, 0, true, {28800, 8, Parity::None, 1}},  // fast card, OUT1 off
    };
    give_lines({2});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "LCR " << int{c.lcr} << ", divisor " << c.divisor
                                        << ", MCR " << int{c.mcr} << ", fast " << c.fast_card);
        platform::set_fast_card(c.fast_card);
        outb(reg(2, Reg::MCR), c.mcr);
        program(2, c.lcr, c.divisor);
        EXPECT_EQ(cable(2).a().config(), c.line);
    }
    // The card's choice changes under a programmed port.
    platform::set_fast_card(true);
    outb(reg(2, Reg::MCR), u::MCR_OUT1);
    program(2, 0x03, 2);
    EXPECT_EQ(cable(2).a().config().baud, 203000u);
    // No register is written here, yet the line must follow: 406000 / 2 becomes 400000 / 2.
    // Clearing OUT1 below then gives 115200 / 2.
    platform::set_fast_card(false);
    EXPECT_EQ(cable(2).a().config().baud, 200000u);
    outb(reg(2, Reg::MCR), 0);
    EXPECT_EQ(cable(2).a().config().baud, 57600u);
}

// A line that takes nothing above 115200 baud, as many adapters do.
class SlowLine final : public platform::SerialLine {
public:
    bool configure(const LineConfig& c) override {
        // A refusal leaves m_config alone, so config() goes on returning the last accepted
        // settings.
        if (c.baud > 115200) {
            return false;
        }
        m_config = c;
        return true;
    }
    [[nodiscard]] LineConfig config() const override { return m_config; }
    void transmit(uint8_t) override {}
    [[nodiscard]] bool tx_idle() override { return true; }
    std::optional<uint8_t> receive() override { return std::nullopt; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    [[nodiscard]] platform::ModemInputs modem_inputs() override { return {}; }
    [[nodiscard]] bool has_modem_lines() const override { return true; }
    [[nodiscard]] std::string name() const override { return "/dev/ttyUSB0"; }

private:
    LineConfig m_config{};
};

TEST_F(UartModelTest, RateTheLineRefusesIsReportedOnce) {
    SlowLine line;
    host.set_serial_line(1, &line);
    machine.install_serial_ports();
    program(1, 0x1B, 1);
    EXPECT_EQ(line.config(), (LineConfig{115200, 8, Parity::Even, 1}));
    platform::set_fast_card(true);
    outb(reg(1, Reg::MCR), u::MCR_OUT1);
    // This write changes only DTR, and the program() call below asks for the same refused rate
    // again. Neither may add a second message to the error output.
    outb(reg(1, Reg::MCR), u::MCR_OUT1 | u::MCR_DTR);
    program(1, 0x1B, 1);
    EXPECT_EQ(err(), "torv: COM1 (/dev/ttyUSB0) cannot run at 406000 baud 8E1\n");
    EXPECT_EQ(line.config(), (LineConfig{115200, 8, Parity::Even, 1})) << "it keeps what it had";
}

}  // namespace
