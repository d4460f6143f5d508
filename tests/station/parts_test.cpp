// The station's parts: the JSON it reads and writes, a run as its events tell it, the lines it
// shows, its folders' names and the settings each run reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ini_parser.h"
#include "config/ini_scanner.h"
#include "config/settings.h"
#include "display.h"
#include "json.h"
#include "run_state.h"
#include "setup.h"

namespace {

using station::Change;
using station::Phase;
using PhoneRun = station::Run;

TEST(StationJson, ReadsAndWritesBackWhatItReads) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {R"( {"a": 1, "b": [true, false, null], "c": -2.5e1} )",
         R"({"a":1,"b":[true,false,null],"c":-25})"},
        {R"("\u00e9\n\"\\\/\t")", "\"\xC3\xA9\\n\\\"\\\\/\\t\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},  // a lone surrogate
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        const auto v = station::json::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(station::json::write(*v), c.written) << c.text;
    }
    EXPECT_EQ(*station::json::parse(R"({"a":1,"a":2})")->member("a")->number(), 2);
}

TEST(StationJson, RefusesWhatIsNoJson) {
    const char* cases[] = {"",         "{",       "01",        "1.",   "[1,]", R"({"a"})",
                           "\"\x01\"", "1 2",     "'x'",       "nul",  "-",    R"({"a":1,})",
                           "1e",       "\"\\x\"", "\"\\u12\"", "[1]]", "NaN"};
    for (const char* text : cases) {
        EXPECT_FALSE(station::json::parse(text)) << text;
    }
    EXPECT_FALSE(station::json::parse(std::string(100, '[') + std::string(100, ']')));
    EXPECT_TRUE(station::json::parse(std::string(10, '[') + std::string(10, ']')));
}

