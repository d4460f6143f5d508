// The trace in whole runs of torv in-process: set-up at the start, the three start records, the
// announcements, the EMV frames, the exit record written by the reporter, and trcdump reading
// the file that a run left.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/run.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "support/run_fixture.h"
#include "trace/trace.h"
#include "trace/trace_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The trace settings of a run, written into the TORV.INI it reads.
struct TraceSettings {
    // An index into kModes in run(), so only 0 to 2 are valid; 0 writes DISABLED.
    int trace_mode = 0;
    // Level 1 keeps the exit code record (269) out of the trace; the tests that look for it set 2.
    int trace_level = 1;
    int trace_group = 1;
    // Zero means that run() writes no TRACERATE line at all, so the program falls back on its own
    // rate.
    int32_t trace_rate = 0;
    int trace_port = 2;
    int emv_test = 0;
};

// Runs the whole program inside the test process against the simulated host. Inputs (TORV.INI, the
// program file, the image) live in `work`, while trace files appear in the base fixture's `dir`.
// Keeping the two apart lets a test compare the complete listing of `dir` with what the trace
// alone should leave.
class RunTraceTest : public torv::test::TraceTest {
protected:
    // `work` is a member, so it exists before this body asks for its path. Everything a run needs
    // is prepared here except TORV.INI, which run() writes late so that a test can still change
    // the settings.
    RunTraceTest() {
        host.set_working_dir(work.path());
        attach_phone("family=1");  // the phone of the demonstration image
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it.
        std::ofstream(work.file("torv")) << std::string(64, '\x90');  // the program file
        host.set_own_path(work.file("torv"));
        torv::test::write_demo_xbi(work.file("demo.xbi"));
    }

    // Writes TORV.INI from the current settings, then runs the program on demo.xbi. Settings must
    // therefore be changed before the call. An empty optional never equals 0, so `EXPECT_EQ(run(),
    // 0)` also fails when no exit code was obtained.
    std::optional<int> run() {
        // The order must match the trace mode constants: the tests assign torv::kTraceToFile and
        // torv::kTraceSerial to trace_mode, which picks the word from this table.
        static const char* kModes[] = {"DISABLED", "TO_FILE", "SERIAL"};
        std::ofstream(work.file("TORV.INI"))
            << "TRACEMODUS = " << kModes[ini.trace_mode] << "\nTRACELEVEL = " << ini.trace_level
            << "\nTRACEGROUP = " << ini.trace_group << "\nTRACEPORT = " << ini.trace_port
            << "\nEMVTEST = " << (ini.emv_test ? "YES" : "NO") << "\nSWITCH_ON = NO\n"
            << (ini.trace_rate != 0 ? "TRACERATE = " + std::to_string(ini.trace_rate) + "\n" : "");
        // argv takes pointers to mutable char, so the arguments are local arrays and not string
        // literals. The count passed is 2; the closing null follows the usual argv convention.
        char name[] = "torv";
        char file[] = "demo.xbi";
        char* argv[] = {name, file, nullptr};
        return exit_code_of([&] { torv::run(2, argv); });
    }
    TraceSettings& settings() { return ini; }

    // Declared in this class and not in the base, so it is destroyed before the base fixture's
    // members.
    torv::test::TempDir work;
    TraceSettings ini;
};

// With mode 0 the three places where a trace could show are all checked: the trace directory, the
// serial line and the screen output.
TEST_F(RunTraceTest, DefaultSettingsLeaveNoTraceAndSendNothing) {
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(dir.names().empty());
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(out().find("trace"), std::string::npos) << out();
}

