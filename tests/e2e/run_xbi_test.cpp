// Whole runs with an XBI file or an appended image: the information display, the header checks,
// the announcement, the types, the data check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "driver/run.h"
#include "driver/screen.h"
#include "files/xbi_image.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/run_fixture.h"
#include "trace/trace_decode.h"
#include "trace/trace_ids.h"

namespace {

using torv::test::Bytes;
using torv::test::ImageBuilder;
using S = torv::Scrambling;

class RunXbiTest : public torv::test::RunTest {
protected:
    RunXbiTest() {
        put_ini("LANGUAGE = ENGLISH\nSWITCH_ON = NO\n");
        attach_phone("family=0,asic=lindhaven");  // the family and ASIC of the images below
    }

    // Returns the builder still open, without an end record, so a caller can append header records
    // before with_data() closes it. The tool version is split into two decimal bytes: 190 becomes
    // 1 and 90, which stands for V1.90.
    static ImageBuilder header(uint16_t tool_version = 190, uint8_t family = 0,
                               uint8_t xbi_version = 99) {
        ImageBuilder b(*torv::xbi_key());
        b.record(torv::kTagXbiVersion, {0, xbi_version})
            .record(torv::kTagRequiredToolVersion,
                    {uint8_t(tool_version / 100), uint8_t(tool_version % 100)})
            .date_time(torv::kTagSwDateTime, "12.03.01", "10:20:30", S::Full)
            .text(torv::kTagMobile, "S25", S::Full)
            .text(torv::kTagLg, "LG 7", S::Full)
            .record(torv::kTagSvn, torv::test::be16(42))
            .record(torv::kTagBootFamily, {family});
        return b;
    }
    // Takes the builder by value, so end() closes a copy and the caller's builder stays open. The
    // three records lie end to end from 000200h to 000289h, 138 data bytes in all; the last one is
    // deliberately short.
    static Bytes with_data(ImageBuilder b) {
        return b.end()
            .data(0x000200, Bytes(64, 0x11))
            .data(0x000240, Bytes(64, 0x22))
            .data(0x000280, Bytes(10, 0x33))
            .bytes();
    }
    // Building the string from iterators keeps zero bytes; going through a C string would cut the
    // image at the first one.
    void put_bytes(const std::string& name, const Bytes& bytes) {
        put_file(name, std::string(bytes.begin(), bytes.end()));
    }
    // Matches anywhere in the output so far and says nothing about order. A test that cares about
    // order or adjacency has to search for one joined string.
    bool printed(const std::string& text) const { return out().find(text) != std::string::npos; }
};

TEST_F(RunXbiTest, InfoAloneShowsTheBuiltInVersionsOnly) {
    EXPECT_EQ(run_torv({"/i"}), 0);
    EXPECT_TRUE(printed("Boot-Strap-Loader: Version  19.11.98\n")) << out();
    int lines = 0;
    // Counts the occurrences. Searching again from p + 1 steps past the hit just found; from p it
    // would find the same line for ever.
    for (auto p = out().find("Update-SW        : Version  "); p != std::string::npos;
         p = out().find("Update-SW        : Version  ", p + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 5);
    EXPECT_TRUE(printed("KDL-Lib          : Version  KDL2000  1.41  31.07.00\n"));
    EXPECT_FALSE(printed("Mobile-SW"));
}

// The name is given without its extension and the option in upper case, so this also covers the
// completion to demo.xbi and the case-blind option. The 42 is the value header() stores as a
// 16-bit number.
TEST_F(RunXbiTest, InfoWithAFileNameShowsTheMobileSoftware) {
    put_bytes("demo.xbi", with_data(header()));
    EXPECT_EQ(run_torv({"/I", "demo"}), 0);
    EXPECT_TRUE(
        printed("Mobile-SW        : Version: 12.03.01\n"
                "                    Mobile: S25\n"
                "                       SVN: 42\n"
                "                        LG: LG 7\n"))
        << out();
}

TEST_F(RunXbiTest, OptionsWithoutAFileAreACallWithoutAFileThatEndsThroughTheReporter) {
    put_ini("LANGUAGE = ENGLISH\nTRACEMODUS = TO_FILE\nTRACELEVEL = 2\nTRACEGROUP = 255\n");
    host.set_env("TMP", dir.string());
    EXPECT_EQ(run_torv({"/nocheck"}), 1);
    EXPECT_TRUE(printed("Syntax: torv /opt /opt \n")) << out();
    EXPECT_FALSE(printed(torv::message<torv::Msg::update_announcement>("", "", "")))
        << "nothing is announced";
    const torv::TraceDecoding d = run_trace();
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE(d.entries.empty());
    EXPECT_EQ(d.entries.back().id, torv::trc::kExitCode.id);
    ASSERT_EQ(d.entries.back().values.size(), 1u);
    EXPECT_EQ(d.entries.back().values[0].number, 1);
}

TEST_F(RunXbiTest, AnAbsolutePathIsTheFileAndOptionsKeepTheirMeaning) {
    put_bytes("demo.xbi", with_data(header()));
    const std::string path = (dir / "demo.xbi").string();
    ASSERT_EQ(path.front(), '/');
    EXPECT_EQ(run_torv({"/i", path}), 0);
    EXPECT_TRUE(printed("                    Mobile: S25\n")) << out();
    // The name completed with .XBI, as a relative name is.
    host.clear_console();
    put_bytes("other.XBI", with_data(header()));
    EXPECT_EQ(run_torv({(dir / "other").string(), "/I"}), 0);
    EXPECT_TRUE(printed("                    Mobile: S25\n")) << out();
    // A path that names nothing stays an option (an unknown letter here: the short usage).
    host.clear_console();
    EXPECT_EQ(run_torv({(dir / "nothere.xbi").string()}), 1);
}

TEST_F(RunXbiTest, HelpAndVersionAnswerBeforeTheSettingsAreLookedFor) {
    std::filesystem::remove(dir / "TORV.INI");
    EXPECT_EQ(run_torv({"--help"}), 0);
    EXPECT_EQ(out().find("HALVREN AG"), std::string::npos) << "no banner: " << out();
    EXPECT_TRUE(printed(torv::message<torv::Msg::usage>(std::string("torv")))) << out();
    EXPECT_TRUE(printed("man torv, man 5 torv.ini")) << out();

    host.clear_console();
    host.set_env("LANG", "de_DE.UTF-8");
    EXPECT_EQ(run_torv({"demo.xbi", "--help"}), 0);
    EXPECT_TRUE(printed("Handbuch: man torv")) << out();

    host.clear_console();
    EXPECT_EQ(run_torv({"--version"}), 0);
    EXPECT_TRUE(printed("torv V1.94 (release ")) << out();
    EXPECT_TRUE(printed("KDL-Lib          : Version  KDL2000  1.41  31.07.00\n")) << out();
    EXPECT_TRUE(printed(std::string("with ") + torv::compiler_name() + "\n")) << out();
    EXPECT_TRUE(host.err().empty()) << host.err();

    // The DOS options are read after the settings, as ever: without the file, exit 206.
    for (const char* option : {"-h", "/?", "/h", "--helpme"}) {
        host.clear_console();
        EXPECT_EQ(run_torv({option}), 206) << option;
    }
    put_ini("LANGUAGE = ENGLISH\n");
    host.clear_console();
    EXPECT_EQ(run_torv({"-h"}), 1);
    EXPECT_TRUE(printed(torv::message_text(torv::Msg::usage_long_help_option))) << out();
}

TEST_F(RunXbiTest, AMissingFileEndsWith220) {
    EXPECT_EQ(run_torv({"nothere"}), 220);
    // The name had no extension, so the message shows it with .XBI added. A name typed with its
    // extension is shown as typed, as the pipe test further down expects.
    EXPECT_TRUE(printed("sorry, could not find  nothere.XBI \n")) << out();
}

TEST_F(RunXbiTest, HostTextIsShownAsTheHostGaveItAndControlCharactersMadeVisible) {
    struct Case {
        bool utf8;
        std::string name;
        std::string shown;
    };
    // Control characters are expected in caret notation: 1Bh becomes ^[ and 07h becomes ^G. A byte
    // from 80h on gets M- in front and is then treated as if 80h were taken off, so 9Bh gives
    // M-^[. The literals are broken after \x9B because a hex escape takes in all hex digits that
    // follow, and the 2 of "2J" would become part of it.
    const Case cases[] = {
        {true, "m\xC3\xBCll", "m\xC3\xBCll.XBI"},  // UTF-8 stays UTF-8, not code page 437
        {false, "m\xC3\xBCll", "m\xC3\xBCll.XBI"},
        {true, "\x1B]0;owned\x07\x1B[2J", "^[]0;owned^G^[[2J.XBI"},
        {true,
         "a\xC2\x9B"
         "2J",
         "aM-^[2J.XBI"},  // the C1 control CSI, UTF-8 encoded
        {false,
         "a\x9B"
         "2J",
         "aM-^[2J.XBI"},
    };
    // The console encoding is set anew for each case, after clearing the output of the previous
    // one; otherwise printed() could find an earlier case's text.
    for (const Case& c : cases) {
        host.clear_console();
        host.set_console_utf8(c.utf8);
        torv::reset_system_state();
        EXPECT_EQ(run_torv({c.name}), 220);
        EXPECT_TRUE(printed("sorry, could not find  " + c.shown + " \n")) << out();
    }
}

TEST_F(RunXbiTest, TheInformationTextCannotCommandTheTerminal) {
    host.set_ansi(true);
    ImageBuilder b = header();
    const std::string text = "\x1B]0;owned\x07\x1B[2JHi\x7F\n";
    b.record(torv::kTagInfoTextSize, torv::test::be32(static_cast<uint32_t>(text.size())))
        .text(torv::kTagInfoTextPiece, text, S::Full)
        .record(torv::kTagInfoTextEnd, {});
    put_bytes("i.xbi", with_data(b));
    EXPECT_EQ(run_torv({"i.xbi"}), 0);
    EXPECT_TRUE(printed(std::string(torv::ansi::kReset) + "^[]0;owned^G^[[2JHi^?\n")) << out();
    // Every escape sequence left is one of the program's own colours.
    std::string rest = out();
    for (const char* colour :
         {torv::ansi::kBrightRed, torv::ansi::kRed, torv::ansi::kBold, torv::ansi::kBrightYellow,
          torv::ansi::kBrightCyan, torv::ansi::kBrightBlue, torv::ansi::kReset}) {
        for (auto at = rest.find(colour); at != std::string::npos; at = rest.find(colour)) {
            rest.erase(at, std::string_view(colour).size());
        }
    }
    EXPECT_EQ(rest.find('\x1B'), std::string::npos) << rest;
}

#ifndef _WIN32  // Windows has no FIFOs in its file system
TEST_F(RunXbiTest, AFileThatIsNoRegularFileIsNotWaitedFor) {
    ASSERT_EQ(::mkfifo((dir / "pipe.xbi").c_str(), 0644), 0);
    EXPECT_EQ(run_torv({"pipe.xbi"}), 220);
    EXPECT_TRUE(printed("sorry, could not find  pipe.xbi \n")) << out();
    EXPECT_EQ(err(), "torv: cannot open " + (dir / "pipe.xbi").string() +
                         ": not a regular file (a device, a pipe or a socket)\n");
}
#endif

TEST_F(RunXbiTest, AFileLargerThanTheFormatAddressesIsRefused) {
    // A good image, then zero bytes up to past 4 GiB (a sparse file): were its size cut to 32
    // bits, the data check would see only the image.
    put_bytes("big.xbi", with_data(header()));
    // 2^32 + 200 is 4294967496, the number in the message; cut to 32 bits it would be 200. The 1
    // must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t size = (uint64_t{1} << 32) + 200;
    std::filesystem::resize_file(dir / "big.xbi", size);
    EXPECT_EQ(run_torv({"big.xbi"}), 25);
    EXPECT_TRUE(
        printed("\nThe file big.xbi has 4294967496 bytes; an XBI file has at most "
                "4294967295!\n"))
        << out();
}

TEST_F(RunXbiTest, ToolVersionAndCompressionChecks) {
    struct Case {
        uint16_t tool_version;
        uint8_t family;
        bool compression;
        int exit_code;
        std::optional<torv::Msg> message;
    };
    const Case cases[] = {
        {194, 0, false, 0, {}},
        {195, 0, false, 221, torv::Msg::newer_torv_needed},
        // Past the check the run goes on to the phone; the family-0 phone here is not an E-Plix
        // one, so its update cannot succeed, but the compression is not what stops it.
        {194, 3, true, 124, {}},
        {194, 0, true, 401, torv::Msg::compression_needs_eplix},
    };
    for (const Case& c : cases) {
        host.clear_console();
        torv::reset_system_state();
        attach_phone("family=" + std::to_string(c.family) +
                     ",asic=lindhaven");  // the image's phone
        ImageBuilder b = header(c.tool_version, c.family);
        if (c.compression) {
            b.record(torv::kTagCompressionType, {3});
        }
        put_bytes("v.xbi", with_data(b));
        EXPECT_EQ(run_torv({"v.xbi"}), c.exit_code) << c.tool_version << " " << int(c.family);
        if (c.message) {
            EXPECT_TRUE(printed(torv::message_text(*c.message))) << out();
        }
        EXPECT_EQ(printed(torv::message_text(torv::Msg::compression_needs_eplix)),
                  c.exit_code == 401);
    }
}

TEST_F(RunXbiTest, TheSoftwareIsAnnouncedAndOldHeadersGetTheTypeNotice) {
    put_bytes("old.xbi", with_data(header(190, 0, 95)));
    EXPECT_EQ(run_torv({"old.xbi"}), 0);
    const auto announced = [this](const char* name) {
        return printed(torv::format(
            "\n%s", torv::message<torv::Msg::update_announcement>(name, "12.03.01", "10:20:30")));
    };
    EXPECT_TRUE(announced("OLD.XBI") || announced("old.xbi")) << out();
    EXPECT_TRUE(printed(torv::message_text(torv::Msg::xbi_asic_info_missing)));

    host.clear_console();
    torv::reset_system_state();
    attach_phone("family=0,asic=lindhaven");  // the updated phone runs its new software: a fresh
                                              // one to boot
    put_bytes("new.xbi", with_data(header()));
    EXPECT_EQ(run_torv({"new.xbi"}), 0);
    EXPECT_FALSE(printed(torv::message_text(torv::Msg::xbi_asic_info_missing)));
}

TEST_F(RunXbiTest, ABundledUpdaterRunsInAppendedMode) {
    const Bytes carrier(300, 0x90);  // stands for the program's own code
    // The image sits behind 300 bytes of carrier in the program's own file, so /i shows the mobile
    // software without a file name being given.
    put_bytes("bin/torv", header().end().data(0x200, Bytes(64, 1)).appended_to(carrier));
    EXPECT_EQ(run_torv({"/i"}), 0);
    EXPECT_TRUE(printed("                    Mobile: S25\n")) << out();

    host.clear_console();
    torv::reset_system_state();
    EXPECT_EQ(run_torv({"/i", "extra"}), 1) << "appended mode takes at most one argument";
}

TEST_F(RunXbiTest, ADestroyedRecordEndsTheRunBeforeThePhoneIsTouched) {
    Bytes image = with_data(header());
    image.back() ^= 0xFF;  // the last record's check byte
    put_bytes("bad.xbi", image);
    EXPECT_EQ(run_torv({"bad.xbi"}), 210);
    // Two good records of 64 data bytes (69 bytes framed) lie before it.
    EXPECT_TRUE(printed(torv::message<torv::Msg::phone_software_destroyed_after>(138))) << out();
}

TEST_F(RunXbiTest, ADataAreaWithoutARecordIsRefusedByTheDataCheck) {
    put_bytes("empty.xbi", header().end().bytes());
    EXPECT_EQ(run_torv({"/nocheck", "empty.xbi"}), 210);
    EXPECT_TRUE(printed("\nthe mobile-software holds no data record!")) << out();
    EXPECT_FALSE(printed("trying to connect to mobile")) << "no boot";
}

TEST_F(RunXbiTest, InformationTextFollowsTheAnnouncement) {
    ImageBuilder b = header();
    b.record(torv::kTagInfoTextSize, torv::test::be32(6))
        .text(torv::kTagInfoTextPiece, "Hello\n", S::Full)
        .record(torv::kTagInfoTextEnd, {});
    put_bytes("i.xbi", with_data(b));
    EXPECT_EQ(run_torv({"i.xbi"}), 0);
    EXPECT_TRUE(
        printed(torv::message<torv::Msg::update_announcement>("i.xbi", "12.03.01", "10:20:30") +
                torv::message_text(torv::Msg::software_info_title) + "Hello\n"))
        << out();
}

TEST_F(RunXbiTest, TheTraceHoldsTheHeaderThePortAndTheResolvedTypes) {
    put_ini(
        "LANGUAGE = ENGLISH\nTRACEMODUS = TO_FILE\nTRACELEVEL = 2\nTRACEGROUP = 255\nWE_TYP = "
        "WE_LOW\nSWITCH_ON = NO\n");
    host.set_env("TMP", dir.string());
    attach_phone("family=0,asic=mosbruck");
    ImageBuilder b = header();
    b.record(torv::kTagAsicType, {1}).record(torv::kTagWeType, {6});
    put_bytes("t.xbi", with_data(b));
    EXPECT_EQ(run_torv({"t.xbi"}), 0);
    const torv::TraceDecoding d = run_trace();
    ASSERT_TRUE(d.ok());
    std::vector<std::pair<uint16_t, std::string>> seen;
    for (const auto& e : d.entries) {
        std::string values;
        for (const auto& v : e.values) {
            values += v.text.empty() ? std::to_string(v.number) : v.text;
            values += ' ';
        }
        seen.emplace_back(e.id, values);
    }
    auto find = [&](uint16_t id, std::size_t from = 0) {
        for (std::size_t i = from; i < seen.size(); ++i) {
            if (seen[i].first == id) {
                return i;
            }
        }
        return seen.size();
    };
    const std::size_t path = find(1030);
    ASSERT_LT(path, seen.size());
    EXPECT_EQ(seen[path].second, "t.xbi ");
    EXPECT_LT(find(1049), seen.size());
    EXPECT_EQ(seen[find(1049)].second, "12.03.01 ");
    EXPECT_EQ(seen[find(1055)].second, "S25 ");
    EXPECT_LT(find(1065), seen.size()) << "no erase areas";
    EXPECT_EQ(seen[find(2053)].second, "1 ");
    // The types from the settings (ASIC from the file, write enable low), then resolved.
    const std::size_t before = find(1085);
    const std::size_t after = find(1086);
    ASSERT_LT(after, seen.size());
    EXPECT_EQ(seen[before + 1], std::make_pair(uint16_t{1084}, std::string("2 ")));
    EXPECT_EQ(seen[before + 2], std::make_pair(uint16_t{1083}, std::string("1 ")));
    EXPECT_EQ(seen[after + 1], std::make_pair(uint16_t{1084}, std::string("1 ")));
    EXPECT_EQ(seen[after + 2], std::make_pair(uint16_t{1083}, std::string("1 ")));
    EXPECT_LT(find(8194), seen.size()) << "the data check passed";
}

}  // namespace
