// Progress lines on the console and on a file or pipe.

#include <gtest/gtest.h>

#include <string>

#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/sim_pc.h"

namespace {

class ProgressTest : public torv::test::SimPcTest {
protected:
    // One progress from 0 % to 100 % in steps of 1 %, as data_check_progress shows it.
    void run_progress() {
        for (uint32_t p = 0; p <= 100; ++p) {
            torv::print_progress(torv::Progress::DataCheck, torv::format("\rtested:  %3d%% ", p),
                                 p);
        }
    }
};

TEST_F(ProgressTest, TheConsoleGetsEveryLineToOverwriteTheLast) {
    host.set_console_terminal(true);
    run_progress();
    EXPECT_EQ(std::count(out().begin(), out().end(), '\r'), 101);
    EXPECT_EQ(out().find('\n'), std::string::npos);
}

TEST_F(ProgressTest, AFileGetsAWholeLineForEachTenth) {
    run_progress();
    std::string expected;
    for (int tenth = 0; tenth <= 10; ++tenth) {
        expected += torv::format("tested:  %3d%% \n", tenth * 10);
    }
    EXPECT_EQ(out(), expected);
    // A smaller percentage begins the next progress, which has its own lines.
    host.clear_console();
    run_progress();
    EXPECT_EQ(out(), expected);
    // So does another progress, even one that begins where the last ended.
    host.clear_console();
    torv::print_progress(torv::Progress::Transmission, "\rtransmitted: all", 100);
    EXPECT_EQ(out(), "transmitted: all\n");
}

}  // namespace
