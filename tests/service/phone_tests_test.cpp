// The phone checks over the service link against the simulated phone on COM1, in virtual time:
// contact and power-on, battery, ignition line, the software rules with the operator's keys, the
// switch-off, and the switch-on test after the update. The trace file shows what each decided.

#include "service/phone_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files/temp_dir.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "service/kdl.h"
#include "sim/make_sim_phone.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;

// A running V4 phone with software 10h of 14.03.00 for project S25.
constexpr const char* kRunning = "family=1,running=yes";

class PhoneChecksTest : public torv::test::FilesTest {
protected:
    PhoneChecksTest() {
        torv::set_language(1);
        header.boot_family = 1;
        header.svn = 0x20;
        set_text(header.mobile, "S25");
        set_text(header.sw_date, "12.03.01");
    }

    template <std::size_t N>
    static void set_text(char (&field)[N], const std::string& text) {
        std::fill(field, field + N, '\0');
        std::copy(text.begin(), text.begin() + std::min(text.size(), N - 1), field);
    }

    // A fresh phone, console, trace and service link for the next case.
    sim::SimPhone& phone(const std::string& options, const std::string& keys = "") {
        torv::reset_system_state();
        torv::set_language(1);
        host.clear_console();
        host.press_text(keys);
        sim::SimPhone& p = attach_phone(options);
        start_trace();
        return p;
    }

