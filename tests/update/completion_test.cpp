// The end of the update: the statistics the phone reports, and what follows them.

#include "update/completion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/sim_pc.h"
#include "update/state.h"
#include "update/update_fixture.h"

namespace {

class StatisticsTest : public torv::test::SimPcTest {
protected:
    StatisticsTest() {
        torv::set_language(1);
        std::memcpy(record.data(), "01.02.0011:12:1322.12.2613:14:15", 32);
        record[40] = 0x34, record[41] = 0x12;  // flash code
        record[42] = 7;                        // updates so far
        record[44] = 0x2C, record[45] = 0x01;  // erase pulses: 300
        record[48] = 2;                        // interruptions
    }
    std::array<uint8_t, 50> record{};
};

TEST_F(StatisticsTest, XbiModeShowsEverything) {
    torv::print_statistics(record.data(), 1);
    using torv::format;
    using torv::message;
    using torv::message_text;
    using torv::Msg;
    EXPECT_EQ(out(), std::string(message_text(Msg::statistics_title)) +
                         message<Msg::statistics_last_programming>("01.02.00", "11:12:13") +
                         message<Msg::statistics_this_programming>("22.12.26", "13:14:15") +
                         message<Msg::statistics_flash_code>(0x1234) +
                         message<Msg::statistics_update_count>(7) +
                         message<Msg::statistics_erase_pulses>(300) +
                         message<Msg::statistics_interruptions>(2) + "\n");
    EXPECT_NE(out().find("\nflash code                   : 1234"), std::string::npos);
}

TEST_F(StatisticsTest, AppendedModeLeavesOutFlashCodeAndErasePulses) {
    torv::print_statistics(record.data(), 0);
    EXPECT_EQ(out().find("flash code"), std::string::npos);
    EXPECT_EQ(out().find("erase-pulses"), std::string::npos);
    EXPECT_NE(out().find(torv::message<torv::Msg::statistics_update_count>(7)), std::string::npos);
}

}  // namespace

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;

class CompletionTest : public torv::test::UpdateStepTest {};

TEST_F(CompletionTest, ShortStatisticsReadAsZeroBeyondWhatThePhoneSent) {
    // An MI_STATISTICS answer with 32 data bytes: the two programmings only.
    answer[torv::kAnswerMi] = torv::MI_STATISTICS;
    answer[torv::kAnswerCount] = 32;
    std::memcpy(answer.data() + torv::kAnswerData, "01.02.0011:12:1322.12.2613:14:15", 32);
    answer[torv::kAnswerData + 32] = 0x99;  // left over from an earlier answer: not statistics
    torv::report_statistics(answer);
    EXPECT_TRUE(printed(
        message<Msg::statistics_this_programming>("22.12.26", "13:14:15") +
        message<Msg::statistics_flash_code>(0) + message<Msg::statistics_update_count>(0) +
        message<Msg::statistics_erase_pulses>(0) + message<Msg::statistics_interruptions>(0)))
        << out();
    EXPECT_EQ(torv::current_state(), torv::kStateReportStatistics);
}

TEST_F(CompletionTest, WithoutSwitchOnTheUpdateEndsWithThePortStillOpen) {
    start_update_software();
    EXPECT_EQ(exit_code_of([] { torv::finish_update(kPort, false, 1); }), std::nullopt);
    EXPECT_EQ(torv::uart_is_open(kPort), 1);
}

TEST_F(CompletionTest, APhoneThatDoesNotComeUpAfterTheUpdateEndsWith350) {
    start_update_software();  // and it stays there: no new software starts
    expect_end(exit_code_of([] { torv::finish_update(kPort, true, 1); }),
               torv::kExitNewSoftwareNotRunning);
    EXPECT_TRUE(printed(std::string("\n") + message_text(Msg::phone_switching_on) +
                        message_text(Msg::new_software_not_working)))
        << out();
}

}  // namespace
