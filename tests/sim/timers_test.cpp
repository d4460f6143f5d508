// The moments the phone waits for by itself: a boot ROM still starting, an answer the PC never
// acknowledges, a wake that never comes, a loader the operator switches on late. Run with the
// scripted PC's clock jumping, these show that the phone names each moment: a moment it did not
// name would pass unnoticed until the PC's wait ends.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "booted.h"

namespace simtest {
namespace {

using sim::Stage;

// When the phone noted `what`, if it did.
std::optional<uint64_t> noted_at(const sim::SimPhone& phone, const std::string& what) {
    for (const sim::Event& e : phone.record().events()) {
        if (e.what == what) {
            return e.at_ns;
        }
    }
    return std::nullopt;
}

TEST(PhoneTimers, TheBootRomTakesNoKnockUntilItHasStarted) {
    struct Case {
        const char* options;
        uint32_t baud;
        Parity parity;
        const char* switched_on;  // what the phone notes when the ignition starts its boot ROM
        uint8_t knock;
        uint8_t answer;
    };
    const Case cases[] = {
        {"family=1,rom_start_ms=40", 28800, Parity::Even, "ignition pulse 210 ms", 0x00, PROMPT},
        {"family=3,rom_start_ms=40", 57600, Parity::None, "ignition on", 0x55, 0xA3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ScriptedPc pc(c.options);
        pc.open(c.baud, c.parity);
        if (pc.phone().scenario().plix()) {
            pc.pulse(210);
        } else {
            pc.dtr(true);
        }
        const auto on_at = noted_at(pc.phone(), c.switched_on);
        ASSERT_TRUE(on_at.has_value()) << pc.record();
        const uint64_t ready_at = *on_at + 40'000'000;
        EXPECT_EQ(pc.phone().next_event_ns(pc.now()), ready_at) << "the moment it will listen";
        pc.send({c.knock});
        EXPECT_EQ(pc.read_byte(30), std::nullopt) << "still starting\n" << pc.record();
        pc.wait_us((ready_at - pc.now()) / 1000 + 100);
        pc.send({c.knock});
        EXPECT_EQ(pc.read_byte(30), std::optional<uint8_t>(c.answer)) << pc.record();
    }
}

TEST(PhoneTimers, AnAnswerNobodyAcknowledgesIsGivenUpAfterThreeSeconds) {
    auto pc = booted("");
    EXPECT_EQ(pc->send_block(control(0x21)), std::optional<uint8_t>(ACK));
    EXPECT_EQ(pc->read_block(100), control(0x22, {8, 0}));
    const uint64_t answered_at = pc->now();
    pc->wait_ms(3100);
    const auto given_up = noted_at(pc->phone(), "no acknowledgement");
    ASSERT_TRUE(given_up.has_value()) << pc->record();
    // Three seconds after the answer's last byte left the phone, which the PC read a little later.
    EXPECT_GE(*given_up, answered_at + 3'000'000'000 - 1'000'000);
    EXPECT_LE(*given_up, answered_at + 3'000'000'000);
    // The update software takes the next request as it would have taken the ACK's.
    EXPECT_EQ(pc->request(control(0x21)), control(0x22, {8, 0})) << pc->record();
}

TEST(PhoneTimers, AWakeThatNeverComesLeavesThePhoneOffAfterASecond) {
    ScriptedPc pc("family=3");
    pc.open(57600, Parity::Even);
    pc.pulse(190);
    const uint64_t pulse_end = pc.now();
    EXPECT_EQ(pc.phone().stage(), Stage::PowerOn) << pc.record();
    pc.wait_ms(999);
    EXPECT_EQ(pc.phone().stage(), Stage::PowerOn);
    pc.wait_ms(2);
    EXPECT_EQ(pc.phone().stage(), Stage::Off) << pc.record();
    const auto gave_up = noted_at(pc.phone(), "no wake");
    ASSERT_TRUE(gave_up.has_value());
    EXPECT_NEAR(static_cast<double>(*gave_up - pulse_end), 1e9, 20'000);
}

TEST(PhoneTimers, ALoaderSwitchedOnLateListensFromThatMoment) {
    ScriptedPc pc("family=1,start=loader,power_on_ms=300");
    pc.open(115200, Parity::Even);
    pc.wait_ms(299);
    EXPECT_EQ(pc.phone().stage(), Stage::Off);
    pc.wait_ms(2);
    EXPECT_EQ(pc.phone().stage(), Stage::Loader) << pc.record();
    pc.send({ACK});
    EXPECT_EQ(pc.send_block(record(0x200, filler(64, 1))), std::optional<uint8_t>(ACK))
        << pc.record();
}

}  // namespace
}  // namespace simtest
