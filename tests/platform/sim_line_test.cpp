// The simulated cable: line time, bit-level sampling at the receiver's own rate and framing,
// modem lines by wiring, seeded noise.

#include "platform/host/sim_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/host/sim_host.h"

namespace {

using platform::LineConfig;
using platform::Parity;

LineConfig cfg(uint32_t baud, Parity parity = Parity::None) {
    return {baud, 8, parity, 1};
}

TEST(SimLine, ByteTakesItsLineTimeAndArrivesIntact) {
    platform::SimHost host;
    platform::SimLinePair pair(host);
    pair.a().configure(cfg(57600, Parity::Even));
    pair.b().configure(cfg(57600, Parity::Even));
    pair.a().transmit(0x5A);
    EXPECT_FALSE(pair.a().tx_idle());
    EXPECT_FALSE(pair.b().receive().has_value());
    host.advance(11 * 1'000'000'000ull / 57600 + 1);  // 11 bits at 57600 baud: 191 us
    EXPECT_TRUE(pair.a().tx_idle());
    const auto got = pair.b().receive_frame();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value, 0x5A);
    EXPECT_FALSE(got->parity_error || got->framing_error);
}

TEST(SimLine, MismatchedRateOrFramingGarblesWhatTheReceiverSees) {
    struct Case {
        const char* what;
        LineConfig sender, receiver;
        bool intact;
    };
    const Case cases[] = {
        {"same rate and framing", cfg(115200), cfg(115200), true},
        {"0.2 % rate difference is within a UART's tolerance", cfg(115000), cfg(115200), true},
        {"half the rate", cfg(57600), cfg(115200), false},
        {"double the rate", cfg(115200), cfg(57600), false},
        {"even parity read as odd", cfg(57600, Parity::Even), cfg(57600, Parity::Odd), false},
        {"no parity read as even", cfg(57600), cfg(57600, Parity::Even), false},
    };
    for (const Case& c : cases) {
        int intact = 0;
        for (int v = 0; v < 256; ++v) {
            const auto got =
                platform::SimLinePair::decode(static_cast<uint8_t>(v), c.sender, c.receiver);
            intact += got.size() == 1 && got[0].byte.value == v && !got[0].byte.parity_error &&
                      !got[0].byte.framing_error;
        }
        if (c.intact) {
            EXPECT_EQ(intact, 256) << c.what;
        } else {
            EXPECT_LT(intact, 160) << c.what;
        }
    }
}

TEST(SimLine, NoiseFlipsABitOfTheFrameOnTheWire) {
    // 35h: data bits 1 0 1 0 1 1 0 0 (first bit first), four ones, so even parity sends 0.
    struct Case {
        const char* what;
        Parity parity;
        unsigned flipped;  // 0 the start bit, 1 to 8 the data bits, then parity and stop
        std::vector<platform::ReceivedByte> seen;
    };
    const Case cases[] = {
        {"8E1, a data bit: a parity error", Parity::Even, 1, {{0x34, true, false}}},
        {"8N1, a data bit: a changed byte, unseen", Parity::None, 1, {{0x34, false, false}}},
        {"8E1, the parity bit: a parity error on a good byte",
         Parity::Even,
         9,
         {{0x35, true, false}}},
        {"8E1, the stop bit: a framing error", Parity::Even, 10, {{0x35, false, true}}},
        {"8N1, the stop bit: a framing error", Parity::None, 9, {{0x35, false, true}}},
        // The receiver starts at the first low data bit (the third) and reads on into the idle
        // line after the frame.
        {"8N1, the start bit: a byte shifted by two bits", Parity::None, 0, {{0xCD, false, false}}},
        {"8E1, the start bit: shifted, with a parity error",
         Parity::Even,
         0,
         {{0x8D, true, false}}},
    };
    for (const Case& c : cases) {
        const auto got = platform::SimLinePair::decode(0x35, cfg(57600, c.parity),
                                                       cfg(57600, c.parity), c.flipped);
        ASSERT_EQ(got.size(), c.seen.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].byte.value, c.seen[i].value) << c.what;
            EXPECT_EQ(got[i].byte.parity_error, c.seen[i].parity_error) << c.what;
            EXPECT_EQ(got[i].byte.framing_error, c.seen[i].framing_error) << c.what;
        }
    }
    // FFh has no low bit after its start bit: with the start bit hit the frame is not seen.
    EXPECT_EQ(platform::SimLinePair::decode(0xFF, cfg(57600), cfg(57600), 0).size(), 0u);
}

TEST(SimLine, ModemLinesFollowTheWiring) {
    platform::SimHost host;
    platform::SimLinePair trace(host, platform::Wiring::trace_cable());
    trace.a().set_rts(true);
    EXPECT_TRUE(trace.a().modem_inputs().cts) << "RTS looped to CTS";
    trace.b().set_dtr(true);
    EXPECT_TRUE(trace.a().modem_inputs().dsr);

    platform::SimLinePair box(host, platform::Wiring::boot_box());
    box.a().set_rts(true);
    EXPECT_FALSE(box.a().modem_inputs().cts);

    platform::SimLinePair pty(host, {platform::CtsSource::OwnRts, platform::CtsSource::Off, false});
    pty.a().set_rts(true);
    EXPECT_FALSE(pty.a().has_modem_lines());
    EXPECT_FALSE(pty.a().modem_inputs().cts);
}

TEST(SimLine, NoiseIsSeededAndRepeats) {
    auto run = [](uint32_t seed) {
        platform::SimHost host;
        platform::SimLinePair pair(host);
        pair.a().configure(cfg(115200));
        pair.b().configure(cfg(115200));
        pair.a().set_noise({0.2, 0.1, seed});
        std::string got;
        for (int i = 0; i < 200; ++i) {
            pair.a().transmit(static_cast<uint8_t>(i));
        }
        host.advance(1'000'000'000);
        while (const auto b = pair.b().receive()) {
            got.push_back(static_cast<char>(*b));
        }
        return got;
    };
    const std::string first = run(7);
    EXPECT_EQ(first, run(7));
    EXPECT_NE(first, run(8));
    EXPECT_LT(first.size(), 200u);
    EXPECT_GT(first.size(), 150u);
}

}  // namespace
