// The update link's UART driver on the virtual PC's 16550A, register by register, with a
// simulated cable to a far end.

#include "link/uart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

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
using torv::test::SimPcTest;

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint8_t kCom1Vector = 0x0C;

LineConfig cfg(uint32_t baud, Parity parity = Parity::None) {
    return {baud, 8, parity, 1};
}

// A far end that runs a step at a chosen virtual time, and counts how often it is run. One that
// does not tell the host when it acts is run at every step of the clock.
class TimedPeer final : public platform::SimPeer {
public:
    TimedPeer(uint64_t at_ns, std::function<void()> step, bool tells = true)
        : m_at(at_ns), m_step(std::move(step)), m_tells(tells) {}
    void run(uint64_t now_ns) override {
        ++runs;
        if (m_step && now_ns >= m_at) {
            auto step = std::move(m_step);
            m_step = nullptr;
            step();
        }
    }
    uint64_t next_event_ns(uint64_t now_ns) override {
        if (!m_tells) {
            return now_ns;
        }
        return m_step ? m_at : kNoEvent;
    }

    int runs = 0;

private:
    uint64_t m_at;
    std::function<void()> m_step;
    bool m_tells;
};

int g_old_vector_calls = 0;
void old_vector() {
    ++g_old_vector_calls;
    platform::outb(0x20, 0x20);
}

class UartTest : public SimPcTest {
protected:
    UartTest() {
        host.set_idle_step_limit_ns(0);  // exact steps: the tests time single polls
        host.set_serial_line(1, &cable.a());
        machine.install_serial_ports();
    }

    platform::SimLineEnd& phone() { return cable.b(); }

    // Lets virtual time pass at interrupt points, as the program's own waits do.
    static uint16_t divisor(uint16_t base) {
        const uint8_t lcr = platform::inb(port(base, Reg::LCR));
        platform::outb(port(base, Reg::LCR), lcr | u::LCR_DLAB);
        const uint16_t value = static_cast<uint16_t>(platform::inb(port(base, u::DLL)) |
                                                     platform::inb(port(base, u::DLM)) << 8);
        platform::outb(port(base, Reg::LCR), lcr);
        return value;
    }

    static void set_divisor_raw(uint16_t base, uint16_t value) {
        const uint8_t lcr = platform::inb(port(base, Reg::LCR));
        platform::outb(port(base, Reg::LCR), lcr | u::LCR_DLAB);
        platform::outb(port(base, u::DLL), static_cast<uint8_t>(value));
        platform::outb(port(base, u::DLM), static_cast<uint8_t>(value >> 8));
        platform::outb(port(base, Reg::LCR), lcr);
    }

    std::vector<int> phone_received() {
        std::vector<int> got;
        while (auto b = phone().receive_frame()) {
            got.push_back(b->parity_error || b->framing_error ? -1 : b->value);
        }
        return got;
    }

    platform::SimLinePair cable{host};
};

