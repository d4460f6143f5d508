// Whole runs that end with the flash read back over the service bus, or that say why they do
// not: torv in-process against the simulated phone in virtual time. The phone's faults are
// placed, not drawn from noise: a NAK puts the line in doubt, a flash cell that takes a wrong
// value while the phone acknowledges its record is the error a block check can miss.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/run.h"
#include "files/xbi_image.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/run_fixture.h"
#include "trace/trace_ids.h"

namespace {

using torv::message_text;
using torv::Msg;
using torv::test::Bytes;
using torv::test::ImageBuilder;
using S = torv::Scrambling;

// The image: 512 bytes of software from 010000h on, and the software's date, name and version
// where the phone keeps them.
constexpr uint32_t kImageBytes = 512 + 16 + 16 + 1;

Bytes text(const std::string& s, std::size_t size) {
    Bytes out(s.begin(), s.end());
    out.resize(size, 0);
    return out;
}

struct Scenario {
    std::string name;
    std::string ini{};    // TORV.INI lines after the language
    std::string phone{};  // options of the simulated phone, a V4 phone
    int exit_code = 0;
    std::vector<std::string> texts{};  // printed, in this order
    std::vector<std::string> absent{};
};

class VerifyRunTest : public torv::test::RunTest {
protected:
    VerifyRunTest() {
        torv::set_language(1);  // for the texts the scenarios expect
        ImageBuilder b(*torv::xbi_key());
        b.record(torv::kTagXbiVersion, {0, 99})
            .record(torv::kTagRequiredToolVersion, {1, 90})
            .date_time(torv::kTagSwDateTime, "07.02.01", "16:40:00", S::Full)
            .text(torv::kTagMobile, "S25", S::Full)
            .record(torv::kTagSvn, torv::test::be16(0x20))
            .record(torv::kTagBootFamily, {1})
            .record(torv::kTagAsicType, {1})
            .end();
        for (uint32_t i = 0; i < 8; ++i) {
            Bytes data(64);
            for (std::size_t j = 0; j < data.size(); ++j) {
                data[j] = static_cast<uint8_t>(i * 37 + j);
            }
            b.data(0x010000 + 64 * i, data);
        }
        b.data(0x07FF00, text("07.02.0116:40:00", 16))
            .data(0x07FF70, text("S25", 16))
            .data(0x07FF80, {0x20});
        const Bytes image = b.bytes();
        put_file("new.xbi", std::string(image.begin(), image.end()));
    }

    void run_scenario(const Scenario& s) {
        SCOPED_TRACE(s.name);
        torv::reset_system_state();
        torv::set_language(1);
        host.clear_console();
        put_ini("LANGUAGE = ENGLISH\n" + s.ini);
        sim::SimPhone& phone = attach_phone("family=1," + s.phone);
        EXPECT_EQ(run_torv({"/nocheck", "new.xbi"}), s.exit_code) << out() << phone.record().text();
        const auto missing = torv::test::missing_in_order(out(), s.texts);
        EXPECT_FALSE(missing) << "missing or out of order: " << missing.value_or("") << "\n"
                              << out();
        for (const std::string& t : s.absent) {
            EXPECT_EQ(out().find(t), std::string::npos) << t << "\n" << out();
        }
    }

