// The process status of an exit code, and the README's exit-status table.

#include "runtime/exit_codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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
    ASSERT_NE(from, std::string::npos) << "the README has no exit-status table";
    ASSERT_NE(to, std::string::npos);
    const std::string generated =
        torv::exit_status_table() + "\n" + torv::shared_statuses_text() + "\n";
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), generated)
        << "the README's exit-status table differs from the code's; put this one in its place:\n"
        << generated;
}

// The codes the program's sources end with: the exit-code constants, the codes given to
// report_exit and exit_process as numbers, and (in `passed_on`) the send results that the
// steps pass on as their codes and the codes of the signals that end a run.
struct SourceCodes {
    std::set<int> ended_with;
    std::set<int> passed_on;
};

SourceCodes codes_in_sources() {
    static const std::regex constant(R"(constexpr int (kExit\w+) = (\d+);)");
    static const std::regex reported(
        R"(report_exit(<[^>]*>)?\(\s*[^,()]+,\s*[^,()]+,\s*(\d+)\s*[,)])");
    static const std::regex exited(R"(exit_process\((\d+)\))");
    static const std::regex send_result(R"(kSend(NoAck|Refused|Overflow|Other) = (\d+),)");
    SourceCodes found;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(TORV_SOURCE_DIR) + "/src")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator m(source.begin(), source.end(), constant), end; m != end; ++m) {
            // A constant that codes are added to is their base, not a code (128 for the signals).
            const std::regex added(std::string((*m)[1]) + R"(\s*\+)");
            if (!std::regex_search(source, added)) {
                found.ended_with.insert(std::stoi((*m)[2]));
            }
        }
        for (const std::regex* re : {&reported, &exited}) {
            for (std::sregex_iterator m(source.begin(), source.end(), *re), end; m != end; ++m) {
                found.ended_with.insert(std::stoi((*m)[m->size() - 1]));
            }
        }
        for (std::sregex_iterator m(source.begin(), source.end(), send_result), end; m != end;
             ++m) {
            found.passed_on.insert(std::stoi((*m)[2]));
        }
    }
    // An ending signal, and Ctrl-C before the run has its handler, end with 128 plus the signal.
    for (const int signal :
         {platform::kSigHup, platform::kSigInt, platform::kSigQuit, platform::kSigTerm}) {
        found.passed_on.insert(128 + signal);
    }
    return found;
}

bool in_table(int code) {
    for (const torv::ExitCodeRange& r : torv::exit_code_ranges()) {
        if (code >= r.first && code <= r.last) {
            return true;
        }
    }
    return false;
}

TEST(ExitStatus, TheTableHasEveryCodeTheProgramEndsWithAndNoOther) {
    const SourceCodes found = codes_in_sources();
    ASSERT_GT(found.ended_with.size(), 50u) << "the sources were not read";
    ASSERT_EQ(found.passed_on, (std::set<int>{1, 2, 3, 4, 129, 130, 131, 143}));
    for (const int code : found.ended_with) {
        EXPECT_TRUE(in_table(code)) << code << " ends a run but has no row";
    }
    for (const torv::ExitCodeRange& r : torv::exit_code_ranges()) {
        if (r.phone) {
            continue;
        }
        for (int code = r.first; code <= r.last; ++code) {
            EXPECT_TRUE(found.ended_with.contains(code) || found.passed_on.contains(code))
                << code << " has a row but nothing ends with it";
        }
    }
}

TEST(ExitStatus, TheSharedStatusesAreNamedExactly) {
    const std::string text = torv::shared_statuses_text();
    for (const char* pair :
         {"50 (50 and 306)", "144 (144 and 400)", "145 (145 and 401)", "231 (999 and 1255)"}) {
        EXPECT_NE(text.find(pair), std::string::npos) << pair << " in: " << text;
    }
    EXPECT_EQ(text.find("301 and"), std::string::npos) << "no code gives 45 but 301: " << text;
}

}  // namespace
