// Whole runs with the phone checks: torv in-process against the simulated phone in virtual time,
// from the contact before the update to the switch-on test after it, each scenario with its exit
// code and the texts that matter.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files/xbi_image.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "service/kdl.h"
#include "support/run_fixture.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;
using torv::test::Bytes;
using torv::test::ImageBuilder;
using S = torv::Scrambling;

Bytes text(const std::string& s, std::size_t size) {
    Bytes out(s.begin(), s.end());
    out.resize(size, 0);
    return out;
}

// The image's software, as the phone keeps its information in the flash: date and time, the
// project name, the version.
struct Image {
    uint8_t family = 1;
    std::string project = "S25";
    uint16_t version = 0x20;
    std::string date = "07.02.01";
    bool no_ignition_test = false;
    bool appended = false;
    bool damaged = false;  // a data record with a wrong check byte at the end
};

struct Scenario {
    std::string name;
    std::string phone;  // options of the simulated phone
    Image image{};
    bool switch_on = false;  // SWITCH_ON = YES
    std::string keys{};      // the operator's keys, in order
    std::vector<std::string> args{};
    int exit_code = 0;
    std::vector<std::string> texts{};  // printed, in this order
    std::vector<std::string> absent{};
    std::function<void(const sim::SimPhone&)> check{};
};

class PhoneCheckRunTest : public torv::test::RunTest {
protected:
    PhoneCheckRunTest() { torv::set_language(1); }

    void put_image(const Image& im) {
        ImageBuilder b(*torv::xbi_key());
        b.record(torv::kTagXbiVersion, {0, 99})
            .record(torv::kTagRequiredToolVersion, {1, 90})
            .date_time(torv::kTagSwDateTime, im.date, "16:40:00", S::Full)
            .text(torv::kTagMobile, im.project, S::Full)
            .record(torv::kTagSvn, torv::test::be16(im.version))
            .record(torv::kTagBootFamily, {im.family})
            .record(torv::kTagAsicType, {1});
        if (im.no_ignition_test) {
            b.record(torv::kTagNoIgnitionTest, {1});
        }
        b.end()
            .data(0x010000, Bytes(64, 0x5A))
            .data(0x07FF00, text(im.date + "16:40:00", 16))
            .data(0x07FF70, text(im.project, 16))
            .data(0x07FF80, {static_cast<uint8_t>(im.version)});
        if (im.damaged) {
            b.raw({0x02, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00});
        }
        if (im.appended) {
            const Bytes updater = b.appended_to(Bytes(300, 0x90));
            put_file("bin/torv", std::string(updater.begin(), updater.end()));
        } else {
            const Bytes image = b.bytes();
            put_file("new.xbi", std::string(image.begin(), image.end()));
        }
    }

