// The simulated phone as a program's "sim:..." serial-port mapping gets it: a line of its own for
// the PC's end of the cable, and the phone as the peer.

#include <gtest/gtest.h>

#include <optional>

#include "platform/host/sim_host.h"
#include "sim/make_sim_phone.h"

namespace {

using platform::Parity;

TEST(SimConnection, ThePcsLineCarriesTheCableWholeAndThePeerNamesThePhonesMoments) {
    platform::SimHost host;
    const platform::SimConnection refused = sim::connect_sim_phone("colour=red", host);
    EXPECT_EQ(refused.line, nullptr);
    EXPECT_EQ(refused.peer, nullptr);
    EXPECT_NE(refused.error.find("colour"), std::string::npos) << refused.error;

    platform::SimConnection c = sim::connect_sim_phone("family=1,rom_start_ms=40", host);
    ASSERT_NE(c.line, nullptr) << c.error;
    host.add_peer(c.peer.get());
    EXPECT_TRUE(c.line->has_modem_lines());
    ASSERT_TRUE(c.line->configure({28800, 8, Parity::Even, 1}));
    c.line->set_dtr(true);
    host.advance(0);  // the phone sees each change of the ignition when it comes
    host.advance(210'000'000);
    c.line->set_dtr(false);
    host.advance(0);
    const uint64_t ready_at = host.now_ns() + 40'000'000;
    EXPECT_EQ(c.peer->next_event_ns(host.now_ns()), ready_at) << "the boot ROM's start";
    host.advance(ready_at - host.now_ns());
    EXPECT_EQ(c.peer->next_event_ns(host.now_ns()), platform::SimPeer::kNoEvent);

    // The knock at the ROM's framing; its prompt read without parity: the parity bit stands where
    // the stop bit belongs, and the line says so.
    c.line->transmit(0x00);
    EXPECT_FALSE(c.line->tx_idle());
    EXPECT_GT(c.line->tx_wait_ns().value_or(0), 0u);
    ASSERT_TRUE(c.line->configure({28800, 8, Parity::None, 1}));
    std::optional<platform::ReceivedByte> prompt;
    for (int jumps = 0; jumps < 10 && !prompt; ++jumps) {
        const uint64_t next = c.peer->next_event_ns(host.now_ns());
        ASSERT_NE(next, platform::SimPeer::kNoEvent);
        host.advance(next - host.now_ns());
        prompt = c.line->receive_frame();
    }
    ASSERT_TRUE(prompt.has_value());
    EXPECT_TRUE(prompt->framing_error);
}

}  // namespace