TEST_F(RunTraceTest, AFileTraceHoldsTheStartRecordsAndTheExitCode) {
    settings().trace_mode = torv::kTraceToFile;
    settings().trace_level = 2;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"trace00.trc"});
    const std::string path = dir.file("trace00.trc");
    // Shown with the host's own separator between TMP and the name.
    const std::string shown = (std::filesystem::path(dir.path()) / "trace00.trc").string();
    EXPECT_NE(out().find(torv::format("\n%s", torv::message<torv::Msg::trace_to_file>(shown))),
              std::string::npos)
        << out();
    EXPECT_EQ(platform::open_file_count(), 0u);

    const torv::TraceDecoding d = decode_file(path);
    ASSERT_TRUE(d.ok());
    ASSERT_GE(d.entries.size(), 4u);
    const auto number = [&](std::size_t entry, std::size_t value) {
        return d.entries[entry].values.at(value).number;
    };
    EXPECT_EQ(d.entries[0].id, 257);
    EXPECT_EQ(number(0, 0), 0u);
    EXPECT_EQ(number(0, 1), 60u);
    EXPECT_EQ(d.entries[1].id, 258);
    EXPECT_EQ(number(1, 0), 1u);
    EXPECT_EQ(number(1, 1), 94u);
    EXPECT_EQ(d.entries[2].id, 293);
    EXPECT_EQ(d.entries[2].values.at(0).text, "Wed Feb  7 16:40:00 2001\n");
    // The exit code, then the phone's port closed, end the file.
    const std::size_t last = d.entries.size() - 1;
    EXPECT_EQ(d.entries[last].id, 265);
    EXPECT_EQ(d.entries[last - 1].id, 269);
    EXPECT_EQ(number(last - 1, 0), 0u);
}

TEST_F(RunTraceTest, AtTraceLevel1TheExitCodeIsLeftOut) {
    settings().trace_mode = torv::kTraceToFile;
    EXPECT_EQ(run(), 0);
    const torv::TraceDecoding d = decode_file(dir.file("trace00.trc"));
    // Guards the access to entries[2], the last of the three start records, which level 1 still
    // lets through.
    ASSERT_GE(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[2].id, 293);
    // Searches every record instead of one position, so an exit code written anywhere in the file
    // fails the test.
    for (const auto& e : d.entries) {
        EXPECT_NE(e.id, 269);
    }
}

// Calls the reporter directly, without run(), to show that ending through it is enough to write
// the exit record and close the trace.
TEST_F(RunTraceTest, AnEndThroughTheReporterWritesItsExitCodeAndClosesTheFile) {
    std::string path;
    // The call fills in `path`, which is needed later to decode the file. The ASSERT stops the
    // test if no file was opened, as nothing after it would mean anything.
    ASSERT_EQ(torv::trace_file_open(path, host.own_path(), torv::kTraceToFile), 1);
    // Without level 2 the filter would drop record 269, the one this test waits for.
    torv::set_trace_filter(1, 2);
    // The error number doubles as the exit code. Because the end is caught in-process, the full
    // 1017 can be compared; a real process status keeps only 8 bits and would give 249.
    EXPECT_EQ(exit_code_of(
                  [] { torv::report_exit("pcboot\\torv_c", torv::kOperatorError, 1017, nullptr); }),
              1017);
    EXPECT_FALSE(torv::trace_file_active());
    EXPECT_EQ(platform::open_file_count(), 0u);
    const torv::TraceDecoding d = decode_file(path);
    // Exactly one record: the start records belong to a whole run, and none took place here.
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].id, 269);
    EXPECT_EQ(d.entries[0].values.at(0).number, 1017u);
}

TEST_F(RunTraceTest, TheEmvTestFramesTheRunOnTheTracePort) {
    settings().trace_mode = torv::kTraceSerial;
    settings().emv_test = 1;
    EXPECT_EQ(run(), 0);
    // Start, command line read, update software read, around the erase, the status after the
    // last of the three records (three sent, none repeated), end.
    EXPECT_EQ(received(), (Bytes{0x02, 0x00, 0x02, 0x02, 0x10, 0x12, 0x02, 0x11, 0x13,
                                 0x02, 0x20, 0x22, 0x02, 0x21, 0x23, 0x06, 0x30, 0x03,
                                 0x00, 0x00, 0x00, 0x35, 0x03, 0x40, 0x00, 0x43}));
    EXPECT_NE(out().find(torv::format("\n%s", torv::message<torv::Msg::trace_to_port>(2, 57.6))),
              std::string::npos)
        << out();
    EXPECT_EQ(torv::uart_is_open(kTraceIndex), 0);
    EXPECT_EQ(err(), "");
}

TEST_F(RunTraceTest, TheAnnouncedRateIsTheTraceRate) {
    settings().trace_mode = torv::kTraceSerial;
    settings().trace_rate = 19200;
    settings().emv_test = 1;  // the EMV frames of the start and the end go out
    monitor(19200);
    EXPECT_EQ(run(), 0);
    EXPECT_NE(out().find(torv::message<torv::Msg::trace_to_port>(2, 19.2)), std::string::npos)
        << out();
    // The monitor at 19200 baud reads the frames; closing the port put the old rate back.
    const auto bytes = received();
    const torv::TraceDecoding d = torv::decode_trace(bytes, torv::TraceSource::Serial);
    EXPECT_TRUE(d.ok());
    EXPECT_FALSE(d.entries.empty());
    EXPECT_NE(cable.a().config().baud, 19200u);
}

