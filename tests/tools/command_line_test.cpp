// The command line the companion tools share: how options and values are read, and that every
// tool answers help, version and a usage error alike.

#include "command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// What tool::run makes of a body that parses `args` against kOptions: the status, and the
// options and operands parsed ("name=value " each, then "| operand" each), or what it printed
// where it printed anything or failed.
struct Outcome {
    int status = -1;
    std::string parsed;
};

constexpr tool::Option kOptions[] = {
    {"file", 'f'},
    {"ids", 'i', tool::kValue, true},
    {"output", 'o', tool::kValue},
};

Outcome parse_text(std::vector<std::string> args) {
    Outcome out;
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    const tool::Tool kTool{"prog", "usage: prog\n", ""};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    out.status = tool::run(kTool, static_cast<int>(argv.size()), argv.data(),
                           [&](const std::vector<std::string>& rest) {
                               const tool::Arguments a = tool::parse(rest, kOptions);
                               for (const auto& [name, value] : a.options) {
                                   out.parsed += std::string(name) + "=" + value + " ";
                               }
                               for (const std::string& operand : a.operands) {
                                   out.parsed += "| " + operand;
                               }
                               return tool::kExitOk;
                           });
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    if (out.status != tool::kExitOk || !printed.empty()) {
        out.parsed = printed + errors;
    }
    return out;
}

TEST(ToolCommandLine, ReadsOptionsValuesAndOperandsAsGnuToolsDo) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string parsed;
    } cases[] = {
        {{"--ids=5", "--ids", "6", "-i7", "-i", "8", "x"}, 0, "ids=5 ids=6 ids=7 ids=8 | x"},
        {{"-f", "-", "--", "-o", "--help"}, 0, "file= | -| -o| --help"},
        {{"--output="}, 0, "output= "},
        {{"a", "-o", "-x", "b"}, 0, "output=-x | a| b"},
        {{"-fo"}, 2, "prog: unknown option '-fo'\nTry 'prog --help' for more information.\n"},
        {{"--fil"}, 2, "prog: unknown option '--fil'\nTry 'prog --help' for more information.\n"},
        {{"--file=1"},
         2,
         "prog: option '--file' takes no value\nTry 'prog --help' for more information.\n"},
        {{"-o"}, 2, "prog: option '-o' needs a value\nTry 'prog --help' for more information.\n"},
        {{"-o", "a", "--output=b"},
         2,
         "prog: option '--output' is given twice\nTry 'prog --help' for more information.\n"},
        {{"--\x1b[2J"},
         2,
         "prog: unknown option '--^[[2J'\nTry 'prog --help' for more information.\n"},
        {{"-o", "x", "-h", "--bogus"}, 0, "usage: prog\n"},
        {{"-V"}, 0, "prog (torv) " + std::string(tool::release()) + "\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = parse_text(c.args);
        EXPECT_EQ(r.status, c.status) << c.parsed;
        EXPECT_EQ(r.parsed, c.parsed);
    }
}

TEST(ToolCommandLine, NumbersAreDecimalOrHexadecimalUpToTheLimit) {
    const struct {
        const char* text;
        uint64_t max;
        std::optional<uint64_t> value;
    } cases[] = {
        {"255", 255, 255},
        {"0xff", 255, 255},
        {"0XFF", 255, 255},
        {"256", 255, {}},
        {"0x100", 255, {}},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, {}},
        {"5", 0, {}},
        {"", 9, {}},
        {"0x", 9, {}},
        {"-1", 9, {}},
        {"+1", 9, {}},
        {" 1", 9, {}},
        {"0x1g", 99, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool::unsigned_number(c.text, c.max), c.value) << c.text;
    }
}

struct Ran {
    int status;
    std::string out;
    std::string err;
};

Ran run_tool(const std::string& program, const std::string& args) {
    const std::string base = testing::TempDir() + "tool_cli_" + std::to_string(::getpid());
    const std::string command =
        "'" + program + "' " + args + " >'" + base + ".out' 2>'" + base + ".err' </dev/null";
    const int rc = std::system(command.c_str());
    auto slurp = [](const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(f);
        }
        std::remove(path.c_str());
        return text;
    };
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(base + ".out"), slurp(base + ".err")};
}

TEST(ToolCommandLine, EveryToolAnswersHelpVersionAndUsageErrorsAlike) {
    const struct {
        const char* name;
        const char* path;
        const char* usage_starts;
        const char* more_version;
        int usage_status = 2;
        int error_status = 2;
    } tools[] = {
        {"xbitool", XBITOOL_PATH, "usage: xbitool COMMAND",
         "builds images for torv 1.94 (required_tool_version 194)\n"},
        {"trcdump", TRCDUMP_PATH, "Usage: trcdump [OPTION]... [FILE]", ""},
        {"phonesim", PHONESIM_PATH, "usage: phonesim [--quiet]", ""},
        // Its 1 to 125 count the phones not updated.
        {"torv-station", STATION_PATH, "Usage: torv-station [OPTION]... IMAGE PORT...", "", 126,
         127},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.name);
        for (const char* help : {"-h", "--help"}) {
            const Ran r = run_tool(t.path, help);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind(t.usage_starts, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
        for (const char* version : {"-V", "--version"}) {
            const Ran r = run_tool(t.path, version);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::string(t.name) + " (torv) 1.94\n" + t.more_version);
            EXPECT_EQ(r.err, "");
        }
        const Ran bad = run_tool(t.path, "--no-such-option");
        EXPECT_EQ(bad.status, t.usage_status);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err, std::string(t.name) + ": unknown option '--no-such-option'\nTry '" +
                               t.name + " --help' for more information.\n");
        // Appended, not "'" + ...: GCC 12's optimiser warns falsely (-Wrestrict) on the latter.
        std::string command(1, '\'');
        command += t.path;
        command += "' --help >/dev/full 2>&1";
        const int full = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(full) ? WEXITSTATUS(full) : -1, t.error_status) << "a full output";
    }
}

}  // namespace
