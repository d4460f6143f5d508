// The virtual PC under the system: interrupt controller and delivery, the timer, the BIOS data
// area, DOS services, Ctrl-C, the keyboard and the console.

#include "platform/pc.h"

#include <gtest/gtest.h>

#include "platform/cp437.h"
#include "support/sim_pc.h"

namespace {

using torv::test::SimPcTest;

// A device that drives one request line and counts the reads of its port.
class LineDevice final : public platform::PortDevice {
public:
    LineDevice(platform::Machine& m, int irq) : m_machine(m), m_irq(irq) {}
    uint8_t read(uint16_t) override {
        raise(false);  // reading the device clears its request
        return 0;
    }
    void write(uint16_t, uint8_t) override {}
    void raise(bool on) { m_machine.pic().set_line(m_irq, on); }

private:
    platform::Machine& m_machine;
    int m_irq;
};

int g_calls[8];
void isr3() {
    ++g_calls[3];
    (void)platform::inb(0x2F8);
    platform::outb(0x20, 0x20);
}
void isr4() {
    ++g_calls[4];
    (void)platform::inb(0x3F8);
    platform::outb(0x20, 0x20);
}
void isr4_without_eoi() {
    ++g_calls[4];
    (void)platform::inb(0x3F8);
}

class PcTest : public SimPcTest {
protected:
    PcTest() {
        host.set_idle_step_limit_ns(0);  // exact steps: the tests time single reads
        std::fill(std::begin(g_calls), std::end(g_calls), 0);
        machine.attach(0x2F8, 8, &com2);
        machine.attach(0x3F8, 8, &com1);
    }
    LineDevice com1{machine, 4};
    LineDevice com2{machine, 3};
};

TEST_F(PcTest, IrqReachesItsVectorOnlyWhenUnmaskedAndInterruptsAreOn) {
    platform::set_vector(0x0C, &isr4);
    EXPECT_EQ(platform::inb(0x21), 0xB8);  // IRQ 3, 4, 5 and 7 masked at boot
    com1.raise(true);
    (void)platform::inb(0x61);
    EXPECT_EQ(g_calls[4], 0) << "masked";

    platform::outb(0x21, 0xB8 & 0xEF);
    EXPECT_EQ(g_calls[4], 1) << "delivered as soon as the mask opens";

    const auto saved = platform::save_and_disable();
    com1.raise(true);
    (void)platform::inb(0x61);
    EXPECT_EQ(g_calls[4], 1) << "interrupts off";
    platform::restore_interrupts(saved);
    EXPECT_EQ(g_calls[4], 2) << "delivered when the flag comes back";
}

TEST_F(PcTest, InServiceBlocksUntilEndOfInterruptAndPriorityGoesToTheLowerLine) {
    platform::set_vector(0x0C, &isr4_without_eoi);
    platform::set_vector(0x0B, &isr3);
    platform::outb(0x21, 0xB8 & 0xEF & 0xF7);
    com1.raise(true);
    (void)platform::inb(0x61);
    ASSERT_EQ(g_calls[4], 1);
    com1.raise(true);
    com2.raise(true);
    (void)platform::inb(0x61);
    EXPECT_EQ(g_calls[4], 1) << "IRQ 4 still in service";
    EXPECT_EQ(g_calls[3], 1) << "IRQ 3 has the higher priority and is not blocked";
    platform::outb(0x20, 0x20);
    EXPECT_EQ(g_calls[4], 2);
}

TEST_F(PcTest, TimerChannel0StepsByTwoInSquareWaveAndByOneInRateMode) {
    auto latch = [] {
        platform::outb(0x43, 0x00);
        const uint8_t lo = platform::inb(0x40);
        const uint8_t hi = platform::inb(0x40);
        return static_cast<uint16_t>(hi << 8 | lo);
    };
    bool all_even = true;
    for (int i = 0; i < 200; ++i) {
        all_even = all_even && (latch() % 2 == 0);
    }
    EXPECT_TRUE(all_even);

    // 1 ms of virtual time is 1193 input clocks: 2386 counts in square-wave mode.
    const uint16_t a = latch();
    host.advance(1'000'000);
    const uint16_t b = latch();
    EXPECT_NEAR(static_cast<uint16_t>(a - b), 2386, 8);

    platform::outb(0x43, 0x34);  // channel 0, low then high byte, mode 2
    platform::outb(0x40, 0);
    platform::outb(0x40, 0);
    bool any_odd = false;
    for (int i = 0; i < 200; ++i) {
        any_odd = any_odd || (latch() % 2 == 1);
    }
    EXPECT_TRUE(any_odd);
    const uint16_t c = latch();
    host.advance(1'000'000);
    EXPECT_NEAR(static_cast<uint16_t>(c - latch()), 1193, 8);
}

TEST_F(PcTest, TimerChannel2CountsOnlyWhileItsGateIsOn) {
    platform::outb(0x43, 0xB0);  // channel 2, one-shot
    platform::outb(0x42, 0xFF);
    platform::outb(0x42, 0xFF);
    auto count2 = [] {
        platform::outb(0x43, 0x80);
        const uint8_t lo = platform::inb(0x42);
        const uint8_t hi = platform::inb(0x42);
        return static_cast<uint16_t>(hi << 8 | lo);
    };
    host.advance(10'000'000);
    EXPECT_EQ(count2(), 0xFFFF) << "gate off";
    platform::outb(0x61, platform::inb(0x61) | 1);
    host.advance(10'000'000);  // 11932 clocks
    platform::outb(0x61, platform::inb(0x61) & ~1);
    const uint16_t after = count2();
    EXPECT_NEAR(0xFFFF - after, 11932, 16);
    host.advance(10'000'000);
    EXPECT_EQ(count2(), after) << "stopped with the gate";
}

TEST_F(PcTest, BiosTickCounterRunsAt18Point2Hz) {
    const uint32_t t0 = platform::peekl(0x40, 0x6C);
    host.advance(10'000'000'000ull);
    const uint32_t t1 = platform::peekl(0x40, 0x6C);
    EXPECT_EQ(t1 - t0, 182u);
    // 16:40:00 local time at start: 60000 s x 18.2065 ticks.
    EXPECT_NEAR(t0, 60000 * 1193182.0 / 65536, 2);
}

TEST_F(PcTest, DosServicesAnswerAsPlainDos) {
    platform::Regs r;
    r.ax = 0x3000;
    platform::int86(0x21, r);
    EXPECT_EQ(r.al(), 6);
    EXPECT_EQ(r.ah(), 22);

    r = {};
    r.ax = 0x3306;
    platform::int86(0x21, r);
    EXPECT_EQ(r.bx, 0x1606);
    host.set_true_version(std::nullopt);
    r = {};
    r.ax = 0x3306;
    platform::int86(0x21, r);
    EXPECT_EQ(r.al(), 0xFF);

    r = {};
    r.ax = 0x3301;
    r.dx = 1;
    platform::int86(0x21, r);
    EXPECT_TRUE(platform::break_checking());

    host.set_free_paragraphs(4000);
    r = {};
    r.ax = 0x4800;
    r.bx = 0xFFFF;
    platform::int86(0x21, r);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.bx, 4000);

    r = {};
    r.ax = 0x1A00;
    platform::int86(0x2F, r);
    EXPECT_EQ(r.al(), 0x00);
    host.set_ansi(true);
    r.ax = 0x1A00;
    platform::int86(0x2F, r);
    EXPECT_EQ(r.al(), 0xFF);

    r = {};
    r.ax = 0x1600;
    platform::int86(0x2F, r);
    EXPECT_EQ(r.ax, 0x1600) << "no Windows answers";
}

int g_breaks = 0;
void count_break(int sig) {
    EXPECT_EQ(sig, platform::kSigInt);
    ++g_breaks;
    EXPECT_EQ(platform::getch(), 'x') << "the handler may read keys in the main flow";
}

TEST_F(PcTest, CtrlCRunsTheHandlerAtTheNextInterruptPoint) {
    g_breaks = 0;
    EXPECT_EQ(platform::set_signal(platform::kSigInt, &count_break), platform::kSignalDefault);
    host.press('x');
    host.raise_break(2'000'000);
    while (now_ms() < 1.9) {
        (void)platform::inb(0x61);
    }
    EXPECT_EQ(g_breaks, 0);
    while (now_ms() < 2.1) {
        (void)platform::inb(0x61);
    }
    EXPECT_EQ(g_breaks, 1);

    platform::set_signal(platform::kSigInt, platform::kSignalIgnore);
    host.raise_break();
    (void)platform::inb(0x61);
    EXPECT_EQ(g_breaks, 1);

    platform::set_signal(platform::kSigInt, platform::kSignalDefault);
    host.raise_break();
    EXPECT_EQ(exit_code_of([] { (void)platform::inb(0x61); }), 130);
}

TEST_F(PcTest, KeyboardIsRawOnlyWhileAKeyIsRead) {
    host.press('a', 5'000'000);
    EXPECT_FALSE(platform::kbhit());
    EXPECT_FALSE(host.raw_keyboard());
    EXPECT_EQ(platform::getch(), 'a');
    EXPECT_GE(now_ms(), 5.0) << "getch waits for the key";
    EXPECT_FALSE(host.raw_keyboard());
    EXPECT_GT(host.raw_switches(), 0);
    EXPECT_EQ(platform::getch(), -1) << "end of input";
}

TEST_F(PcTest, AKeyWaitMovesTheClockStraightToTheKey) {
    torv::test::CountingPeer peer;
    host.add_peer(&peer);
    host.press('k', 2'500'000'000);
    EXPECT_EQ(platform::getch(), 'k');
    EXPECT_EQ(host.now_ns(), 2'500'000'000u);
    EXPECT_LE(peer.runs, 10) << "not 2.5 million steps of the clock";
    host.remove_peer(&peer);
}

struct BreakKey {
    platform::SimHost* host = nullptr;
    int key = 0;
    std::optional<uint64_t> deadline;  // that the wait which ended with the key named
} g_break_key;
void read_break_key(int) {
    g_break_key.key = platform::getch();
    g_break_key.deadline = g_break_key.host->last_deadline_ns();
}

TEST_F(PcTest, TheCtrlCHandlersKeyWaitIsBoundByItsOwnWaitOnly) {
    // The main flow waits for the clock; the handler's question waits for a key and says so, so
    // that a host sleeps until the key (and not only until the main flow's deadline).
    g_break_key = {&host, 0, std::nullopt};
    (void)platform::set_signal(platform::kSigInt, &read_break_key);
    host.raise_break();
    host.press('n', 2'500'000'000);
    {
        platform::WaitHint hint(platform::clock_deadline(1));
        (void)platform::inb(0x61);
    }
    EXPECT_EQ(g_break_key.key, 'n');
    EXPECT_GE(host.now_ns(), 2'500'000'000u);
    ASSERT_TRUE(g_break_key.deadline.has_value()) << "the key wait names no deadline";
    EXPECT_GE(*g_break_key.deadline, 2'500'000'000u) << "the main flow's deadline binds it";
    (void)platform::set_signal(platform::kSigInt, platform::kSignalDefault);
}

TEST_F(PcTest, ConsoleTranscodesCodePage437WhenTheTerminalIsUtf8) {
    platform::console_write(platform::Stream::Out, "\xCD\x81\n");
    EXPECT_EQ(out(), "\xCD\x81\n");
    host.clear_console();
    host.set_console_utf8(true);
    platform::console_write(platform::Stream::Err, "\xCD\x81\xE1\n");
    EXPECT_EQ(err(), "═üß\n");
    EXPECT_EQ(platform::utf8_to_cp437("äöüÄÖÜß═"), "\x84\x94\x81\x8E\x99\x9A\xE1\xCD");
    EXPECT_FALSE(platform::utf8_to_cp437("€").has_value());
    EXPECT_FALSE(platform::utf8_to_cp437("\xC3").has_value()) << "cut-off sequence";
}

}  // namespace
