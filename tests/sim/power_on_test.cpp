// The power-on code of a simulated phone that is off, driven by a scripted PC from the wire
// format: the ignition switch-on and the E-Plix wake bring its software up; anything else leaves
// it off, and the boot ROMs still start as before.

#include <gtest/gtest.h>

#include <string>

#include "scripted_pc.h"
#include "support/bus_frame.h"

namespace simtest {
namespace {

using sim::Stage;

using torv::test::bus::frame;

const Bytes kAlive = frame(0x02, {0x14});
const Bytes kAliveAnswer = frame(0x02, {0x14, 0xAA});

bool answers_alive(ScriptedPc& pc) {
    pc.open(57600, Parity::None);
    pc.send(kAlive);
    return pc.read(kAliveAnswer.size(), 50) == kAliveAnswer;
}

// The ignition switch-on as the wire carries it: DTR on at 19200 8E1, knocks after 213 ms, the
// block of 66 bytes on the prompt. What the phone sent after the block.
Bytes ignition_switch_on(ScriptedPc& pc, const Bytes& block, bool good_check = true) {
    pc.open(19200, Parity::Even);
    pc.dtr(true);
    pc.wait_ms(213);
    if (!pc.knock(25)) {
        return {};
    }
    Bytes framed = boot_block(block);
    if (!good_check) {
        framed.back() ^= 1;
    }
    pc.send(framed);
    return pc.read(3, 50);
}

// The E-Plix wake: a 190 ms pulse, knocks of 55h at 57600 8E1, the block of 80 bytes. What the
// phone answered to the knocks and to the block.
Bytes eplix_wake(ScriptedPc& pc, const Bytes& block) {
    pc.open(57600, Parity::Even);
    pc.pulse(190);
    Bytes got;
    for (int i = 0; i < 20 && got.empty(); ++i) {
        pc.send({0x55});
        got = pc.read(1, 22);
    }
    pc.send(boot_block(block));
    const Bytes confirmation = pc.read(1, 50);
    got.insert(got.end(), confirmation.begin(), confirmation.end());
    return got;
}

TEST(PowerOnCode, TheIgnitionSwitchOnStartsTheSoftwareAfterTheWaitItReports) {
    struct Case {
        int family;
        uint16_t wait;
    };
    // Every family but 3; the E-Plix phones' boot ROM gives way when no synchronisation comes.
    for (const Case c :
         {Case{0, 0x0100}, Case{1, 0xFFFF}, Case{2, 1000}, Case{4, 0x0100}, Case{5, 0x0100}}) {
        SCOPED_TRACE(c.family);
        ScriptedPc pc("family=" + std::to_string(c.family) +
                      ",startup_wait=" + std::to_string(c.wait));
        const Bytes answer = ignition_switch_on(pc, filler(66, 7));
        EXPECT_EQ(answer,
                  (Bytes{static_cast<uint8_t>(c.wait), static_cast<uint8_t>(c.wait >> 8), 0xB6}))
            << pc.record();
        EXPECT_EQ(pc.phone().stage(), Stage::PowerOn);
        pc.dtr(false);  // the PC lets go of the ignition: the phone stays on
        const uint64_t start_ms = c.wait == 0xFFFF ? 131 : c.wait * 1024 / 1000;
        pc.wait_ms(start_ms + 10);
        EXPECT_EQ(pc.phone().stage(), Stage::Running) << pc.record();
        EXPECT_TRUE(answers_alive(pc));
    }
}

TEST(PowerOnCode, AnIgnitionSwitchOnThatGoesWrongLeavesThePhoneOff) {
    {
        SCOPED_TRACE("a wrong check byte: the block is dropped, the next knock answered");
        ScriptedPc pc("family=1");
        EXPECT_EQ(ignition_switch_on(pc, filler(66, 7), false), Bytes{});
        EXPECT_TRUE(pc.knock(1));
    }
    {
        SCOPED_TRACE("the ignition goes off before the block");
        ScriptedPc pc("family=1");
        pc.open(19200, Parity::Even);
        pc.dtr(true);
        pc.wait_ms(213);
        ASSERT_TRUE(pc.knock(1));
        pc.dtr(false);
        pc.wait_ms(600);
        EXPECT_EQ(pc.phone().stage(), Stage::Off);
        EXPECT_FALSE(answers_alive(pc));
    }
    {
        SCOPED_TRACE("family 3 has no ignition switch-on");
        ScriptedPc pc("family=3");
        EXPECT_EQ(ignition_switch_on(pc, filler(66, 7)), Bytes{});
        pc.dtr(false);
        EXPECT_FALSE(answers_alive(pc));
    }
    {
        SCOPED_TRACE("no power-on code at all");
        ScriptedPc pc("family=1,power_on=none");
        EXPECT_EQ(ignition_switch_on(pc, filler(66, 7)), Bytes{});
    }
}

TEST(PowerOnCode, TheEplixWakeStartsEplixPhones) {
    struct Case {
        std::string options;
        bool wakes;
    };
    const Case cases[] = {
        {"family=3", true},
        {"family=5", true},
        {"family=4", false},  // the ignition switch-on only
        {"family=3,power_on=ignition", false},
        {"family=1", false},  // a Plix phone's boot ROM takes the pulse
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ScriptedPc pc(c.options);
        const Bytes answers = eplix_wake(pc, filler(80, 9));
        if (c.wakes) {
            EXPECT_EQ(answers, (Bytes{0xA0, 0xA5})) << pc.record();
            pc.wait_ms(110);
            EXPECT_EQ(pc.phone().stage(), Stage::Running);
            EXPECT_TRUE(answers_alive(pc));
        } else {
            EXPECT_EQ(answers, Bytes{}) << pc.record();
            EXPECT_NE(pc.phone().stage(), Stage::Running);
        }
    }
}

TEST(PowerOnCode, TheBootRomsStillStartFromTheirIgnition) {
    // A Plix phone boots from a pulse as before; an E-Plix phone synchronises while the ignition
    // is held.
    ScriptedPc plix("family=1");
    EXPECT_TRUE(plix.plix_boot(28800, Parity::Even,
                               {filler(254, 1), filler(192, 2), filler(164, 3), filler(250, 4)}))
        << plix.record();
    ScriptedPc eplix("family=5");
    eplix.open(57600, Parity::None);
    EXPECT_EQ(eplix.eplix_sync(), std::optional<uint8_t>(0xA3)) << eplix.record();
}

TEST(PowerOnCode, AWakeOnAPhoneThatIsOnAlreadyChangesNothing) {
    ScriptedPc pc("family=3,running=yes");
    EXPECT_EQ(eplix_wake(pc, filler(80, 9)), Bytes{});
    EXPECT_EQ(pc.phone().stage(), Stage::Running);
    pc.wait_ms(200);  // what the phone made of the bytes in the wrong framing has gone by
    EXPECT_TRUE(answers_alive(pc));
}

TEST(PowerOnCode, TheWakeIsForEplixPhonesOnly) {
    sim::Scenario sc;
    std::string error;
    ASSERT_TRUE(sim::apply_options("family=1,power_on=wake", sc, error)) << error;
    EXPECT_FALSE(sim::validate(sc, error));
    EXPECT_NE(error.find("E-Plix wake"), std::string::npos) << error;
}

}  // namespace
}  // namespace simtest