// An operator who presses Ctrl-C as soon as the run has taken it over, and answers 'n'.
class CtrlCOnceHandled final : public platform::SimPeer {
public:
    explicit CtrlCOnceHandled(platform::SimHost& host) : m_host(host) {}
    // The handler can only be read by replacing it, as set_signal returns the previous one. It is
    // swapped for "ignore" and put straight back, so the program's own handler stays in force. The
    // break is raised only once that handler is torv::handle_user_break.
    void run(uint64_t /*now_ns*/) override {
        const platform::SignalHandler handler =
            platform::set_signal(platform::kSigInt, platform::kSignalIgnore);
        platform::set_signal(platform::kSigInt, handler);
        if (!m_pressed && handler == &torv::handle_user_break) {
            // Set before the break is raised, so that a further call of run(), even one made while
            // the break is being handled, cannot press Ctrl-C a second time.
            m_pressed = true;
            m_host.raise_break();
            m_host.press('n');
        }
    }

private:
    platform::SimHost& m_host;
    bool m_pressed = false;
};

TEST_F(RunTraceTest, CtrlCAsksTheQuestionFromTheStartAndBreakCheckingIsOn) {
    CtrlCOnceHandled operator_at_the_keyboard(host);
    host.add_peer(&operator_at_the_keyboard);
    EXPECT_EQ(run(), 0);
    host.remove_peer(&operator_at_the_keyboard);
    EXPECT_TRUE(platform::break_checking());
    EXPECT_NE(out().find(torv::message_text(torv::Msg::quit_question)), std::string::npos) << out();
}

// trcdump as a user runs it, on the trace file of a run.
class TrcdumpTest : public RunTraceTest {
protected:
    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // `args` goes to the shell unquoted, so a test can pass several options or an input
    // redirection such as "< file". Standard output and standard error are captured in separate
    // files inside `dir`.
    Result trcdump(const std::string& args) {
        const std::string out_file = dir.file("stdout");
        const std::string err_file = dir.file("stderr");
        const std::string command =
            std::string(TRCDUMP_PATH) + " " + args + " >" + out_file + " 2>" + err_file;
        const int raw = std::system(command.c_str());
        // Status -1 means that the program did not exit normally, for example because of a signal.
        // Both files are read here, before the lines below delete them.
        Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out_file), slurp(err_file)};
        std::remove(out_file.c_str());
        std::remove(err_file.c_str());
        return r;
    }
    // A file that cannot be opened gives an empty string, the same as an empty file.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Leaves a level 2 file trace and returns its path. The name is fixed because the first trace
    // file in an empty `dir` is trace00.trc.
    std::string traced_run() {
        settings().trace_mode = torv::kTraceToFile;
        settings().trace_level = 2;
        EXPECT_EQ(run(), 0);
        return dir.file("trace00.trc");
    }
};

