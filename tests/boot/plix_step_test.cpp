// The Plix boot step: its state, the manual-ignition notice, its result in the trace; and the
// failure handler after it, which never ends a failed boot with status 0.

#include "boot/plix_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "boot/boot_blocks.h"
#include "files/temp_dir.h"
#include "link/uart.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "update/state.h"

namespace {

class BootStepTest : public torv::test::FilesTest {
protected:
    BootStepTest() { torv::set_language(1); }
};

TEST_F(BootStepTest, BootPlixSetsItsStateTellsOfManualIgnitionAndTracesTheResult) {
    struct Case {
        int ignition;
        const char* phone;
        std::string printed;
    };
    const Case cases[] = {
        {0, "family=1", "...."},
        {1, "family=1,power=on,power_on_ms=1500",
         std::string("\033[34;1m") + torv::message_text(torv::Msg::ignition_manual) +
             "\033[0m...."},
    };
    host.set_ansi(true);
    torv::detect_ansi();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "IGNITION " << c.ignition);
        torv::reset_uart();
        host.clear_console();
        attach_phone(c.phone);
        torv::uart_open(0, 4, torv::kFraming8E1, 0);
        torv::uart_set_rts(0, 1);
        torv::BootBlockList list;
        const uint16_t present = torv::SelectBootBlocks(list, 10, 0, 1, 1, 1);
        start_trace();
        EXPECT_EQ(torv::boot_plix(0, list, present, c.ignition), 0);
        EXPECT_EQ(torv::current_state(), torv::kStateBootPlix);
        EXPECT_EQ(out(), c.printed);
        const auto lines = trace_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "259 \"Anbooten Plix/HiPlix\"");
        EXPECT_EQ(lines.back(), "513 0");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "273"), c.ignition) << "manual knocks";
    }
}

TEST_F(BootStepTest, FailBootPlixEndsWithTheBootResultAndNeverWithZero) {
    struct Case {
        int send_result;
        int exit_code;
    };
    // 0: the boot went through but the greeting never came.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{0xFF, 0xFF}}) {
        host.clear_console();
        EXPECT_EQ(exit_code_of([&] { torv::fail_boot_plix(c.send_result); }), c.exit_code)
            << c.send_result;
        EXPECT_EQ(out(), torv::message_text(torv::Msg::plix_invalid_character));
    }
}

}  // namespace
