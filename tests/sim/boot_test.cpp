// The boot ROMs as a PC meets them: rates and framing, the ignition, the prompts and what the
// phone answers in place of them when the scenario says so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted_pc.h"

namespace simtest {
namespace {

using sim::EventKind;
using sim::Stage;

std::vector<Bytes> plix_blocks(std::size_t n = 4) {
    const std::size_t sizes[] = {230, 192, 164, 242, 100, 100};
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(filler(sizes[i], static_cast<uint8_t>(i)));
    }
    return out;
}

struct LineCase {
    const char* what;
    const char* options;
    uint32_t baud;
    Parity parity;
    bool boots;
};

TEST(BootLine, ABootAtAnotherRateOrFramingFailsAndAtTheRightOneSucceeds) {
    const LineCase cases[] = {
        {"V4 at its boot rate, even parity", "family=1", 28800, Parity::Even, true},
        {"V4 at double the rate", "family=1", 57600, Parity::Even, false},
        {"V4 at half the rate", "family=1", 14400, Parity::Even, false},
        {"V4 without parity", "family=1", 28800, Parity::None, false},
        {"V4 with odd parity", "family=1", 28800, Parity::Odd, false},
        {"Plix set to boot at 57600", "family=0,boot_baud=57600", 57600, Parity::Even, true},
        {"Plix set to boot at 57600, PC at 28800", "family=0,boot_baud=57600", 28800, Parity::Even,
         false},
        {"E-Plix at 57600 without parity", "family=3", 57600, Parity::None, true},
        {"E-Plix with even parity", "family=3", 57600, Parity::Even, false},
        {"E-Plix at 115200", "family=3", 115200, Parity::None, false},
    };
    for (const LineCase& c : cases) {
        ScriptedPc pc(c.options);
        bool booted = false;
        if (pc.phone().scenario().plix()) {
            booted = pc.plix_boot(c.baud, c.parity, plix_blocks());
        } else {
            pc.open(c.baud, c.parity);
            booted = pc.eplix_sync(30) == std::optional<uint8_t>(0xA3);
        }
        EXPECT_EQ(booted, c.boots) << c.what << "\n" << pc.record();
    }
}

TEST(BootLine, TheLoaderListensAtItsOwnRateAndIgnoresTheGoAheadAtAnother) {
    // A V4 loader behind the boot box runs at 115200; a PC that stays at 57600 gets no ACK.
    for (const uint32_t pc_rate : {115200u, 57600u}) {
        ScriptedPc pc("family=1");
        ASSERT_TRUE(pc.plix_boot(28800, Parity::Even, plix_blocks()));
        pc.open(pc_rate, Parity::Even);
        pc.send({ACK});
        const auto answer = pc.send_block(record(0x200, filler(64, 9)));
        EXPECT_EQ(answer == std::optional<uint8_t>(ACK), pc_rate == 115200) << pc.record();
    }
}

TEST(BootLine, ALoaderWithoutARateOfItsOwnTakesThePcsRate) {
    ScriptedPc pc("family=0,update_baud=auto");
    ASSERT_TRUE(pc.plix_boot(28800, Parity::Even, plix_blocks()));
    pc.open(203000, Parity::Even);
    pc.send({ACK});
    EXPECT_EQ(pc.send_block(record(0x200, filler(64, 9))), ACK) << pc.record();
    EXPECT_EQ(pc.phone().line().baud, 203000u);
    EXPECT_EQ(pc.phone().line().parity, Parity::Even);
}

TEST(BootLine, ABootRomThatNeverAnswersKeepsABoundedRecordAndCountsEveryEvent) {
    // The PC knocks at 28800 baud at a boot ROM that listens at 57600, for minutes on end.
    ScriptedPc pc("family=1,power=on,boot_baud=57600");
    pc.open(28800, Parity::Even);
    pc.wait_ms(10);
    const std::size_t kept = sim::SessionRecord::kKeptFirst + sim::SessionRecord::kKeptLatest;
    const Bytes knocks(kept + 5000, 0x00);
    pc.send(knocks);
    pc.wait_ms(10);
    const sim::SessionRecord& record = pc.phone().record();
    const std::string refused = "not a knock (framing error)";
    EXPECT_EQ(record.count(EventKind::Ignored, refused), knocks.size());
    EXPECT_EQ(record.events().size(), kept);
    EXPECT_EQ(record.left_out(), record.total() - kept);
    EXPECT_GE(record.left_out(), 5000u);
    // The beginning of the session and its latest events stay.
    EXPECT_EQ(record.events()[0].what, "off");
    EXPECT_EQ(record.stages(), (std::vector<Stage>{Stage::Off, Stage::BootRom}));
    EXPECT_EQ(record.events().back().what, refused);
    EXPECT_EQ(record.numbered(record.total() - 1), &record.events().back());
    EXPECT_EQ(record.numbered(sim::SessionRecord::kKeptFirst), nullptr);
}

TEST(PlixRom, StartsOnlyOnAnIgnitionPulseOfTheRightLength) {
    struct Case {
        uint32_t pulse_ms;
        bool starts;
    };
    for (const Case c : {Case{100, false}, Case{210, true}, Case{400, false}}) {
        ScriptedPc pc("family=1");
        pc.open(28800, Parity::Even);
        pc.pulse(c.pulse_ms);
        EXPECT_EQ(pc.knock(), c.starts) << c.pulse_ms << " ms\n" << pc.record();
    }
}

TEST(PlixRom, SwitchedOnByTheOperatorItAnswersKnocksWithoutAPulse) {
    ScriptedPc pc("family=0,power=on,power_on_ms=50");
    pc.open(28800, Parity::Even);
    EXPECT_TRUE(pc.plix_boot(28800, Parity::Even, plix_blocks(), 0)) << pc.record();
}

TEST(PlixRom, PromptsForEachBlockButTheLastAndCountsTheBlocksItWasToldOf) {
    ScriptedPc pc("family=0,boot_blocks=5");
    EXPECT_TRUE(pc.plix_boot(28800, Parity::Even, plix_blocks(5)));
    EXPECT_THAT(
        pc.phone().record().names(EventKind::Sent),
        ::testing::ElementsAre("prompt", "prompt", "prompt", "prompt", "prompt", "greeting"));
}

TEST(PlixRom, ABadBlockIsRefusedAndTheRomWaitsForANewKnock) {
    ScriptedPc pc("family=1");
    pc.open(28800, Parity::Even);
    pc.pulse(210);
    ASSERT_TRUE(pc.knock());
    Bytes bad = boot_block(filler(230, 0));
    bad.back() ^= 0x01;
    pc.send(bad);
    EXPECT_EQ(pc.read_byte(100), NAK);
    // Connected anew, every block goes again and the boot completes.
    EXPECT_TRUE(pc.plix_boot(28800, Parity::Even, plix_blocks()));
}

// The boot ROM answers the scenario's byte in place of its prompt: at the Nth occurrence of the
// step only, or every time.
TEST(PlixRom, AnAnswerAtTheNthOccurrenceOfAStepComesThereOnly) {
    const struct {
        const char* options;
        uint8_t first, again;
    } cases[] = {
        {"family=1,rom_answer=boot2@1:0x15", 0x15, PROMPT},  // refused once, then taken
        {"family=1,rom_answer=boot2@2:0x15", PROMPT, PROMPT},
        {"family=1,rom_answer=boot2:0x15", 0x15, 0x15},  // every time
        {"family=1,rom_answer=boot2:0xFF", 0xFF, 0xFF},  // any byte, not only a NAK
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        ScriptedPc pc(c.options);
        pc.open(28800, Parity::Even);
        pc.pulse(210);
        ASSERT_TRUE(pc.knock());
        pc.send(boot_block(plix_blocks()[0]));
        EXPECT_EQ(pc.read_byte(100), PROMPT);
        pc.send(boot_block(plix_blocks()[1]));
        const auto first = pc.read_byte(100);
        EXPECT_EQ(first, c.first);
        if (first != PROMPT) {
            ASSERT_TRUE(pc.knock());  // the ROM waits to be knocked awake again
            pc.send(boot_block(plix_blocks()[1]));
            EXPECT_EQ(pc.read_byte(100), c.again);
        }
    }
}

TEST(PlixRom, SilentFromAStepOnNothingComesBack) {
    ScriptedPc pc("family=1,silent=boot3");
    pc.open(28800, Parity::Even);
    pc.pulse(210);
    ASSERT_TRUE(pc.knock());
    pc.send(boot_block(plix_blocks()[0]));
    EXPECT_EQ(pc.read_byte(100), PROMPT);
    pc.send(boot_block(plix_blocks()[1]));
    EXPECT_EQ(pc.read_byte(100), PROMPT);
    pc.send(boot_block(plix_blocks()[2]));
    EXPECT_EQ(pc.read_byte(1000), std::nullopt);
    EXPECT_FALSE(pc.knock());
}

TEST(EplixRom, AnswersSyncOnlyWhileTheIgnitionIsOn) {
    ScriptedPc pc("family=3");
    pc.open(57600, Parity::None);
    pc.send({0x55});
    EXPECT_EQ(pc.read_byte(30), std::nullopt);
    EXPECT_EQ(pc.eplix_sync(), std::optional<uint8_t>(0xA3));
}

TEST(EplixRom, AWrongMaskNumberIsWhatThePcGets) {
    ScriptedPc pc("family=4,mask=0x57");
    pc.open(57600, Parity::None);
    EXPECT_EQ(pc.eplix_sync(), std::optional<uint8_t>(0x57));
}

// Blocks 1 and 2 of an E-Plix boot; what the phone answers after block 2.
Bytes after_block_two(ScriptedPc& pc) {
    pc.open(57600, Parity::None);
    EXPECT_EQ(pc.eplix_sync(), std::optional<uint8_t>(0xA3));
    pc.send(boot_block(filler(254, 1)));
    EXPECT_EQ(pc.read_byte(3000), PROMPT);
    pc.send(boot_block(filler(242, 2)));
    Bytes got = pc.read(1, 3000);
    if (!got.empty() && got[0] == 0xFF) {
        const Bytes rest = pc.read(6, 100);
        got.insert(got.end(), rest.begin(), rest.end());
    }
    return got;
}

TEST(EplixRom, ReportsAFailedRamTestInPlaceOfThePromptForBlockThree) {
    ScriptedPc pc("family=3,memory_error=0x12");
    EXPECT_EQ(after_block_two(pc), control(0x18, {0x12}));
    EXPECT_EQ(pc.phone().stage(), Stage::Halted);

    ScriptedPc good("family=3");
    EXPECT_EQ(after_block_two(good), Bytes{PROMPT});
}

// Blocks 1 to 4 and the rate-switch block; the PC's rate attempt and what it reads back.
std::optional<uint8_t> switch_attempt(ScriptedPc& pc, uint32_t rate) {
    pc.open(57600, Parity::None);
    EXPECT_EQ(pc.eplix_sync(), std::optional<uint8_t>(0xA3));
    const std::size_t sizes[] = {254, 242, 208, 170};
    for (std::size_t i = 0; i < 4; ++i) {
        pc.send(boot_block(filler(sizes[i], static_cast<uint8_t>(i))));
        EXPECT_EQ(pc.read_byte(3000), PROMPT);
    }
    pc.send(boot_block(filler(142, 9)));
    EXPECT_EQ(pc.read_byte(3000), PROMPT) << "the ACK of the switch block";
    pc.open(rate, Parity::None);
    pc.send({0x72});
    const auto answer = pc.read_byte(3000);
    pc.open(57600, Parity::None);
    return answer;
}

TEST(EplixRom, ARefusedRateSwitchGoesOnAtTheBootRate) {
    ScriptedPc pc("family=3,rate_switch=no");
    EXPECT_EQ(switch_attempt(pc, 115200), std::optional<uint8_t>(0x01)) << pc.record();
    pc.send({0x01});
    EXPECT_EQ(pc.read_byte(3000), std::optional<uint8_t>(0x01)) << "the echo";
    pc.send({0x72});
    EXPECT_EQ(pc.read_byte(3000), PROMPT) << pc.record();
    EXPECT_EQ(pc.phone().line().baud, 57600u);
}

TEST(EplixRom, ARateItsUartCannotRunIsNotTaken) {
    ScriptedPc pc("family=3");
    EXPECT_NE(switch_attempt(pc, 38400), std::optional<uint8_t>(0x72));
}

TEST(EplixRom, ASwitchBlockForAnotherRateThanThePcsFailsTheHandshake) {
    ScriptedPc pc("family=3,switch_baud=230000");
    EXPECT_NE(switch_attempt(pc, 115200), std::optional<uint8_t>(0x72));
    ScriptedPc same("family=3,switch_baud=115200");
    EXPECT_EQ(switch_attempt(same, 115200), std::optional<uint8_t>(0x72));
}

}  // namespace
}  // namespace simtest
