// The reporter: what each report kind prints with and without extended error information, the
// exit codes, the phone's error blocks, and the Ctrl-C question.

#include "runtime/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/messages.h"
#include "runtime/timing.h"
#include "support/sim_pc.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;

class ReportTest : public torv::test::SimPcTest {
protected:
    // The expected texts below are partly written out in English, and the fixed module and line
    // would not match otherwise, so the language is set before a test starts.
    ReportTest() { torv::set_language(1); }

    std::optional<int> report(int kind, int code, const char* message,
                              std::vector<torv::FmtArg> args = {}) {
        torv::Where where("pcboot\\torv_c");
        where.line = 77;
        return exit_code_of([&] { torv::report_exit_args(where, kind, code, message, args); });
    }
};

TEST_F(ReportTest, WhatEachKindPrints) {
    const std::string pair_invalid = message<Msg::com_pair_invalid>(2, 4);
    const std::string internal207 = message<Msg::internal_error_summary>("pcboot\\torv_c", 77, 207);
    const std::string internal999 = message<Msg::internal_error_summary>("pcboot\\torv_c", 77, 999);
    const std::string info0 = message<Msg::internal_info_summary>("pcboot\\torv_c", 77, 0);
    const std::string internal5 = message<Msg::internal_error_summary>("pcboot\\torv_c", 77, 5);
    struct Case {
        int kind;
        bool extended;
        int code;
        const char* message;
        std::string expected;
    };
    const Case cases[] = {
        {torv::kOperatorError, false, 207, message_text(Msg::com_pair_invalid), pair_invalid},
        {torv::kOperatorError, true, 207, message_text(Msg::com_pair_invalid),
         pair_invalid + internal207},
        {torv::kInternalError, false, 999, message_text(Msg::unknown_error_terminated),
         internal999},
        {torv::kInternalError, true, 999, message_text(Msg::unknown_error_terminated),
         std::string(message_text(Msg::unknown_error_terminated)) + internal999},
        {torv::kNormalEnd, false, 0, nullptr, ""},
        {torv::kNormalEnd, true, 0, nullptr, info0},
        {torv::kNormalEnd, true, 5, nullptr, internal5},
        {torv::kOperatorError, false, 206, nullptr, ""},
    };
    for (const Case& c : cases) {
        host.clear_console();
        torv::set_ext_error_info(c.extended ? 1 : 0);
        const auto code = report(c.kind, c.code, c.message, {2, 4});
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(out(), c.expected) << "kind " << c.kind << " extended " << c.extended;
    }
}

TEST_F(ReportTest, PhoneCodesAboveThousandShowTheCodeInHexInColour) {
    host.set_ansi(true);
    torv::detect_ansi();
    EXPECT_EQ(report(torv::kInternalError, 1017, nullptr), 1017);
    EXPECT_EQ(out(), "\033[31;1m" +
                         message<Msg::internal_error_summary>("pcboot\\torv_c", 77, 1017) +
                         "\033[36;1m" + "program returned 1000 + 11h\n" + "\033[0m");
}

TEST_F(ReportTest, ExtendedInformationOnlyForTheSettingOne) {
    for (const int setting : {0, 2, -1}) {
        torv::set_ext_error_info(setting);
        EXPECT_FALSE(torv::ext_error_info()) << setting;
    }
    torv::set_ext_error_info(1);
    EXPECT_TRUE(torv::ext_error_info());
}

TEST_F(ReportTest, OpenFilesAreClosed) {
    // Any readable file would do. The object stays in scope during the report, so the check below
    // shows that the report itself closed it and not the destructor.
    platform::File f = platform::File::open_read("/proc/self/status");
    ASSERT_TRUE(f.is_open());
    report(torv::kOperatorError, 1, nullptr);
    EXPECT_FALSE(f.is_open());
}

TEST_F(ReportTest, PhoneErrorBlocksAreExplained) {
    struct Case {
        uint8_t code;
        std::vector<uint8_t> data;
        std::string expected;
    };
    const std::string head = message_text(Msg::phone_error_title);
    const Case cases[] = {
        {0x11, {}, head + message_text(Msg::phone_ram_ff_error)},
        {0x14, {}, head + message_text(Msg::phone_ram_error)},
        {0x60,
         {0x07, 0x04},
         head + message<Msg::phone_erase_error_block>(4) + message_text(Msg::phone_erase_no_error)},
        {0x60,
         {0x10, 0x02},
         head + message<Msg::phone_erase_error_block>(2) +
             message_text(Msg::phone_erase_no_such_block)},
        {0x70, {0x05, 0x01, 0x02, 0x03}, head + "\nByte-Program-Error Nr:  5 on adress 010203\n"},
        {0x86, {}, head + message_text(Msg::phone_checksum_error)},
        {0x87, {}, head + message_text(Msg::phone_flash_unknown)},
        {0xFF, {}, head + message_text(Msg::phone_function_not_supported)},
        {0x42, {0xAB, 0x01}, head + "\nunknown error 42h\nab 01 \n"},
        {0x00, {}, head + "\nunknown error 00h\n"},
        {0x60,
         {},
         head + message<Msg::phone_erase_error_block>(0) +
             message_text(Msg::phone_erase_no_error)},  // bytes missing: 0
    };
    for (const Case& c : cases) {
        host.clear_console();
        EXPECT_EQ(torv::decode_phone_error(c.code, c.data), 1000 + c.code);
        EXPECT_EQ(out(), c.expected) << int(c.code);
    }
}