TEST_F(UartTest, OpenProgramsFramingDivisorAndModemControl) {
    struct Case {
        int framing;
        int out1;
        uint8_t lcr;
        uint8_t mcr;
        Parity parity;
    };
    const Case cases[] = {
        {0, 0, 0x03, 0x08, Parity::None},  {1, 0, 0x1B, 0x08, Parity::Even},
        {2, 0, 0x0B, 0x08, Parity::Odd},   {3, 0, 0x2B, 0x08, Parity::Mark},
        {4, 0, 0x3B, 0x08, Parity::Space}, {9, 0, 0x03, 0x08, Parity::None},  // unknown: 8N1
        {1, 1, 0x1B, 0x0C, Parity::Even},  {1, 2, 0x1B, 0x08, Parity::Even},  // only 1 sets OUT1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "framing " << c.framing << ", out1 " << c.out1);
        set_divisor_raw(kCom1, 0x1203);  // a high byte left by someone else
        torv::uart_open(0, 3, c.framing, c.out1);
        EXPECT_EQ(platform::inb(port(kCom1, Reg::LCR)), c.lcr);
        EXPECT_EQ(platform::inb(port(kCom1, Reg::MCR)), c.mcr);
        EXPECT_EQ(divisor(kCom1), 3) << "the divisor's high byte is always written as 0";
        EXPECT_EQ(platform::inb(port(kCom1, Reg::IER)), u::IER_ERBFI);
        EXPECT_EQ(platform::inb(port(kCom1, Reg::IIR_FCR)) & u::IIR_FIFOS_ENABLED, 0)
            << "the FIFO is off: one interrupt per byte";
        // OUT1 selects the interface's fast clock: 400000 baud at divisor 1.
        const uint32_t baud = (c.mcr & u::MCR_OUT1) != 0 ? 400000 / 3 : 38400;
        EXPECT_EQ(cable.a().config(), cfg(baud, c.parity)) << "the host line follows";
        EXPECT_EQ(platform::inb(0x21) & 0x10, 0) << "IRQ 4 unmasked";
        EXPECT_EQ(torv::uart_is_open(0), 1);
        torv::uart_close(0);
    }

    // The divisor alone: DLAB on, high byte 0, low byte, DLAB off with the framing kept.
    torv::uart_open(0, 3, torv::kFraming8E1, 0);
    set_divisor_raw(kCom1, 0x0503);
    torv::uart_set_divisor(0, 2);
    EXPECT_EQ(divisor(kCom1), 2);
    EXPECT_EQ(platform::inb(port(kCom1, Reg::LCR)), 0x1B);
    EXPECT_EQ(cable.a().config(), cfg(57600, Parity::Even));
}

TEST_F(UartTest, CloseRestoresEverythingSavedAtOpen) {
    // The state another program left: its own framing, rate, modem lines, interrupt routine.
    platform::outb(port(kCom1, Reg::LCR), 0x07);
    set_divisor_raw(kCom1, 0x0102);
    platform::outb(port(kCom1, Reg::MCR), u::MCR_DTR);
    platform::outb(port(kCom1, Reg::IER), u::IER_ETBEI);
    platform::set_vector(kCom1Vector, &old_vector);
    const uint8_t mask_before = platform::inb(0x21);

    torv::uart_open(0, 1, torv::kFraming8E1, 1);
    EXPECT_NE(platform::get_vector(kCom1Vector), &old_vector);
    // Another device's bit changes while the port is open; close puts the whole byte back.
    platform::outb(0x21, platform::inb(0x21) | 0x01);
    torv::uart_close(0);

    EXPECT_EQ(platform::inb(0x21), mask_before);
    EXPECT_EQ(platform::inb(port(kCom1, Reg::LCR)), 0x07);
    EXPECT_EQ(divisor(kCom1), 0x0102);
    EXPECT_EQ(platform::inb(port(kCom1, Reg::MCR)), u::MCR_DTR);
    EXPECT_EQ(platform::inb(port(kCom1, Reg::IER)), u::IER_ETBEI);
    EXPECT_EQ(platform::get_vector(kCom1Vector), &old_vector);
    EXPECT_EQ(torv::uart_is_open(0), 0);
}

