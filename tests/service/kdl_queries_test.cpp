// The phone queries of the service link against the simulated phone on a simulated cable, in
// virtual time: answered, unanswered, with their fallbacks, and over a noisy line.

#include "service/kdl_queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/pc.h"
#include "runtime/timing.h"
#include "service/kdl_port.h"
#include "support/service_link_phone.h"

namespace {

constexpr const char* kPhone =
    "running=yes,family=1,battery_mv=3650,sw_version=0x21,project=S35i,sw_date=01.02.03";

class KdlQueriesTest : public torv::test::ServiceLinkPhoneTest {
protected:
    static std::string name_of(const uint8_t* name) {
        return std::string(reinterpret_cast<const char*>(name),
                           strnlen(reinterpret_cast<const char*>(name), 16));
    }
};

TEST_F(KdlQueriesTest, EveryQueryIsAnsweredAsTheScenarioSays) {
    phone(kPhone);
    EXPECT_EQ(torv::kdl_alive(0, 1), 0xAA);
    EXPECT_EQ(torv::phone_battery_mv(0), 3650);
    EXPECT_EQ(torv::phone_sw_version(0), 0x21);
    EXPECT_EQ(torv::phone_ignition_on(0), 0);
    ASSERT_EQ(torv::kdl_dtr_on(0), 0);
    EXPECT_EQ(torv::phone_ignition_on(0), 1);
    ASSERT_EQ(torv::kdl_dtr_off(0), 0);
    EXPECT_EQ(torv::phone_off_repeat(0), 0);
    uint8_t name[16] = {};
    ASSERT_EQ(torv::phone_project_name(0, name, 1), name) << record();
    EXPECT_EQ(name_of(name), "S35i");
    char date[9] = {};
    ASSERT_EQ(torv::phone_sw_date(0, date, 1), date);
    EXPECT_STREQ(date, "01.02.03");
    char text[torv::kExitTextSize] = {};
    EXPECT_EQ(torv::phone_exit_text(0, text), 0);
}

TEST_F(KdlQueriesTest, UnansweredQueriesReadAsZeroOrNull) {
    sim::SimPhone& p = phone(std::string(kPhone) +
                             ",no_answer=battery,no_answer=version,no_answer=ignition,"
                             "no_answer=name,no_answer=date,no_answer=memory,no_answer=off_repeat");
    const double start = now_ms();
    EXPECT_EQ(torv::phone_battery_mv(0), 0);
    EXPECT_EQ(torv::phone_sw_version(0), 0);
    EXPECT_EQ(torv::phone_ignition_on(0), 0);
    EXPECT_EQ(torv::phone_off_repeat(0), 0);
    uint8_t name[16] = {};
    EXPECT_EQ(torv::phone_project_name(0, name, 1), nullptr);
    char date[9] = {};
    EXPECT_EQ(torv::phone_sw_date(0, date, 1), nullptr);
    // 4 single receives, the repeat condition's two, 3 + 4 for the name and for the date.
    EXPECT_LE(now_ms() - start, (4 + 2 + 7 + 7) * 275);
    EXPECT_EQ(p.record().find(sim::EventKind::Received, "project name").size(), 3u);
    EXPECT_EQ(p.record().find(sim::EventKind::Received, "memory read").size(), 1u + 4 + 4);
}

TEST_F(KdlQueriesTest, NameAndDateFallBackToMemoryAfterThreeCommands) {
    struct Case {
        int family;
        std::string bank;
    };
    for (const Case& c : {Case{1, "07"}, Case{3, "87"}}) {
        SCOPED_TRACE(c.family);
        sim::SimPhone& p = phone(std::string(kPhone) + ",family=" + std::to_string(c.family) +
                                 ",no_answer=name,no_answer=date");
        uint8_t name[16] = {};
        ASSERT_EQ(torv::phone_project_name(0, name, c.family), name) << record();
        EXPECT_EQ(name_of(name), "S35i");
        char date[9] = {};
        ASSERT_EQ(torv::phone_sw_date(0, date, c.family), date);
        EXPECT_STREQ(date, "01.02.03");
        EXPECT_EQ(p.record().find(sim::EventKind::Received, "project name").size(), 3u);
        const auto reads = p.record().find(sim::EventKind::Received, "memory read");
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0].bytes[3], std::stoi(c.bank, nullptr, 16)) << "the bank byte";
        EXPECT_EQ(reads[0].bytes[2], 0xFF);
        EXPECT_EQ(reads[0].bytes[1], 0x70);
        EXPECT_EQ(reads[1].bytes[1], 0x00);
    }
}

