// The process status of an exit code, and the README's exit-status table.

#include "runtime/exit_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/pc.h"

namespace {

TEST(ExitStatus, NoFailureEndsWithStatusZero) {
    struct Case {
        int code;
        int status;
    };
    // The status is the low byte of the code, so 301 = 256 + 45 gives 45. Where the low byte is
    // zero, as for 256, 512 and 1024, the status is 232, because zero would look like success.
    const Case cases[] = {
        {0, 0},      {1, 1},      {210, 210},  {255, 255}, {301, 45},   {401, 145}, {999, 231},
        {1017, 249}, {1023, 255}, {1024, 232}, {1025, 1},  {1255, 231}, {256, 232}, {512, 232},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::process_status(c.code), c.status) << c.code;
    }
    for (int code = 1; code <= 0xFFFF; ++code) {
        const int status = platform::process_status(code);
        ASSERT_NE(status, 0) << code;
        if ((code & 0xFF) != 0) {
            ASSERT_EQ(status, code & 0xFF) << code;
        }
    }
}

TEST(ExitStatus, TheTableCoversTheCodesInOrderAndItsRangesRunOn) {
    // Starting below zero lets code 0 open the table. The strict comparison in the loop then rules
    // out overlapping, repeated or unsorted ranges.
    int previous = -1;
    for (const torv::ExitCodeRange& r : torv::exit_code_ranges()) {
        EXPECT_GT(r.first, previous);
        EXPECT_LE(r.first, r.last);
        // Within a range the statuses climb by one, so "a to b" says them all.
        for (int code = r.first; code < r.last; ++code) {
            EXPECT_EQ(platform::process_status(code + 1), platform::process_status(code) + 1)
                << code;
        }
        previous = r.last;
    }
}

TEST(ExitStatus, TheReadmeShowsTheCodesTable) {
    std::ifstream in(TORV_README_PATH);
    ASSERT_TRUE(in) << TORV_README_PATH;
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::string begin =
        "<!-- exit-status table: generated from src/runtime/exit_codes.cpp -->\n";
    const std::string end = "<!-- end of the exit-status table -->";
    const auto from = readme.find(begin);
    const auto to = readme.find(end);
    // Both markers must be found before the lengths below are worked out, since npos would make
    // them meaningless.
    ASSERT_NE(from, std::string::npos) << "the README has no exit-status table";
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()),
              torv::exit_status_table())
        << "the README's exit-status table differs from the code's; put this one in its place:\n"
        << torv::exit_status_table();
}

}  // namespace