TEST_F(TrcdumpTest, DecodesTheTraceFileOfARun) {
    const std::string path = traced_run();
    const Result r = trcdump(path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The start records, the host, the phone checks, the boot of the phone, the update steps
    // (group 1 and the raw records), the end.
    EXPECT_EQ(r.out,
              "00000000    257 StartMarker  0  60\n"
              "00000008    258 ProgramVersion  1  94\n"
              "00000010    293 StartTime  \"Wed Feb  7 16:40:00 2001\\n\"\n"
              "0000002E    275 CpuInfo\n"
              "00000032    276 CpuName  \"Pentium\"\n"
              "0000003E    277 CpuClock  99.01908714\n"
              "0000004A    295 HostDos  6  22\n"
              "00000052    282 Battery  3900  3500\n"
              "0000005A    281 IgnitionGood\n"
              "0000005E    283 ProjectNames  \"S25\"  \"S25\"\n"
              "0000006A    285 SwVersions  16  32\n"
              "00000072    286 SwDates  \"14.03.00\"  \"12.03.01\"\n"
              "00000088    291 SwitchOffRepeat  0\n"
              "0000008E    292 SwitchOffSent\n"
              "00000092    259 UpdateState  \"Anbooten Plix/HiPlix\"\n"
              "000000AB    272 IgnitionPulse  210\n"
              "000000B1    271 BootBlocksSent\n"
              "000000B5    262 WaitBlockStart  3\n"
              "000000BB    516 AnswerBlockData  [0 bytes]\n"
              "000000BF    259 UpdateState  \"TestSwSenden\"\n"
              "000000D0    262 WaitBlockStart  3\n"
              "000000D6    516 AnswerBlockData  [0 bytes]\n"
              "000000DA    259 UpdateState  \"Flash-Code anfordern\"\n"
              "000000F3    541 ControlBlockSent  [3 bytes] 02 32 00\n"
              "000000FA    262 WaitBlockStart  3\n"
              "00000100    516 AnswerBlockData  [5 bytes] 01 01 5B 01 5B\n"
              "00000109    259 UpdateState  \"FlashCode checken\"\n"
              "0000011F    259 UpdateState  \"Flashgroesse anfordern\"\n"
              "0000013A    541 ControlBlockSent  [2 bytes] 01 21\n"
              "00000140    262 WaitBlockStart  3\n"
              "00000146    516 AnswerBlockData  [2 bytes] 08 00\n"
              "0000014C    259 UpdateState  \"Flashgroesse auswerten\"\n"
              "00000167    259 UpdateState  \"bei OS != DOS Kommunik.timings anpassen\"\n"
              "00000193    259 UpdateState  \"FlashLoeschmethode installieren\"\n"
              "000001B7    259 UpdateState  \"FlashCodePart loeschen\"\n"
              "000001D2    259 UpdateState  \"Flash loeschen ... \"\n"
              "000001EA    541 ControlBlockSent  [3 bytes] 02 50 10\n"
              "000001F1    262 WaitBlockStart  200\n"
              "000001F7    516 AnswerBlockData  [1 bytes] 10\n"
              "000001FC    259 UpdateState  \"EraseInfo auswerten\"\n"
              "00000214    302 Delay  20\n"
              "0000021A    302 Delay  10\n"
              "00000220    541 ControlBlockSent  [4 bytes] 03 A0 01 00\n"
              "00000228    259 UpdateState  \"Master-SW senden\"\n"
              "0000023D    267 MswTransferStart\n"
              "00000241    317 LineQuality  0  0  0  0\n"
              "00000255    261 MswDone  10\n"
              "0000025B    262 WaitBlockStart  10\n"
              "00000261    516 AnswerBlockData  [50 bytes] 30 31 2E 30 32 2E 30 31 31 30 3A 30 30 "
              "3A 30 30 30 37 2E 30 32 2E 30 31 31 36 3A 34 30 3A 32 35 00 00 00 00 00 00 00 00 01 "
              "5B 01 00 01 00 00 00 00 00\n"
              "00000297    259 UpdateState  \"Master-SW senden\"\n"
              "000002AC    259 UpdateState  \"TORV beenden und aufraeumen\"\n"
              "000002CC    269 ExitCode  0\n"
              "000002D2    265 PhonePortClosed\n");

    const Result ranged = trcdump("--ids=258-269 -g 1 " + path);
    EXPECT_EQ(ranged.status, 0);
    EXPECT_EQ(ranged.out,
              "00000008    258 ProgramVersion  1  94\n"
              "00000092    259 UpdateState  \"Anbooten Plix/HiPlix\"\n"
              "000000B5    262 WaitBlockStart  3\n"
              "000000BF    259 UpdateState  \"TestSwSenden\"\n"
              "000000D0    262 WaitBlockStart  3\n"
              "000000DA    259 UpdateState  \"Flash-Code anfordern\"\n"
              "000000FA    262 WaitBlockStart  3\n"
              "00000109    259 UpdateState  \"FlashCode checken\"\n"
              "0000011F    259 UpdateState  \"Flashgroesse anfordern\"\n"
              "00000140    262 WaitBlockStart  3\n"
              "0000014C    259 UpdateState  \"Flashgroesse auswerten\"\n"
              "00000167    259 UpdateState  \"bei OS != DOS Kommunik.timings anpassen\"\n"
              "00000193    259 UpdateState  \"FlashLoeschmethode installieren\"\n"
              "000001B7    259 UpdateState  \"FlashCodePart loeschen\"\n"
              "000001D2    259 UpdateState  \"Flash loeschen ... \"\n"
              "000001F1    262 WaitBlockStart  200\n"
              "000001FC    259 UpdateState  \"EraseInfo auswerten\"\n"
              "00000228    259 UpdateState  \"Master-SW senden\"\n"
              "0000023D    267 MswTransferStart\n"
              "00000255    261 MswDone  10\n"
              "0000025B    262 WaitBlockStart  10\n"
              "00000297    259 UpdateState  \"Master-SW senden\"\n"
              "000002AC    259 UpdateState  \"TORV beenden und aufraeumen\"\n"
              "000002CC    269 ExitCode  0\n"
              "000002D2    265 PhonePortClosed\n");
    EXPECT_EQ(trcdump("-i 0x101 --ids 293 " + path).out,
              "00000000    257 StartMarker  0  60\n"
              "00000010    293 StartTime  \"Wed Feb  7 16:40:00 2001\\n\"\n");
    EXPECT_EQ(trcdump("-g 4 " + path).out, "");
}

TEST_F(TrcdumpTest, ATruncatedFileEndsWithStatus1AndTheOffset) {
    const std::string path = traced_run();
    // The last record (265, no payload) and the last byte of the exit code's.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 5);
    const Result r = trcdump("-i 257-258 -i 269 " + path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "00000000    257 StartMarker  0  60\n"
              "00000008    258 ProgramVersion  1  94\n");
    EXPECT_EQ(r.err, "trcdump: " + path +
                         ": offset 716 (000002CCh): truncated record 269: payload of 2 bytes, 1 "
                         "present\n");
}

TEST_F(TrcdumpTest, UsageHelpVersionAndUnreadableInput) {
    const Result help = trcdump("--help");
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can only match at the very beginning, so this tests that the help
    // starts with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: trcdump [OPTION]... [FILE]\n", 0), 0u);
    EXPECT_EQ(trcdump("-V").out, "trcdump (torv) 1.94\n");

    const Result bad = trcdump("--frobnicate");
    // Status 2 stands for wrong usage and for input or output that fails, as opposed to status 1
    // for a truncated trace.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "trcdump: unknown option '--frobnicate'\nTry 'trcdump --help' for more "
              "information.\n");
    EXPECT_EQ(trcdump("--ids=9-3 x").status, 2);

    const Result missing = trcdump(dir.file("none.trc"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "trcdump: " + dir.file("none.trc") + ": No such file or directory\n");
}

TEST_F(TrcdumpTest, ADirectoryOrAFullOutputIsOneLineAndStatus2) {
    const std::string path = traced_run();
    std::filesystem::create_directories(dir.file("folder"));
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("folder"), "trcdump: " + dir.file("folder") + ": it is a directory\n"},
#ifndef _WIN32  // Windows's command interpreter gives a program no directory for its input
        {"< " + dir.file("folder"), "trcdump: standard input: it is a directory\n"},
#endif
    };
    for (const auto& [args, err] : cases) {
        const Result r = trcdump(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, err) << args;
        EXPECT_EQ(r.out, "") << args;
    }