class UserBreakTest : public torv::test::SimPcTest {
protected:
    UserBreakTest() {
        torv::set_language(1);
        platform::set_signal(platform::kSigInt, &torv::handle_user_break);
    }
    // Busy work for `ms` virtual milliseconds, as the update does.
    std::optional<int> work(uint16_t ms) {
        return exit_code_of([ms] { torv::delay_ms(ms); });
    }
    int questions() const {
        const std::string q = message_text(Msg::quit_question);
        int n = 0;
        for (auto p = out().find(q); p != std::string::npos; p = out().find(q, p + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(UserBreakTest, NoGoesOnAndYesEndsWithExitCode100) {
    host.raise_break(1'000'000);
    host.press('n', 2'000'000);
    host.raise_break(5'000'000);
    host.press('y', 6'000'000);
    EXPECT_EQ(work(20), 100);
    EXPECT_EQ(questions(), 2);
    EXPECT_NE(out().find(message_text(Msg::user_aborted)), std::string::npos);
    // The answer came at 6 ms; ending the trace in report_exit pauses 500 ms.
    EXPECT_GE(now_ms(), 505.8);
    EXPECT_LT(now_ms(), 507.0);
}

TEST_F(UserBreakTest, AnswersInEitherCaseAndLanguage) {
    for (const char key : {'Y', 'y', 'J', 'j'}) {
        host.clear_console();
        // The pass before ended in an exit, so the handler is set up afresh for the next key.
        platform::set_signal(platform::kSigInt, &torv::handle_user_break);
        host.raise_break();
        host.press(key);
        EXPECT_EQ(work(5), 100) << key;
    }
}

TEST_F(UserBreakTest, CtrlCWhileTheQuestionIsShownIsIgnored) {
    host.raise_break(1'000'000);
    host.raise_break(2'000'000);  // during the question
    host.press('x', 3'000'000);
    EXPECT_EQ(work(10), std::nullopt) << "any other key goes on";
    EXPECT_EQ(questions(), 1);
    // The handler is installed again: the next Ctrl-C asks again.
    host.raise_break();
    host.press('j');
    EXPECT_EQ(work(5), 100);
    EXPECT_EQ(questions(), 2);
}

TEST_F(UserBreakTest, OtherSignalIsAnInternalError) {
    // The handler is called directly with a signal number other than Ctrl-C's. No question is
    // asked, and the run ends with code 102.
    EXPECT_EQ(exit_code_of([] { torv::handle_user_break(15); }), 102);
    EXPECT_NE(out().find("pcboot\\tools"), std::string::npos);
}

// Clean-up steps of a run's end: a pause as the phone port's close makes, and a step that fails
// and reports again.
void pause_as_the_port_closes(int /*port*/) {
    torv::delay_ms(500);
}
void clean_up_fails_and_reports(int /*port*/) {
    torv::report_exit<Msg::msw_double_free>("memman\\memory_c", torv::kInternalError, 42);
}

TEST_F(UserBreakTest, TheReportThatBeganFirstFinishes) {
    struct Case {
        const char* what;
        void (*close_phone_port)(int);
        bool ctrl_c_yes;
    };
    const Case cases[] = {
        {"Ctrl-C and Y during the clean-up's pause", &pause_as_the_port_closes, true},
        {"a clean-up step that reports again", &clean_up_fails_and_reports, false},
    };
    for (const Case& c : cases) {
        host.clear_console();
        torv::ExitCleanup cleanup;
        cleanup.close_phone_port = c.close_phone_port;
        torv::set_exit_cleanup(cleanup);
        platform::set_signal(platform::kSigInt, &torv::handle_user_break);
        if (c.ctrl_c_yes) {
            host.raise_break(host.now_ns() + 100'000'000);
            host.press('y', host.now_ns() + 200'000'000);
        }
        const auto code = exit_code_of([] {
            torv::report_exit<Msg::com_pair_invalid>("pcboot\\torv_c", torv::kOperatorError, 207, 2,
                                                     4);
        });
        EXPECT_EQ(code, 207) << c.what;
        EXPECT_EQ(out(), message<Msg::com_pair_invalid>(2, 4)) << c.what;
    }
}

TEST_F(UserBreakTest, NoKeyboardLeftMeansTheStopStands) {
    // No key is queued, so the question can get no answer. That counts as a yes and ends with 100,
    // where going on would leave a run that nobody could stop.
    host.raise_break();
    EXPECT_EQ(work(5), 100);
}

}  // namespace