TEST_F(UartTest, RingHolds2047BytesAndAnOverflowStandsUntilTheNextOpen) {
    phone().configure(cfg(115200));
    torv::uart_open(0, 1, torv::kFraming8N1, 0);
    for (int i = 0; i < 2047; ++i) {
        phone().transmit(static_cast<uint8_t>(i * 7));
    }
    pass_ms(2047 * 0.0868 + 5);
    for (int i = 0; i < 2047; ++i) {
        ASSERT_EQ(torv::uart_get_byte(0), (i * 7) & 0xFF) << "byte " << i;
    }
    EXPECT_EQ(torv::uart_get_byte(0), -1);

    torv::uart_close(0);
    torv::uart_open(0, 1, torv::kFraming8N1, 0);
    for (int i = 0; i < 2048; ++i) {
        phone().transmit(static_cast<uint8_t>(i));
    }
    pass_ms(2048 * 0.0868 + 5);
    EXPECT_EQ(torv::uart_get_byte(0), -2) << "2047 bytes are stored, but the ring overflowed";
    EXPECT_EQ(torv::uart_get_byte(0), -2);
    EXPECT_EQ(torv::uart_get_byte_wait(0, 5), -2);
    torv::uart_flush_input(0);
    EXPECT_EQ(torv::uart_get_byte(0), -2) << "a flush leaves the overflow counter alone";

    torv::uart_close(0);
    torv::uart_open(0, 1, torv::kFraming8N1, 0);
    EXPECT_EQ(torv::uart_get_byte(0), -1);
    phone().transmit(0x42);
    EXPECT_EQ(torv::uart_get_byte_wait(0, 2), 0x42);
}

TEST_F(UartTest, WaitDeadlineCountsWholeSeconds) {
    torv::uart_open(0, 1, torv::kFraming8N1, 0);

    double start = now_ms();
    EXPECT_EQ(torv::uart_get_byte_wait(0, 0), -1);
    EXPECT_LT(now_ms() - start, 0.1) << "0 seconds: one look";

    pass_ms(300);  // 0.3 s into the program's second 0
    start = now_ms();
    EXPECT_EQ(torv::uart_get_byte_wait(0, 2), -1);
    EXPECT_NEAR(now_ms(), 2000, 1) << "ends when the whole-second clock reaches 2";
    EXPECT_GT(now_ms() - start, 1000);

    // A byte that comes during the wait ends it.
    phone().configure(cfg(115200));
    TimedPeer peer(host.now_ns() + 400'000'000, [this] { phone().transmit(0x5A); });
    host.add_peer(&peer);
    start = now_ms();
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0x5A);
    EXPECT_NEAR(now_ms() - start, 400.1, 0.5);
    host.remove_peer(&peer);
}