TEST(StationJson, QuotesEveryTextAsValidJson) {
    EXPECT_EQ(station::json::quoted("a\x01\x7F\x1B"), R"("a\u0001\u007f\u001b")");
    EXPECT_EQ(station::json::quoted("\xC3\xA4"), "\"\xC3\xA4\"");  // ä stays
    // Bytes that are not UTF-8 (code page 437's ä, an overlong "/", a cut sequence).
    EXPECT_EQ(station::json::quoted("\x84|\xC0\xAF|\xE2\x82"),
              "\"\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// The events of one update as torv writes them, up to the transfer's half.
const std::vector<std::string> kUpToTransfer = {
    R"({"event":"start","t":0,"version":"1.94","port":"COM1","device":"/dev/pts/3","image":"s25.xbi","mode":"file","check_phone":true})",
    R"({"event":"step","t":0.01,"step":"contact"})",
    R"({"event":"phone","t":0.5,"when":"before","project":"S25","version":16,"date":"14.03.00"})",
    R"({"event":"step","t":1,"step":"boot"})",
    R"({"event":"step","t":4,"step":"transfer"})",
    R"({"event":"progress","t":10,"step":"transfer","done":1000,"total":100000})",
    R"({"event":"progress","t":12,"step":"transfer","done":51000,"total":100000})",
};

PhoneRun run_of(const std::vector<std::string>& lines) {
    PhoneRun run;
    run.port = "/dev/pts/3";
    run.phase = Phase::Running;
    for (const std::string& line : lines) {
        (void)station::apply_event(run, line);
    }
    return run;
}

TEST(StationRun, FollowsTheEventsOfAnUpdate) {
    PhoneRun run = run_of(kUpToTransfer);
    EXPECT_EQ(run.step, "transfer");
    EXPECT_EQ(run.done, 51000U);
    EXPECT_EQ(run.total, 100000U);
    ASSERT_TRUE(station::progress_rate(run));
    EXPECT_DOUBLE_EQ(*station::progress_rate(run), 25000);  // 50000 bytes in 2 s
    ASSERT_TRUE(run.before);
    EXPECT_EQ(run.before->project, "S25");
    EXPECT_EQ(run.before->version, 16);

    EXPECT_EQ(station::apply_event(run, R"({"event":"step","t":13,"step":"transfer"})"),
              Change::None);
    EXPECT_EQ(station::apply_event(run, R"({"event":"step","t":13,"step":"statistics"})"),
              Change::Step);
    EXPECT_EQ(
        station::apply_event(run, R"({"event":"message","t":14,"number":91,"text":"done\n"})"),
        Change::Shown);
    EXPECT_EQ(
        station::apply_event(
            run,
            R"({"event":"end","t":15,"exit_code":1024,"status":232,"seconds":15,"last_message":null,"statistics":{"update_operations":2},"phone_before":null,"phone_after":{"project":"S25","version":42,"date":null}})"),
        Change::Step);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 1024);
    EXPECT_EQ(run.last_message->text, "done\n");  // the end's null keeps the last one shown
    EXPECT_EQ(run.before->version, 16);
    EXPECT_EQ(run.after->version, 42);
    EXPECT_FALSE(run.after->date);
    ASSERT_TRUE(run.statistics);
    EXPECT_EQ(*run.statistics->member("update_operations")->number(), 2);
}

TEST(StationRun, PassesOverLinesThatAreNoEvent) {
    const char* lines[] = {
        "not json",
        R"(["event","step"])",
        R"({"event":"step","step":"erase"})",  // no time
        R"({"event":"step","t":"1","step":"erase"})",
        R"({"event":"launch","t":1})",
        R"({"event":"progress","t":1,"step":"transfer","done":-1,"total":10})",
        R"({"event":"phone","t":1,"when":"later","project":"X","version":1,"date":null})",
        R"({"event":"end","t":1,"exit_code":"0"})",
    };
    for (const char* line : lines) {
        PhoneRun run = run_of(kUpToTransfer);
        EXPECT_EQ(station::apply_event(run, line), Change::None) << line;
        EXPECT_EQ(run.step, "transfer") << line;
        EXPECT_EQ(run.done, 51000U) << line;
        EXPECT_FALSE(run.ended) << line;
    }
    // Members it does not know are passed over; the event still counts.
    PhoneRun run = run_of(kUpToTransfer);
    EXPECT_EQ(station::apply_event(run, R"({"event":"step","t":20,"step":"erase","colour":"red"})"),
              Change::Step);
}

TEST(StationDisplay, DrawsALineForEachRun) {
    PhoneRun run = run_of(kUpToTransfer);
    EXPECT_EQ(station::live_line(run, 200, "waiting"),
              "/dev/pts/3         S25 v16    transfer         [##########----------]  51%  25.0 "
              "kB/s  0:02 left");
    EXPECT_EQ(station::live_line(run, 30, "waiting"), "/dev/pts/3         S25 v16");
    run.port = "/dev/pts/\x1b[2J";
    EXPECT_EQ(station::live_line(run, 26, "waiting"), "/dev/pts/^[[2J     S25 v16");

    PhoneRun ended = run_of(kUpToTransfer);
    (void)station::apply_event(
        ended,
        R"({"event":"message","t":14,"number":44,"text":"\n  no acknowledge from the mobile  \nsecond line"})");
    ended.phase = Phase::Finished;
    ended.exit_code = 81;
    ended.status = 81;
    EXPECT_EQ(station::live_line(ended, 200, "waiting"),
              "/dev/pts/3         S25 v16    exit 81: no acknowledge from the mobile");
    EXPECT_EQ(station::event_line(ended, 12.34),
              "   12.3 s  /dev/pts/3  S25 v16  exit 81: no acknowledge from the mobile");
    ended.stopped = true;
    EXPECT_EQ(station::result_text(ended), "stopped: exit 81: no acknowledge from the mobile");
    ended.exit_code.reset();
    ended.status.reset();
    ended.signal = 9;
    EXPECT_EQ(station::result_text(ended),
              "stopped: ended by signal 9: no acknowledge from the mobile");

    PhoneRun waiting;
    waiting.port = "sim:family=1";
    EXPECT_EQ(station::live_line(waiting, 200, "waiting"), "sim:family=1                  waiting");
}

TEST(StationDisplay, SummarisesAndWritesTheResults) {
    PhoneRun done = run_of(kUpToTransfer);
    (void)station::apply_event(
        done,
        R"({"event":"end","t":15,"exit_code":0,"status":0,"seconds":15,"last_message":{"number":91,"text":"ok"},"statistics":{"interruptions":0},"phone_before":null,"phone_after":{"project":"S25","version":42,"date":"12.03.01"}})");
    done.phase = Phase::Finished;
    done.status = 0;
    done.wall_seconds = 15.04;
    done.folder = "/tmp/x/pts-3";
    PhoneRun refused;
    refused.port = "/dev/ttyUSB7";
    refused.phase = Phase::Finished;
    refused.not_started = "cannot make the folder /tmp/x/ttyUSB7: Permission denied";
    EXPECT_EQ(station::summary({&done, &refused}),
              "PORT         BEFORE       AFTER        SECONDS  RESULT\n"
              "/dev/pts/3   S25 v16      S25 v42      15.0     updated\n"
              "/dev/ttyUSB7                           0.0      not started: cannot make the folder "
              "/tmp/x/ttyUSB7: Permission denied\n"
              "1 of 2 phones updated\n");
    EXPECT_EQ(
        station::json::write(station::results({{&done}, {&refused}}, false)),
        R"({"runs":[)"
        R"({"port":"/dev/pts/3","folder":"/tmp/x/pts-3","phone":1,"result":"updated","exit_code":0,"status":0,"signal":null,"seconds":15.04,)"
        R"("message":{"number":91,"text":"ok"},"phone_before":{"project":"S25","version":16,"date":"14.03.00"},)"
        R"("phone_after":{"project":"S25","version":42,"date":"12.03.01"},"statistics":{"interruptions":0},"error":null},)"
        R"({"port":"/dev/ttyUSB7","folder":"","phone":1,"result":"not_started","exit_code":null,"status":null,"signal":null,"seconds":0,)"
        R"("message":null,"phone_before":null,"phone_after":null,"statistics":null,"error":"cannot make the folder /tmp/x/ttyUSB7: Permission denied"}]})");
}

TEST(StationSetup, NamesEachPortsFolder) {
    const std::vector<std::string> ports = {"/dev/ttyUSB0",
                                            "/dev/pts/3",
                                            "rfc2217://ts1.lab:2001",
                                            "sim:family=1,flash_dump=/tmp/f.bin",
                                            "sim:family=1,flash_dump=/tmp/f.bin",
                                            "/dev/../..",
                                            "-x",
                                            "/dev/ttyUSB0/",
                                            "ttyUSB0"};
    EXPECT_EQ(
        station::folder_names(ports),
        (std::vector<std::string>{
            "ttyUSB0", "pts-3", "rfc2217-ts1.lab-2001", "sim-family=1,flash_dump=-tmp-f.bin",
            "sim-family=1,flash_dump=-tmp-f.bin-2", "..-..", "port-x", "ttyUSB0-", "ttyUSB0-2"}));
}

TEST(StationSetup, EveryRunReadsCom1AsTorvReadsItsSettings) {
    const char* texts[] = {
        "COM = 3\nLANGUAGE = ENGLISH\n",
        "COM = 2\r\nSWITCH_ON = NO",  // DOS lines, no line feed at the end
        "COM = 4\n\x1A"
        "COM = 2\n",  // a Ctrl-Z ends the text
        "// comment without a line feed, COM = 3",
        "",
    };
    for (const char* text : texts) {
        const std::string settings = station::settings_for_com1(text);
        torv::Settings s;
        s.com_port = 0;
        ASSERT_EQ(torv::ini::parse_settings(torv::ini::text_mode(settings), s),
                  torv::ini::ParseResult::Accepted)
            << settings;
        EXPECT_EQ(s.com_port, 1) << settings;
    }
    EXPECT_EQ(station::settings_for_com1("COM = 2\nSWITCH_ON = NO"),
              "COM = 2\nSWITCH_ON = NO\nCOM = 1\n");
}

}  // namespace