    [[nodiscard]] bool traced(const torv::TraceRecord& record) const {
        for (const auto& r : run_trace().entries) {
            if (r.id == record.id) {
                return true;
            }
        }
        return false;
    }
};

const std::string kReadingBack = "\nreading the flash back\n";
const std::string kVerified = "flash verified: " + std::to_string(kImageBytes) + " bytes\n";
const std::string kNoSwitchOn =
    "flash not verified: the mobile is not switched on after the update (SWITCH_ON = NO)\n";
const std::string kWarning =
    "warning: the line repeated 1 blocks; an error can pass the block check on such a line, "
    "VERIFY = YES or a better cable settles it\n";
// A NAK for the third data record puts the line in doubt; bit 20h of the byte at 010045h
// (the second record's) is stored wrong, and the phone acknowledges the record all the same.
constexpr const char* kFalseSuccess = "nak=data@3,flash_fault=0x010045:0x20";

TEST_F(VerifyRunTest, TheSettingsAndTheLineDecideTheReadBack) {
    const std::string success = torv::message<Msg::update_succeeded>("07.02.01");
    const std::string differs =
        "\nthe flash differs from the software: 1 bytes, the first at 010045h !\n";
    const std::vector<Scenario> scenarios = {
        {.name = "a false success on a line in doubt, with the default settings",
         .phone = kFalseSuccess,
         .exit_code = 360,
         .texts = {message_text(Msg::statistics_title), message_text(Msg::phone_switching_on),
                   kReadingBack, differs},
         .absent = {success, kWarning}},
        {.name = "the same without the switch-on test: the warning",
         .ini = "SWITCH_ON = NO\n",
         .phone = kFalseSuccess,
         .texts = {message_text(Msg::statistics_title), kNoSwitchOn, kWarning},
         .absent = {kReadingBack, message_text(Msg::phone_switching_on)}},
        {.name = "the same with VERIFY = NO: the warning after the statistics",
         .ini = "VERIFY = NO\n",
         .phone = kFalseSuccess,
         .texts = {message_text(Msg::statistics_title), kWarning,
                   message_text(Msg::phone_switching_on), success},
         .absent = {kReadingBack, "flash not verified"}},
        {.name = "a clean line: no read-back",
         .texts = {message_text(Msg::statistics_title), message_text(Msg::phone_switching_on),
                   success},
         .absent = {kReadingBack, kVerified, "warning:", "flash not verified"}},
        {.name = "a clean line, VERIFY = YES: the phone switched on for it",
         .ini = "SWITCH_ON = NO\nVERIFY = YES\n",
         .texts = {message_text(Msg::statistics_title), message_text(Msg::phone_switching_on),
                   kReadingBack, kVerified, success}},
        {.name = "VERIFY = YES sees a bad cell on a clean line",
         .ini = "VERIFY = YES\n",
         .phone = "flash_fault=0x07FF80:0x01,flash_fault=0x010000:0xFF",
         .exit_code = 360,
         .texts = {"\nthe flash differs from the software: 2 bytes, the first at 010000h !\n"}},
        {.name = "the phone stops answering during the read-back",
         .ini = "VERIFY = YES\n",
         .phone = "memory_reads=5",
         .exit_code = 361,
         .texts = {kReadingBack, "\nthe mobile does not answer reading its flash at 01"},
         .absent = {kVerified, success}},
    };
    for (const Scenario& s : scenarios) {
        run_scenario(s);
    }
}

TEST_F(VerifyRunTest, TheTraceHoldsTheLineAndTheReadBack) {
    host.set_env("TMP", dir.string());
    run_scenario({.name = "a false success",
                  .ini = "TRACEMODUS = TO_FILE\n",
                  .phone = kFalseSuccess,
                  .exit_code = 360});
    const torv::TraceDecoding trace = run_trace();
    bool line = false;
    bool difference = false;
    for (const auto& r : trace.entries) {
        if (r.id == torv::trc::kLineQuality.id) {
            line = true;
            ASSERT_EQ(r.values.size(), 4u);
            EXPECT_EQ(r.values[0].number, 1u) << "one block repeated";
            EXPECT_EQ(r.values[1].number, 1u) << "after one NAK";
            EXPECT_EQ(r.values[2].number + r.values[3].number, 0u);
        }
        difference = difference || r.id == torv::trc::kVerifyDifference.id;
    }
    EXPECT_TRUE(line);
    EXPECT_TRUE(difference);
    EXPECT_TRUE(traced(torv::trc::kVerifyResult));
}

}  // namespace