TEST_F(UartTest, AWaitForTheNextByteOfABlockLastsItsWholeTimeAcrossASecond) {
    torv::uart_open(0, 1, torv::kFraming8N1, 0);
    pass_ms(999.9 - now_ms());
    double start = now_ms();
    EXPECT_EQ(torv::uart_get_byte_wait(0, 1), -1);
    EXPECT_LT(now_ms() - start, 1) << "in whole seconds the second passes at once";
    pass_ms(1999.9 - now_ms());
    start = now_ms();
    EXPECT_EQ(torv::uart_get_byte_within(0, 1), -1);
    EXPECT_NEAR(now_ms() - start, 1000, 1) << "a whole second from now, to the clock's millisecond";
    // The next byte of a block, a byte time after the last, across the second.
    phone().configure(cfg(115200));
    pass_ms(2999.95 - now_ms());
    TimedPeer peer(host.now_ns() + 200'000, [this] { phone().transmit(0x5A); });
    host.add_peer(&peer);
    EXPECT_EQ(torv::uart_get_byte_within(0, 1), 0x5A);
    host.remove_peer(&peer);
}

TEST_F(UartTest, AWaitMovesTheClockStraightToWhatEndsIt) {
    host.set_idle_step_limit_ns(50'000);
    phone().configure(cfg(115200));
    torv::uart_open(0, 1, torv::kFraming8N1, 0);
    // 8N1 at 115200: the byte is in when the receiver samples its stop bit, 9.5 bits on.
    const double byte_ms = 9.5 / 115.2;
    struct Case {
        const char* what;
        double start_ms;    // 0.3 s into a second: a wait of 2 s ends at the second after next
        double send_at_ms;  // the phone's byte, or none (< 0)
        bool tells;
        int result;
        double ends_at_ms;
    };
    const Case cases[] = {
        {"nothing comes", 300, -1, true, -1, 2000},
        {"a byte comes", 2300, 3234.5, true, 0x5A, 3234.5 + byte_ms},
        // A peer that does not say when it acts keeps the clock stepping.
        {"a byte from a peer that cannot tell", 4300, 5100, false, 0x5A, 5100 + byte_ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pass_ms(c.start_ms - now_ms());
        const auto at = static_cast<uint64_t>(c.send_at_ms * 1e6);
        TimedPeer peer(
            c.send_at_ms < 0 ? platform::SimPeer::kNoEvent : at, [this] { phone().transmit(0x5A); },
            c.tells);
        host.add_peer(&peer);
        EXPECT_EQ(torv::uart_get_byte_wait(0, 2), c.result);
        host.remove_peer(&peer);
        if (c.tells) {
            EXPECT_NEAR(now_ms(), c.ends_at_ms, 0.02) << "and the interrupt routine's steps";
            EXPECT_LE(peer.runs, 30) << "the clock jumps";
        } else {
            EXPECT_NEAR(now_ms(), c.ends_at_ms, 0.06) << "noticed within a step";
            EXPECT_GT(peer.runs, 1000) << "the clock steps";
        }
    }

    // A byte already in the ring is taken at once, without waiting for anything.
    phone().transmit(0x33);
    pass_ms(1);
    const double start = now_ms();
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0x33);
    EXPECT_LT(now_ms() - start, 1);
}

TEST_F(UartTest, TransmissionRunsAtLineSpeed) {
    phone().configure(cfg(57600, Parity::Even));
    torv::uart_open(0, 2, torv::kFraming8E1, 0);
    const double start = now_ms();
    for (int i = 0; i < 100; ++i) {
        torv::uart_put_byte(0, static_cast<uint8_t>(i));
    }
    // The holding register takes one byte while the previous one is shifted out.
    const double byte_ms = 11 / 57.6;
    EXPECT_GE(now_ms() - start, 98 * byte_ms);
    EXPECT_LE(now_ms() - start, 100 * byte_ms);
    pass_ms(3 * byte_ms);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(phone_received(), expected);
}

TEST_F(UartTest, PutByteWaitsForTheHoldingRegisterEvenWhenAFramingErrorShows) {
    torv::uart_open(0, 2, torv::kFraming8E1, 0);
    // The phone sends zeros at a sixth of the rate: the PC's UART sees framing errors for the
    // next millisecond, while bytes go out.
    phone().configure(cfg(9600));
    phone().transmit(0x00);
    phone().configure(cfg(57600, Parity::Even));
    pass_ms(0.1);  // each error arrives while a byte waits in the holding register
    for (int i = 0; i < 10; ++i) {
        torv::uart_put_byte(0, static_cast<uint8_t>(0x30 + i));
    }
    pass_ms(1);
    EXPECT_EQ(phone_received(),
              (std::vector<int>{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39}))
        << "no byte is written over one still waiting in the holding register";
}

TEST_F(UartTest, RatesAndFramingsMustAgreeForBytesToArriveIntact) {
    // Intact bytes of 64 in each direction: all, or fewer than three quarters.
    enum class Got { All, Garbled };
    struct Case {
        const char* what;
        LineConfig phone;
        uint8_t divisor;
        int framing;
        bool fast_card;
        int out1;
        Got out;  // PC to phone
        Got in;   // phone to PC
    };
    const Case cases[] = {
        {"57600 8E1 on both ends", cfg(57600, Parity::Even), 2, torv::kFraming8E1, false, 0,
         Got::All, Got::All},
        {"115200 8N1 on both ends", cfg(115200), 1, torv::kFraming8N1, false, 0, Got::All,
         Got::All},
        {"PC at twice the phone's rate", cfg(57600, Parity::Even), 1, torv::kFraming8E1, false, 0,
         Got::Garbled, Got::Garbled},
        {"PC at half the phone's rate", cfg(115200), 2, torv::kFraming8N1, false, 0, Got::Garbled,
         Got::Garbled},
        {"fast card: OUT1 and divisor 2 give 203000", cfg(203000), 2, torv::kFraming8N1, true, 1,
         Got::All, Got::All},
        {"OUT1 on a standard port: the interface's 200000", cfg(200000), 2, torv::kFraming8N1,
         false, 1, Got::All, Got::All},
        {"OUT1 on a standard port is not the fast card's 406000", cfg(406000), 2, torv::kFraming8N1,
         false, 1, Got::Garbled, Got::Garbled},
        // The phone sees the parity bit where it expects the stop bit; the PC's interrupt
        // routine stores what it receives without looking at parity errors.
        {"phone 8N1, PC 8E1", cfg(57600), 2, torv::kFraming8E1, false, 0, Got::Garbled, Got::All},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::set_fast_card(c.fast_card);
        phone().configure(c.phone);
        torv::uart_open(0, c.divisor, c.framing, c.out1);
        (void)phone_received();

        int intact_out = 0;
        for (int i = 0; i < 64; ++i) {
            torv::uart_put_byte(0, static_cast<uint8_t>(i * 37 + 1));
        }
        pass_ms(5);
        const std::vector<int> got = phone_received();
        for (std::size_t i = 0; i < got.size() && i < 64; ++i) {
            intact_out += got[i] == static_cast<int>((i * 37 + 1) & 0xFF);
        }

        int intact_in = 0;
        for (int i = 0; i < 64; ++i) {
            phone().transmit(static_cast<uint8_t>(i * 53 + 3));
        }
        pass_ms(20);
        for (int i = 0; i < 64; ++i) {
            intact_in += torv::uart_get_byte(0) == ((i * 53 + 3) & 0xFF);
        }

        auto check = [](Got expected, int intact) {
            if (expected == Got::All) {
                EXPECT_EQ(intact, 64);
            } else {
                EXPECT_LT(intact, 48);
            }
        };
        check(c.out, intact_out);
        check(c.in, intact_in);
        torv::uart_close(0);
    }
}

TEST_F(UartTest, BytesWithParityErrorsAreCountedForTheirPort) {
    torv::uart_open(0, 2, torv::kFraming8E1, 0);
    // Sent with odd parity, every byte fails the PC's even parity check; sent with even parity,
    // none does.
    phone().configure(cfg(57600, Parity::Odd));
    for (uint8_t b : {0x00, 0x01, 0x7F}) {
        phone().transmit(b);
    }
    while (torv::uart_get_byte_wait(0, 1) >= 0) {
    }
    EXPECT_EQ(torv::uart_line_errors(0), 3u);
    phone().configure(cfg(57600, Parity::Even));
    phone().transmit(0x55);
    EXPECT_EQ(torv::uart_get_byte_wait(0, 1), 0x55);
    EXPECT_EQ(torv::uart_line_errors(0), 3u);
    EXPECT_EQ(torv::uart_line_errors(1), 0u);
    torv::uart_close(0);
}

TEST_F(UartTest, LineTestTellsTheTraceCableFromTheBootBox) {
    torv::uart_open(0, 1, torv::kFraming8E1, 0);
    torv::uart_set_rts(0, 1);
    const uint8_t mcr = platform::inb(port(kCom1, Reg::MCR));

    cable.set_wiring(platform::Wiring::trace_cable());
    double start = now_ms();
    EXPECT_EQ(torv::uart_line_test(0), 0) << "CTS follows RTS on the trace cable";
    EXPECT_LT(now_ms() - start, 1);
    EXPECT_EQ(platform::inb(port(kCom1, Reg::MCR)), mcr);

    cable.set_wiring(platform::Wiring::boot_box());
    torv::test::CountingPeer peer;
    host.add_peer(&peer);
    start = now_ms();
    EXPECT_EQ(torv::uart_line_test(0), 1) << "the boot box does not loop RTS back";
    host.remove_peer(&peer);
    EXPECT_LE(now_ms(), 2001);
    EXPECT_GT(now_ms() - start, 999);
    EXPECT_LT(peer.runs, 100) << "the clock moves straight on to the end of the second";

    // A CTS that comes while the test waits ends it then.
    cable.set_wiring(platform::Wiring::null_modem());
    phone().set_rts(false);
    start = now_ms();
    TimedPeer raises(host.now_ns() + 300'000'000, [this] { phone().set_rts(true); });
    host.add_peer(&raises);
    EXPECT_EQ(torv::uart_line_test(0), 0);
    host.remove_peer(&raises);
    EXPECT_NEAR(now_ms() - start, 300, 0.01);
    EXPECT_LT(raises.runs, 100);
    EXPECT_EQ(platform::inb(port(kCom1, Reg::MCR)), mcr);
}

TEST_F(UartTest, ModemControlReachesTheLine) {
    torv::uart_open(0, 1, torv::kFraming8N1, 0);
    EXPECT_FALSE(phone().modem_inputs().dsr) << "DTR is off after open";
    torv::uart_set_dtr(0, 1);
    EXPECT_TRUE(phone().modem_inputs().dsr);
    torv::uart_set_rts(0, 5);
    EXPECT_TRUE(phone().modem_inputs().cts);
    torv::uart_set_rts(0, 0);
    EXPECT_FALSE(phone().modem_inputs().cts);
    torv::uart_set_out1(0, 2);
    EXPECT_EQ(platform::inb(port(kCom1, Reg::MCR)) & u::MCR_OUT1, 0) << "only 1 sets OUT1";
    torv::uart_set_out1(0, 1);
    EXPECT_NE(platform::inb(port(kCom1, Reg::MCR)) & u::MCR_OUT1, 0);
    torv::uart_close(0);
    EXPECT_FALSE(phone().modem_inputs().dsr) << "close restores MCR as found: DTR off";
}

TEST_F(UartTest, PortPresentFollowsTheBiosComTable) {
    EXPECT_EQ(torv::uart_port_present(0), 1);
    EXPECT_EQ(torv::uart_port_present(1), 0);
    // The table lists the base addresses it found in its own order; any entry counts.
    machine.set_com_base(0, 0x2E8);
    machine.set_com_base(3, 0x3F8);
    EXPECT_EQ(torv::uart_port_present(3), 1);
    EXPECT_EQ(torv::uart_port_present(0), 1);
    EXPECT_EQ(torv::uart_port_present(2), 0);
    EXPECT_EQ(torv::uart_port_present(7), 0);
}

TEST(UartRules, ComIndex) {
    const std::pair<int, int> cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3},
                                         {0, 0}, {5, 5}, {7, 7}, {-1, -1}};
    for (const auto& [com, index] : cases) {
        EXPECT_EQ(torv::com_index(com), index) << "COM " << com;
    }
}

TEST(UartRules, ComPairInvalid) {
    struct Case {
        int phone, trace, mode, invalid;
    };
    const Case cases[] = {
        {1, 2, 0, 0}, {1, 2, 2, 0}, {3, 4, 2, 0}, {2, 1, 2, 0},
        {4, 3, 2, 0}, {1, 1, 0, 0},  // the same port is fine without serial trace
        {1, 1, 2, 1}, {3, 3, 2, 1}, {0, 2, 0, 1}, {1, 0, 0, 1},  // no such port
        {5, 2, 0, 1}, {1, 5, 0, 1},                              // beyond COM4
        {4, 4, 0, 0},                                            // trace port 4 is in range
        {1, 3, 0, 1}, {3, 1, 1, 1}, {2, 4, 0, 1},  // one interrupt line, whatever the trace mode
        {2, 4, 1, 1}, {4, 2, 1, 0}, {4, 2, 0, 0}, {4, 2, 2, 1},  // only with serial trace
    };
    for (const Case& c : cases) {
        EXPECT_EQ(torv::com_pair_invalid(c.phone, c.trace, c.mode), c.invalid)
            << "phone " << c.phone << ", trace " << c.trace << ", mode " << c.mode;
    }
}

}  // namespace