    [[nodiscard]] bool has(const std::vector<std::string>& lines, const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    [[nodiscard]] static std::size_t count(const std::vector<std::string>& lines,
                                           const std::string& line) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // True when the texts were printed in this order.
    [[nodiscard]] bool printed(const std::vector<std::string>& texts) const {
        return !torv::test::missing_in_order(out(), texts);
    }
    // True when the trace holds these records in this order, among others.
    [[nodiscard]] static bool traced_in_order(const std::vector<std::string>& trace,
                                              const std::vector<std::string>& records) {
        auto at = trace.begin();
        for (const std::string& line : records) {
            at = std::find(at, trace.end(), line);
            if (at == trace.end()) {
                return false;
            }
        }
        return true;
    }

    torv::XbiHeader header;
};

TEST_F(PhoneChecksTest, AContactedPhoneLeavesTheLinkOpenAndASilentOneAsksTheOperator) {
    struct Case {
        const char* what;
        std::string options;
        int family;
        std::string keys;
        int result;
        std::size_t attempts;   // power-on attempts (trace 529)
        const char* handshake;  // what the phone received of it, if anything
    };
    const Case cases[] = {
        {"running", kRunning, 1, "", torv::kContactMade, 0, nullptr},
        {"off: the ignition switch-on", "family=1", 1, "", torv::kContactMade, 1, "ignition block"},
        {"off, E-Plix: the wake", "family=3", 3, "", torv::kContactMade, 1, "wake block"},
        {"off, E-Plix-Plus: the wake", "family=5", 5, "", torv::kContactMade, 1, "wake block"},
        {"off, family 4: the ignition switch-on", "family=4", 4, "", torv::kContactMade, 1,
         "ignition block"},
        {"silent, j", "family=1,power_on=none", 1, "j", torv::kContactSkipped, 5, nullptr},
        {"silent, Y", "family=1,power_on=none", 1, "Y", torv::kContactSkipped, 5, nullptr},
        {"silent, n", "family=1,power_on=none", 1, "n", torv::kContactDeclined, 5, nullptr},
        {"silent, no input at all", "family=1,power_on=none", 1, "", torv::kContactDeclined, 5,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimPhone& p = phone(c.options, c.keys);
        EXPECT_EQ(torv::phone_contact(1, c.family), c.result) << out() << p.record().text();
        const std::vector<std::string> trace = trace_lines();
        EXPECT_EQ(count(trace, "529"), c.attempts);
        if (c.handshake != nullptr) {
            EXPECT_FALSE(p.record().find(sim::EventKind::Received, c.handshake).empty());
        }
        if (c.result == torv::kContactMade) {
            EXPECT_TRUE(has(trace, "528"));
            EXPECT_TRUE(torv::kdl_is_open(0)) << "left open for the conditions";
            EXPECT_EQ(out(), "") << "no dot before the second pass";
            continue;
        }
        EXPECT_FALSE(torv::kdl_is_open(0));
        const char key = c.keys.empty() ? '\0' : c.keys[0];
        const char upper = key >= 'a' && key <= 'z' ? static_cast<char>(key - 32) : key;
        EXPECT_TRUE(has(trace, "278 5 " + std::to_string(int{upper})));
        // A dot for each pass from the second on, the question, the key echoed.
        EXPECT_EQ(out(), std::string("....") + message_text(Msg::no_contact_try_anyway) +
                             message_text(Msg::are_you_sure) +
                             (key == '\0' ? "" : std::string(1, key)) + "\n");
    }
}

TEST_F(PhoneChecksTest, BatteryAndIgnitionLine) {
    struct Case {
        const char* what;
        std::string options;
        int family;
        int result;
        std::optional<Msg> message;  // printed
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"3099 mV, family 3",
         "family=3,running=yes,battery_mv=3099",
         3,
         1,
         Msg::battery_low,
         {"282 3099 3100"}},
        {"3100 mV, family 3", "family=3,running=yes,battery_mv=3100", 3, 0, {}, {"282 3100 3100"}},
        {"3499 mV, family 1",
         "family=1,running=yes,battery_mv=3499",
         1,
         1,
         Msg::battery_low,
         {"282 3499 3500"}},
        {"3500 mV, family 1", "family=1,running=yes,battery_mv=3500", 1, 0, {}, {"282 3500 3500"}},
        {"no answer to the voltage",
         "family=1,running=yes,no_answer=battery",
         1,
         1,
         Msg::battery_low,
         {"282 0 3500"}},
        {"ignition line high",
         "family=1,running=yes,ignition_line=high",
         1,
         1,
         Msg::ignition_line_high,
         {"531 1", "532 0", "531 1", "279"}},
        {"ignition line open",
         "family=1,running=yes,ignition_line=low",
         1,
         1,
         Msg::ignition_line_low,
         {"531 0", "532 1", "531 0", "532 0", "280"}},
        {"ignition line good", kRunning, 1, 0, {}, {"531 0", "532 1", "531 1", "532 0", "281"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        header.boot_family = static_cast<uint16_t>(c.family);
        sim::SimPhone& p = phone(c.options);
        EXPECT_EQ(torv::phone_check_conditions(header, 1, 1), c.result) << out();
        EXPECT_FALSE(torv::kdl_is_open(0));
        if (c.message) {
            EXPECT_EQ(out(), message_text(*c.message));
        }
        const std::vector<std::string> trace = trace_lines();
        EXPECT_TRUE(traced_in_order(trace, c.trace)) << ::testing::PrintToString(trace);
        EXPECT_EQ(p.stage() == sim::Stage::Off, c.result == 0) << "switched off when it passes";
    }
}

TEST_F(PhoneChecksTest, WithoutTheIgnitionTestTheLineIsLeftAlone) {
    header.no_ignition_test = 1;
    sim::SimPhone& p = phone("family=1,running=yes,ignition_line=high");
    EXPECT_EQ(torv::phone_check_conditions(header, 1, 1), 0) << out();
    EXPECT_TRUE(p.record().find(sim::EventKind::Received, "ignition").empty());
    for (const std::string& line : trace_lines()) {
        EXPECT_NE(line.substr(0, 3), "531");
        EXPECT_NE(line.substr(0, 3), "532");
    }
}

TEST_F(PhoneChecksTest, StrictRulesForAppendedSoftware) {
    struct Case {
        const char* what;
        std::string phone;
        std::string file_name;
        uint16_t file_version;
        std::string file_date;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"the phone's own project, newer software", "", "S25", 0x20, "12.03.01", 0, ""},
        {"another project", ",project=S35", "S25", 0x20, "12.03.01", 1,
         message<Msg::other_phone_type_refused>("S25", "S35")},
        {"a pair of the table in its order", ",project=HERON", "HERON_X", 0x20, "12.03.01", 0, ""},
        {"the one-way pair the other way round", ",project=HERON_X", "HERON", 0x20, "12.03.01", 1,
         message<Msg::other_phone_type_refused>("HERON", "HERON_X")},
        {"a newer version in the phone, the same date", ",sw_version=0x13,sw_date=01.01.99", "S25",
         0x12, "01.01.99", 1, message<Msg::older_version_refused>(0x12, 0x13)},
        {"2000 is later than 1999", ",sw_version=0x12,sw_date=01.01.00", "S25", 0x12, "01.01.99", 1,
         message<Msg::older_date_refused>("01.01.99", "01.01.00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_text(header.mobile, c.file_name);
        header.svn = c.file_version;
        set_text(header.sw_date, c.file_date);
        (void)phone(std::string(kRunning) + c.phone, "yyyy");  // keys are never asked for
        EXPECT_EQ(torv::phone_check_conditions(header, 1, 0), c.result) << out();
        EXPECT_EQ(out(), c.result == 0 ? message_text(Msg::phone_switching_off) : c.text);
    }
}

TEST_F(PhoneChecksTest, InteractiveRulesAskTheOperator) {
    struct Case {
        const char* what;
        std::string phone;
        std::string file_name;
        uint16_t file_version;
        std::string file_date;
        std::string keys;
        int result;
        std::vector<std::string> texts;
        std::vector<std::string> trace;
    };
    const std::string sure = message_text(Msg::are_you_sure);
    const Case cases[] = {
        {"another project, yes",
         ",project=S35",
         "S25",
         0x20,
         "12.03.01",
         "y",
         2,
         {message<Msg::other_phone_type_question>("S25", "S35") + "y\n",
          message_text(Msg::phone_switching_off)},
         {"284 89", "287"}},
        {"another project, no",
         ",project=S35",
         "S25",
         0x20,
         "12.03.01",
         "n",
         1,
         {message<Msg::other_phone_type_question>("S25", "S35") + "n\n"},
         {"284 78"}},
        {"older version and date, yes",
         ",sw_version=0x21,sw_date=02.02.02",
         "S25",
         0x20,
         "01.02.02",
         "j",
         2,
         {message<Msg::older_version_question>(0x20, "01.02.02", 0x21, "02.02.02"), sure + "j\n"},
         {"288", "287"}},
        {"older version and date, no",
         ",sw_version=0x21,sw_date=02.02.02",
         "S25",
         0x20,
         "01.02.02",
         "x",
         1,
         {message<Msg::older_version_question>(0x20, "01.02.02", 0x21, "02.02.02"), sure + "x\n"},
         {"288"}},
        {"newer version in the phone, later file",
         ",sw_version=0x21",
         "S25",
         0x20,
         "12.03.01",
         "y",
         2,
         {message<Msg::versions_inconsistent>("14.03.00", 0x21, "12.03.01", 0x20) + "32\n",
          sure + "y\n"},
         {"289", "287"}},
        {"newer version in the phone, no",
         ",sw_version=0x21",
         "S25",
         0x20,
         "12.03.01",
         "n",
         1,
         {message<Msg::versions_inconsistent>("14.03.00", 0x21, "12.03.01", 0x20) + "32\n",
          sure + "n\n"},
         {"289"}},
        {"an older file, yes",
         ",sw_date=01.06.01",
         "S25",
         0x20,
         "12.03.01",
         "Y",
         2,
         {message<Msg::older_date_question>("12.03.01", "01.06.01"), sure + "Y\n"},
         {"290", "287"}},
        {"an older file, no input",
         ",sw_date=01.06.01",
         "S25",
         0x20,
         "12.03.01",
         "",
         1,
         {message<Msg::older_date_question>("12.03.01", "01.06.01"), sure + "\n"},
         {"290"}},
        {"another project accepted, then an older file declined",
         ",project=S35,sw_date=01.06.01",
         "S25",
         0x20,
         "12.03.01",
         "yn",
         1,
         {message<Msg::other_phone_type_question>("S25", "S35") + "y\n",
          message<Msg::older_date_question>("12.03.01", "01.06.01"), sure + "n\n"},
         {"287", "290"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_text(header.mobile, c.file_name);
        header.svn = c.file_version;
        set_text(header.sw_date, c.file_date);
        sim::SimPhone& p = phone(std::string(kRunning) + c.phone, c.keys);
        EXPECT_EQ(torv::phone_check_conditions(header, 1, 1), c.result) << out();
        EXPECT_TRUE(printed(c.texts)) << out();
        const std::vector<std::string> trace = trace_lines();
        EXPECT_TRUE(traced_in_order(trace, c.trace)) << ::testing::PrintToString(trace);
        EXPECT_EQ(p.stage() == sim::Stage::Off, c.result != 1);
    }
}

TEST_F(PhoneChecksTest, TheSwitchOffIsRepeatedWhileThePhoneAnswersIfItAsksForThat) {
    struct Case {
        std::string phone;
        std::size_t commands;
    };
    for (const Case& c : {Case{",off_commands=1", 1}, Case{",off_commands=3,off_repeat=yes", 3}}) {
        SCOPED_TRACE(c.phone);
        sim::SimPhone& p = phone(std::string(kRunning) + c.phone);
        EXPECT_EQ(torv::phone_check_conditions(header, 1, 1), 0) << out();
        EXPECT_EQ(p.stage(), sim::Stage::Off);
        const std::vector<std::string> trace = trace_lines();
        EXPECT_TRUE(has(trace, c.commands > 1 ? "291 1" : "291 0"));
        EXPECT_EQ(count(trace, "292"), c.commands);
        EXPECT_EQ(p.record().find(sim::EventKind::Received, "switch off").size(), c.commands);
    }
}

TEST_F(PhoneChecksTest, APhoneThatKeepsAnsweringIsPolledUntilCtrlC) {
    // It needs two commands but does not ask for the repeat.
    (void)phone(std::string(kRunning) + ",off_commands=2");
    host.raise_break(host.now_ns() + 20'000'000'000ull);
    EXPECT_EQ(exit_code_of([&] { (void)torv::phone_check_conditions(header, 1, 1); }), 99);
    EXPECT_FALSE(torv::kdl_is_open(0));
}

TEST_F(PhoneChecksTest, TheSwitchOnTestFindsTheNewSoftwareOrSaysWhyNot) {
    struct Case {
        const char* what;
        std::string phone;
        int family;
        int xbi_file_mode;
        int result;
        std::string text;
        const char* trace;
    };
    const std::string not_working = message_text(Msg::new_software_not_working);
    const Case cases[] = {
        {"switched on, its date", "family=1,sw_date=07.02.01", 1, 1, 1,
         message<Msg::update_succeeded>("07.02.01"), "306 \"07.02.01\""},
        {"family 3 by the wake", "family=3,sw_date=07.02.01", 3, 1, 1,
         message<Msg::update_succeeded>("07.02.01"), "306 \"07.02.01\""},
        {"family 5 by the ignition switch-on", "family=5,power_on=ignition", 5, 1, 1,
         message<Msg::update_succeeded>("14.03.00"), "306 \"14.03.00\""},
        {"family 5 that only takes the wake", "family=5,power_on=wake", 5, 1, 0, not_working,
         "305"},
        {"silent", "family=1,power_on=none", 1, 1, 0, not_working, "305"},
        {"no date", "family=1,no_answer=date,no_answer=memory", 1, 1, 0, not_working, "305"},
        {"an EXIT text, XBI file", "family=1,running=yes,text=exit 3 in task 7", 1, 1, 0,
         message_text(Msg::new_software_check_failed) + std::string("EXIT 3 IN TASK 7\n"),
         "304 \"EXIT 3 IN TASK 7\""},
        {"an EXIT text, appended software", "family=1,running=yes,text=EXIT 3", 1, 0, 0,
         not_working, "305"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)phone(c.phone);
        EXPECT_EQ(torv::phone_switch_on_test(1, c.family, c.xbi_file_mode), c.result) << out();
        EXPECT_EQ(out(), c.text);
        const std::vector<std::string> trace = trace_lines();
        EXPECT_EQ(count(trace, "529"), 5u) << "five power-on attempts in any case";
        EXPECT_TRUE(has(trace, c.trace));
        EXPECT_FALSE(torv::kdl_is_open(0));
    }
}

}  // namespace