    void run_scenario(const Scenario& s) {
        SCOPED_TRACE(s.name);
        torv::reset_system_state();
        torv::set_language(1);
        host.clear_console();
        put_ini(std::string("LANGUAGE = ENGLISH\nSWITCH_ON = ") + (s.switch_on ? "YES" : "NO") +
                "\n");
        put_file("bin/torv", std::string(256, '\x90'));
        put_image(s.image);
        host.press_text(s.keys);
        sim::SimPhone& phone = attach_phone(s.phone);
        std::vector<std::string> args = s.args;
        if (!s.image.appended) {
            args.push_back("new.xbi");
        }
        watchdog.arm(600'000);  // a boot that never connects ends with 302
        EXPECT_EQ(run_torv(args), s.exit_code) << out() << phone.record().text();
        watchdog.disarm();

        const auto missing = torv::test::missing_in_order(out(), s.texts);
        EXPECT_FALSE(missing) << "missing or out of order: " << missing.value_or("") << "\n"
                              << out();
        for (const std::string& t : s.absent) {
            EXPECT_EQ(out().find(t), std::string::npos) << t;
        }
        if (s.check) {
            s.check(phone);
        }
        EXPECT_FALSE(host.raw_keyboard()) << "the terminal is restored";
    }

    static bool got(const sim::SimPhone& phone, const std::string& what) {
        return !phone.record().find(sim::EventKind::Received, what).empty();
    }
};

// The run from the settings file to the announcement of the software, when the phone answers
// at once: blank lines, and no dot of a contact pass.
std::string no_dots() {
    return "Ini-FILE: .\\TORV.INI\n\n\n" +
           message<Msg::update_announcement>("new.xbi", "07.02.01", "16:40:00");
}

TEST_F(PhoneCheckRunTest, BeforeTheUpdate) {
    const std::string switching_off = message_text(Msg::phone_switching_off);
    const std::string sure = message_text(Msg::are_you_sure);
    const std::vector<Scenario> scenarios = {
        {.name = "a phone that answers at once",
         .phone = "family=1,running=yes",
         .texts = {no_dots(), switching_off, message_text(Msg::statistics_title)},
         .check =
             [](const sim::SimPhone& p) {
                 EXPECT_FALSE(got(p, "ignition knock")) << "no power-on needed";
             }},
        {.name = "a phone that is off comes up after the ignition switch-on",
         .phone = "family=1",
         .texts = {no_dots(), switching_off, message_text(Msg::statistics_title)},
         .check = [](const sim::SimPhone& p) { EXPECT_TRUE(got(p, "ignition block")); }},
        {.name = "a silent phone, and the operator goes on",
         .phone = "family=1,power_on=none",
         .keys = "j",
         .texts = {"....", message_text(Msg::no_contact_try_anyway), sure + "j\n",
                   message_text(Msg::statistics_title)},
         .absent = {switching_off}},
        {.name = "a silent phone, and the operator stops",
         .phone = "family=1,power_on=none",
         .keys = "n",
         .exit_code = 30,
         .texts = {"....", message_text(Msg::no_contact_try_anyway), sure + "n\n",
                   message_text(Msg::user_aborted)},
         .check = [](const sim::SimPhone& p) { EXPECT_FALSE(got(p, "knock")) << "no boot"; }},
        {.name = "NOCHECK: no contact",
         .phone = "family=1",
         .args = {"/nocheck"},
         .texts = {no_dots(), message_text(Msg::statistics_title)},
         .absent = {switching_off},
         .check = [](const sim::SimPhone& p) { EXPECT_FALSE(got(p, "ignition knock")); }},
        {.name = "an E-Plix-Plus phone woken by the E-Plix wake",
         .phone = "family=5",
         .image = {.family = 5},
         .texts = {no_dots(), switching_off, message_text(Msg::statistics_title)},
         .check = [](const sim::SimPhone& p) { EXPECT_TRUE(got(p, "wake block")); }},
        {.name = "a low battery in an E-Plix phone woken by the E-Plix wake",
         .phone = "family=3,battery_mv=3099",
         .image = {.family = 3},
         .exit_code = 34,
         .texts = {message_text(Msg::battery_low), message_text(Msg::update_conditions_error)},
         .check = [](const sim::SimPhone& p) { EXPECT_TRUE(got(p, "wake block")); }},
        {.name = "an ignition line that is always high",
         .phone = "family=1,running=yes,ignition_line=high",
         .exit_code = 34,
         .texts = {message_text(Msg::ignition_line_high),
                   message_text(Msg::update_conditions_error)}},
        {.name = "the ignition line not tested",
         .phone = "family=1,running=yes,ignition_line=high",
         .image = {.no_ignition_test = true},
         .texts = {switching_off, message_text(Msg::statistics_title)}},
        {.name = "another project, declined",
         .phone = "family=1,running=yes,project=S35",
         .keys = "n",
         .exit_code = 34,
         .texts = {message<Msg::other_phone_type_question>("S25", "S35") + "n\n",
                   message_text(Msg::update_conditions_error)},
         .check = [](const sim::SimPhone& p) { EXPECT_FALSE(got(p, "knock")) << "no boot"; }},
        {.name = "another project, accepted",
         .phone = "family=1,running=yes,project=S35",
         .keys = "y",
         .texts = {message<Msg::other_phone_type_question>("S25", "S35") + "y\n", switching_off,
                   message_text(Msg::statistics_title)}},
        {.name = "appended software older than the phone's",
         .phone = "family=1,running=yes,sw_date=01.01.00",
         .image = {.date = "01.01.99", .appended = true},
         .exit_code = 34,
         .texts = {message<Msg::older_date_refused>("01.01.99", "01.01.00"),
                   message_text(Msg::update_conditions_error)}},
        {.name = "a damaged image found while the contact holds the service link",
         .phone = "family=1,running=yes",
         .image = {.damaged = true},
         .exit_code = 210,
         .absent = {switching_off},
         .check =
             [](const sim::SimPhone&) {
                 EXPECT_FALSE(torv::kdl_is_open(0)) << "the end closes the service link too";
             }},
        {.name = "a phone that needs the switch-off repeated",
         .phone = "family=1,running=yes,off_commands=2,off_repeat=yes",
         .texts = {switching_off, message_text(Msg::statistics_title)},
         .check =
             [](const sim::SimPhone& p) {
                 EXPECT_EQ(p.record().find(sim::EventKind::Received, "switch off").size(), 2u);
             }},
    };
    for (const Scenario& s : scenarios) {
        run_scenario(s);
    }
}

TEST_F(PhoneCheckRunTest, AfterTheUpdate) {
    std::string testing(1, '\n');
    testing += message_text(Msg::phone_switching_on);
    const std::string not_working = message_text(Msg::new_software_not_working);
    const std::vector<Scenario> scenarios = {
        {.name = "the new software runs",
         .phone = "family=1,restart=switch_on",
         .switch_on = true,
         .texts = {message_text(Msg::statistics_title), testing,
                   message<Msg::update_succeeded>("07.02.01")},
         .check =
             [](const sim::SimPhone& p) {
                 EXPECT_EQ(p.stage(), sim::Stage::Running);
                 EXPECT_TRUE(got(p, "off after the update"));
             }},
        {.name = "family 3 is switched on by the E-Plix wake",
         .phone = "family=3,restart=switch_on",
         .image = {.family = 3},
         .switch_on = true,
         .texts = {testing, message<Msg::update_succeeded>("07.02.01")},
         .check =
             [](const sim::SimPhone& p) {
                 EXPECT_EQ(p.record().find(sim::EventKind::Received, "wake block").size(), 2u)
                     << "before and after the update";
             }},
        {.name = "family 5 is switched on by the ignition switch-on",
         .phone = "family=5,restart=switch_on",
         .image = {.family = 5},
         .switch_on = true,
         .texts = {testing, message<Msg::update_succeeded>("07.02.01")},
         .check =
             [](const sim::SimPhone& p) {
                 EXPECT_EQ(p.record().find(sim::EventKind::Received, "wake block").size(), 1u);
                 EXPECT_TRUE(got(p, "ignition block"));
             }},
        {.name = "the phone stays silent",
         .phone = "family=1,restart=never",
         .switch_on = true,
         .exit_code = 350,
         .texts = {message_text(Msg::statistics_title), testing, not_working},
         .absent = {"software-update was successfully done"}},
        {.name = "the new software writes EXIT, XBI file",
         .phone = "family=1,updated_text=exit 9 in main",
         .switch_on = true,
         .exit_code = 350,
         .texts = {testing,
                   message_text(Msg::new_software_check_failed) + std::string("EXIT 9 IN MAIN\n")}},
        {.name = "the new software writes EXIT, appended software",
         .phone = "family=1,updated_text=EXIT 9",
         .image = {.appended = true},
         .switch_on = true,
         .exit_code = 350,
         .texts = {testing, not_working},
         .absent = {message_text(Msg::new_software_check_failed)}},
    };
    for (const Scenario& s : scenarios) {
        run_scenario(s);
    }
}

TEST_F(PhoneCheckRunTest,
       TheDefaultRunUpdatesEveryPlixAndV4FamilyAndThePhoneReportsTheNewSoftware) {
    for (const uint8_t family : {0, 1, 2}) {
        const Image image{.family = family, .project = "S45", .version = 0x31, .date = "24.12.01"};
        run_scenario(
            {.name = "family " + std::to_string(family),
             .phone = "family=" + std::to_string(family) + ",project=S45",
             .image = image,
             .switch_on = true,
             .texts = {message_text(Msg::phone_switching_off), message_text(Msg::statistics_title),
                       message<Msg::update_succeeded>("24.12.01")},
             .check = [](const sim::SimPhone& p) {
                 std::string project;
                 for (uint32_t a = 0x07FF70; a < 0x07FF73; ++a) {
                     project += static_cast<char>(p.read_memory(a));
                 }
                 EXPECT_EQ(project, "S45");
                 EXPECT_EQ(p.read_memory(0x07FF80), 0x31);
                 EXPECT_EQ(p.stage(), sim::Stage::Running);
             }});
    }
}

}  // namespace