#ifndef _WIN32  // Windows has no /dev/full
    for (const std::string& args : {path, std::string("--help")}) {
        const std::string command = std::string(TRCDUMP_PATH) + " " + args + " >/dev/full 2>&1";
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2) << args;
    }
#endif
}

TEST_F(TrcdumpTest, ReadsACapturedSerialTraceFromStandardInput) {
    // After the three bytes B6 6B B6 come the id 0D 01 (269), the length 02 00 and the value 64 00
    // (100), all low byte first. That makes 9 bytes, so the EMV frame starts at offset 9. Its data
    // 00 02 and 03 00 are 512 sent and 3 repeated.
    const Bytes capture = {0xB6, 0x6B, 0xB6, 0x0D, 0x01, 0x02, 0x00, 0x64,
                           0x00, 0x06, 0x30, 0x00, 0x02, 0x03, 0x00, 0x37};
    const std::string path = dir.file("capture.bin");
    // Binary mode keeps the bytes unchanged, and the temporary stream closes the file before
    // trcdump opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(capture.data()), std::streamsize(capture.size()));
    const Result r = trcdump("-s < " + path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "00000000    269 ExitCode  100\n"
              "00000009  EMV 30h transmission status  sent 512, repeated 3\n");
    // Here the capture is named as a file and -s is left out, yet the record is still found behind
    // its lead bytes; --no-emv drops only the frame's line.
    EXPECT_EQ(trcdump("--no-emv " + path).out, "00000000    269 ExitCode  100\n");
}

}  // namespace
