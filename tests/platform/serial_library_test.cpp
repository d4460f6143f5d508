// The platform's serial library on the virtual PC's UARTs: what the service bus's port layer
// does not show by itself.

#include "platform/serial_library.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/pc.h"
#include "support/sim_pc.h"

namespace {

namespace serial = platform::serial;

constexpr uint8_t kIrq4Vector = 0x0C;

void foreign_routine() {
    platform::outb(0x20, 0x20);
}

std::vector<int> g_handled;
void note_byte(int port, uint8_t byte) {
    g_handled.push_back(port * 1000 + byte);
}

class SerialLibraryTest : public torv::test::SimPcTest {
protected:
    SerialLibraryTest() { g_handled.clear(); }

    void install(int port, uint16_t base, std::array<uint8_t, 64>& ring) {
        ASSERT_TRUE(serial::install(port, base, 4, kIrq4Vector));
        ASSERT_EQ(serial::status(port), serial::kStatusClean);
        ASSERT_TRUE(serial::set_line(port, {57600, serial::Parity::None, 8, 1}));
        serial::set_receive_buffer(port, ring.data(), ring.size());
        serial::set_receive_handler(port, &note_byte);
    }
};

TEST_F(SerialLibraryTest, TwoPortsShareTheirInterruptLine) {
    auto& com1 = attach_com(1);
    auto& com3 = attach_com(3);
    platform::set_vector(kIrq4Vector, &foreign_routine);
    const uint8_t mask_before = platform::inb(0x21);
    std::array<uint8_t, 64> ring1{};
    std::array<uint8_t, 64> ring3{};
    install(0, 0x3F8, ring1);
    install(2, 0x3E8, ring3);
    EXPECT_FALSE(serial::install(2, 0x3E8, 4, kIrq4Vector)) << "installed already";
    EXPECT_FALSE(serial::install(1, 0x2F8, 3, 0x0C)) << "not IRQ 3's vector";
    EXPECT_FALSE(serial::install(1, 0x2F8, 9, 0x71)) << "this PC has one 8259";

    for (auto* end : {&com1.b(), &com3.b()}) {
        end->configure({57600, 8, platform::Parity::None, 1});
    }
    com1.b().transmit(0x11);
    com3.b().transmit(0x33);
    com1.b().transmit(0x12);
    pass_ms(1);
    EXPECT_EQ(serial::read_byte(0), 0x11);
    EXPECT_EQ(serial::read_byte(0), 0x12);
    EXPECT_EQ(serial::read_byte(2), 0x33);
    EXPECT_EQ(g_handled, (std::vector<int>{0x11, 2000 + 0x33, 0x12}))
        << "after each byte, at its port";

    serial::remove(0);
    EXPECT_NE(platform::get_vector(kIrq4Vector), &foreign_routine) << "COM3 still uses it";
    com3.b().transmit(0x34);
    pass_ms(1);
    EXPECT_EQ(serial::read_byte(2), 0x34);
    serial::remove(2);
    EXPECT_EQ(platform::get_vector(kIrq4Vector), &foreign_routine);
    EXPECT_EQ(platform::inb(0x21), mask_before);
}

TEST_F(SerialLibraryTest, AnAbsentUartShowsInTheStatus) {
    ASSERT_TRUE(serial::install(1, 0x2F8, 3, 0x0B));  // COM2 has no line, so no UART
    EXPECT_EQ(serial::status(1), serial::kStatusNoUart);
    EXPECT_FALSE(serial::queue_byte(1, 0x00));
    serial::remove(1);
    EXPECT_FALSE(serial::installed(1));
    EXPECT_EQ(serial::status(1), serial::kStatusNotInstalled);
}

TEST_F(SerialLibraryTest, RatesWithoutADivisorAreRefused) {
    attach_com(1);
    std::array<uint8_t, 64> ring{};
    install(0, 0x3F8, ring);
    struct Case {
        uint32_t baud;
        bool taken;
    };
    const Case cases[] = {{115200, true},  {110, true},     {57600, true}, {56000, true},
                          {230000, false}, {460000, false}, {0, false},    {1, false},
                          {100000, false}, {300, true},     {76800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        EXPECT_EQ(serial::set_line(0, {c.baud, serial::Parity::Even, 8, 1}), c.taken);
    }
    EXPECT_FALSE(serial::set_line(0, {57600, serial::Parity::None, 9, 1}));
    EXPECT_FALSE(serial::set_line(0, {57600, serial::Parity::None, 8, 3}));
    serial::remove(0);
}

TEST_F(SerialLibraryTest, ADrainEndsWhenTheLastBitHasLeftAndWaitsInJumps) {
    auto& com1 = attach_com(1);
    std::array<uint8_t, 64> ring{};
    std::array<uint8_t, 64> tx{};
    install(0, 0x3F8, ring);
    com1.b().configure({57600, 8, platform::Parity::None, 1});
    serial::set_transmit_buffer(0, tx.data(), tx.size());
    torv::test::CountingPeer peer;
    host.add_peer(&peer);
    const std::vector<uint8_t> sent{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const uint8_t b : sent) {
        ASSERT_TRUE(serial::queue_byte(0, b));
    }
    serial::drain(0);
    host.remove_peer(&peer);
    // The last stop bit is out, and not much more.
    EXPECT_GE(host.now_ns(), com1.a().tx_free_at());
    EXPECT_LT(host.now_ns(), com1.a().tx_free_at() + 10'000);
    EXPECT_EQ(serial::transmit_count(0), 0u);
    EXPECT_LT(peer.runs, 16 * 20) << "the wait moves the clock from one byte to the next";
    std::vector<uint8_t> got;
    while (const auto b = com1.b().receive()) {
        got.push_back(*b);
    }
    EXPECT_EQ(got, sent);
}

TEST_F(SerialLibraryTest, TicksAreTheBiosCounter) {
    const uint32_t start = serial::ticks();
    pass_ms(1000);
    const uint32_t passed = serial::ticks() - start;
    EXPECT_TRUE(passed == 18 || passed == 19) << passed;
    EXPECT_EQ(serial::ticks(), platform::peekl(0x40, 0x6C));
}

}  // namespace
