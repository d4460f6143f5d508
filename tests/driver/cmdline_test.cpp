// The command line: options decided by their second character, the file name, the count rules,
// the EMV wait option, and the usage texts.

#include "driver/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/sim_pc.h"
#include "trace/trace.h"

namespace {

using torv::CommandLine;
using torv::message_text;
using torv::Msg;

class CmdlineTest : public torv::test::SimPcTest {
protected:
    CmdlineTest() { torv::set_language(1); }

    // Parses `args` (after the program name "c:\tools\torv.exe"); the exit code, if it ended.
    std::optional<int> parse(std::vector<std::string> args, int xbi_mode = 1) {
        args.insert(args.begin(), "c:\\tools\\torv.exe");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        return exit_code_of([&] {
            torv::parse_command_line(line, static_cast<int>(argv.size()), argv.data(), xbi_mode);
        });
    }

    std::string usage(bool long_text, bool appended) {
        host.clear_console();
        torv::print_usage(long_text, appended, false, "torv");
        std::string text = out();
        host.clear_console();
        return text;
    }

    CommandLine line;
};

TEST_F(CmdlineTest, OptionsAndNames) {
    struct Case {
        std::vector<std::string> args;
        int xbi_mode;
        std::string name;
        int show_info, check_phone, no_patch;
        std::string printed;
    };
    const std::string ignored = torv::message<Msg::option_unknown_ignored>("b.xbi");
    const Case cases[] = {
        {{"/i"}, 1, "", 1, 1, 0, ""},
        {{"-I", "demo"}, 1, "demo", 1, 1, 0, ""},
        {{"/nocheck", "a.xbi"}, 1, "a.xbi", 0, 0, 0, ""},
        {{"-NOCHECK", "a.xbi"}, 1, "a.xbi", 0, 0, 0, ""},
        {{"/nocheckx", "a.xbi"}, 1, "a.xbi", 0, 1, 0, ""},
        {{"/NoPatch", "a.xbi"}, 1, "a.xbi", 0, 1, 1, ""},
        {{"/nocheck"}, 0, "", 0, 1, 0, ""},  // appended mode: no effect
        {{"/nopatch"}, 0, "", 0, 1, 0, ""},
        {{"/store", "a.xbi"}, 1, "a.xbi", 0, 1, 0, ""},  // S but not SYNTAX: ignored
        {{"a.xbi", "b.xbi"}, 1, "a.xbi", 0, 1, 0, ignored},
        {{"b.xbi"}, 0, "", 0, 1, 0, ignored},  // appended mode takes no name
        // Without the EMV test -z is passed over and the value becomes the name.
        {{"-z", "200", "b.xbi"}, 1, "200", 0, 1, 0, ignored},
        {{"x.BIN"}, 1, "x.BIN", 0, 1, 0, ""},
    };
    for (const Case& c : cases) {
        host.clear_console();
        std::string where;
        for (const auto& a : c.args) {
            where += a + " ";
        }
        EXPECT_EQ(parse(c.args, c.xbi_mode), std::nullopt) << where;
        EXPECT_EQ(line.xbi_name, c.name) << where;
        EXPECT_EQ(line.name_given, c.name.empty() ? 0 : 1) << where;
        EXPECT_EQ(line.show_info, c.show_info) << where;
        EXPECT_EQ(line.check_phone, c.check_phone) << where;
        EXPECT_EQ(line.no_patch, c.no_patch) << where;
        EXPECT_EQ(out(), c.printed) << where;
    }
}

TEST_F(CmdlineTest, UsageEndsWithExitCode1) {
    const std::string short_xbi = usage(false, false);
    const std::string long_xbi = usage(true, false);
    const std::string short_appended = usage(false, true);
    struct Case {
        std::vector<std::string> args;
        int xbi_mode;
        std::string expected;
    };
    const Case cases[] = {
        {{}, 1, short_xbi},               // XBI mode needs an argument
        {{"a", "b"}, 0, short_appended},  // appended mode takes at most one
        {{"/x"}, 1, short_xbi},           // unknown option letter
        {{"/"}, 1, short_xbi},
        {{"/help"}, 1, long_xbi},
        {{"/hallo"}, 1, long_xbi},
        {{"-?"}, 1, long_xbi},
        {{"/H", "a.xbi"}, 1, long_xbi},
    };
    for (const Case& c : cases) {
        host.clear_console();
        EXPECT_EQ(parse(c.args, c.xbi_mode), 1) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(out(), c.expected) << (c.args.empty() ? "(none)" : c.args[0]);
    }
    EXPECT_EQ(short_xbi.rfind("Syntax: torv /opt /opt \n", 0), 0u)
        << "program name without path and extension";
}

TEST_F(CmdlineTest, SyntaxAddsTheSettingsDescriptionInXbiModeOnly) {
    EXPECT_EQ(parse({"/SYNTAX"}), 1);
    const std::string long_xbi = usage(true, false);
    EXPECT_EQ(parse({"/syntax"}), 1);
    EXPECT_GT(out().size(), long_xbi.size());
    EXPECT_EQ(out().rfind(long_xbi, 0), 0u);
    EXPECT_NE(out().find("Actual ( 05.08.1998 ) INI-File-Syntax \n"), std::string::npos);

    const std::string long_appended = usage(true, true);
    EXPECT_EQ(parse({"/syntax"}, 0), 1);
    EXPECT_EQ(out(), long_appended);
}

class EmvCmdlineTest : public CmdlineTest {
protected:
    EmvCmdlineTest() {
        // The EMV test runs with the serial trace on COM2.
        attach_com(2);
        EXPECT_EQ(torv::trace_serial_init(torv::uart_trace_port(), 1, torv::kTraceSerial, 0, 1), 1);
    }
    ~EmvCmdlineTest() override { torv::reset_trace(); }
};

TEST_F(EmvCmdlineTest, WaitOptionWithTheEmvTest) {
    const std::string invalid =
        "\nUngueltiger Aufruf mit Parameter z!\nBereich fuer die Wartezeit: 0-5000 ms"
        "\nAufruf z.B. torv -z 200 demo.xbi\nBitte die Leerzeichen beachten.\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<int> exit;
        std::string printed;
        int wait;
        std::string name;
    };
    const Case cases[] = {
        {{"-z", "200", "demo.xbi"}, std::nullopt, "\nWartezeit in ms: 200\n", 200, "demo.xbi"},
        {{"-z", "6000", "demo.xbi"},
         std::nullopt,
         "\nWartezeit 6000 ungueltig, nehme Standardzeit 0!\n",
         0,
         "demo.xbi"},
        {{"-z", "-3", "demo.xbi"},
         std::nullopt,
         "\nWartezeit -3 ungueltig, nehme Standardzeit 0!\n",
         0,
         "demo.xbi"},
        // Text that is no number, and numbers too large for any integer, are no wait either.
        {{"-z", "abc", "demo.xbi"},
         std::nullopt,
         "\nWartezeit abc ungueltig, nehme Standardzeit 0!\n",
         0,
         "demo.xbi"},
        {{"-z", "4294967396", "demo.xbi"},
         std::nullopt,
         "\nWartezeit 4294967396 ungueltig, nehme Standardzeit 0!\n",
         0,
         "demo.xbi"},
        {{"-z", "200ms", "demo.xbi"},
         std::nullopt,
         "\nWartezeit 200ms ungueltig, nehme Standardzeit 0!\n",
         0,
         "demo.xbi"},
        {{"-z", "+5000", "demo.xbi"}, std::nullopt, "\nWartezeit in ms: 5000\n", 5000, "demo.xbi"},
        {{"-z200", "demo.xbi"}, 1, invalid, 0, ""},
        {{"-z", "200", "demo.xbi", "/i"}, 1, invalid, 0, ""},
    };
    for (const Case& c : cases) {
        host.clear_console();
        torv::set_emv_wait(77);
        EXPECT_EQ(parse(c.args), c.exit) << c.args[1];
        EXPECT_EQ(out(), c.printed) << c.args[1];
        if (!c.exit) {
            EXPECT_EQ(torv::emv_wait_ms(), c.wait) << c.args[1];
            EXPECT_EQ(line.xbi_name, c.name);
        }
    }
}

TEST_F(CmdlineTest, ProgramNameIsTheFileNameWithoutExtension) {
    EXPECT_EQ(torv::program_name_of("c:\\tools\\torv.exe"), "torv");
    EXPECT_EQ(torv::program_name_of("/usr/local/bin/torv"), "torv");
    EXPECT_EQ(torv::program_name_of("TORV_S25.EXE"), "TORV_S25");
}

}  // namespace