TEST_F(KdlQueriesTest, SwitchOffRepeatByCommandOrFromMemory) {
    struct Case {
        const char* options;
        int repeat;
        uint16_t record_id;  // 534 answered by command 05h, 533 read from memory
    };
    const Case cases[] = {
        {",off_repeat=yes", 1, 534},
        {",off_repeat=no", 0, 534},
        {",off_repeat=yes,no_answer=off_repeat", 1, 533},
        {",off_repeat=no,no_answer=off_repeat", 0, 533},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        phone(std::string(kPhone) + c.options);
        start_trace();
        EXPECT_EQ(torv::phone_off_repeat(0), c.repeat);
        EXPECT_EQ(trace_lines(), std::vector<std::string>{std::to_string(c.record_id)});
    }
}

TEST_F(KdlQueriesTest, SwitchOffSilencesThePhone) {
    sim::SimPhone& p = phone(std::string(kPhone) + ",off_ms=100");
    torv::phone_switch_off(0);
    EXPECT_EQ(torv::kdl_alive(0, 1), 0xAA) << "going down";
    torv::kdl_timing().delay_ms(100);
    EXPECT_EQ(torv::kdl_alive(0, 1), 0);
    EXPECT_EQ(p.stage(), sim::Stage::Off);
}

TEST_F(KdlQueriesTest, APhoneThatIsOffStaysSilent) {
    sim::SimPhone& p = phone("family=1");
    EXPECT_EQ(torv::kdl_alive(0, 0), 0);
    EXPECT_EQ(torv::phone_battery_mv(0), 0);
    EXPECT_EQ(p.stage(), sim::Stage::Off);
    EXPECT_TRUE(p.record().find(sim::EventKind::Sent, "alive").empty());
}

TEST_F(KdlQueriesTest, TheAtWakeBringsAPhoneInAtModeOntoTheBus) {
    for (const char* wake : {"hqwe", "hkdl"}) {
        SCOPED_TRACE(wake);
        sim::SimPhone& p = phone(std::string(kPhone) + ",at_mode=yes,at_wake=" + wake);
        EXPECT_EQ(torv::kdl_alive(0, 0), 0xAA) << record();
        EXPECT_EQ(torv::kdl_baud_index(0), 7) << "back at 57600";
        EXPECT_EQ(p.record().find(sim::EventKind::Received, "service bus on").size(), 1u);
        EXPECT_EQ(p.line().baud, 57600u);
    }
}

TEST_F(KdlQueriesTest, ExitTextIsFoundInAnyCaseAndHandedOnInUpperCase) {
    struct Case {
        const char* lines;
        int found;
        const char* text;
    };
    const Case cases[] = {
        {",text=self test ok", 0, ""},
        {",text=self test ok,text=program exit 12", 1, "PROGRAM EXIT 12"},
        {",text=Exit,text=fine", 1, "EXIT"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        phone(std::string(kPhone) + c.lines + ",text_ms=500");
        torv::kdl_timing().delay_ms(600);  // the lines come again meanwhile
        char text[torv::kExitTextSize] = {};
        EXPECT_EQ(torv::phone_exit_text(0, text), c.found) << record();
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(KdlQueriesTest, ANoisyLineGivesAnswersOrFailuresButNeverHangs) {
    for (const char* fault : {"noise=0.05", "loss=0.05", "noise=0.5,loss=0.2"}) {
        SCOPED_TRACE(fault);
        phone(std::string(kPhone) + "," + fault + ",text=hello,text_ms=50");
        for (int i = 0; i < 10; ++i) {
            const double start = now_ms();
            (void)torv::phone_battery_mv(0);  // right, wrong or 0: a noisy line decides
            EXPECT_LE(now_ms() - start, 1300);
            uint8_t name[16] = {};
            const double name_start = now_ms();
            (void)torv::phone_project_name(0, name, 1);
            EXPECT_LE(now_ms() - name_start, 7 * 1300);
        }
    }
}

}  // namespace
