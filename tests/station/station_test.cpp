// torv-station run as an operator runs it, with a stand-in torv (fake_torv.sh) that writes the
// events of an update and ends as its port says: the lines, the summary, the results file and
// the exit status; Ctrl-C, --timeout, --jobs and --repeat; the refusals of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "station_run.h"
#include "support/child_process.h"
#include "support/pty_pair.h"

namespace {

namespace fs = std::filesystem;
using station::json::Value;
using station::test::end_of;
using station::test::Ended;
using station::test::member;
using station::test::read_text;
using torv::test::ChildProcess;

class StationTest : public testing::Test {
protected:
    StationTest() {
        m_dir = station::test::fresh_test_folder("torv_station");
        // COM = 2 is there to be overridden: the first test expects the run's own COM line after
        // it.
        std::ofstream(m_dir / "TORV.INI") << "COM = 2\nLANGUAGE = ENGLISH\n";
        std::ofstream(m_dir / "s25.xbi") << "an image\n";
    }
    ~StationTest() override { fs::remove_all(m_dir); }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                        ChildProcess::Input input = ChildProcess::Input::None) {
        // env changes to m_dir before it runs the station, so the test process keeps its own
        // working folder. env then becomes the station, without a new process, so pid() is the
        // station's and signals reach it directly.
        std::vector<std::string> argv{"/usr/bin/env", "-C", m_dir.string(), STATION_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, std::vector<std::string>{"TERM=dumb"}, input);
    }
    // The temporary child lives until end_of has returned, and its destructor then closes the
    // pipe. end_of allows 60 seconds before it kills the station, which would show as status -1.
    Ended run(const std::vector<std::string>& args) { return end_of(*start(args)); }

    // The fake torv, the folder and the results file, then `args`.
    std::vector<std::string> with_fake(std::vector<std::string> args) const {
        // The options go in front because `args` may hold a "--": behind that they would no longer
        // be the station's own.
        args.insert(args.begin(),
                    {"--torv", FAKE_TORV_PATH, "--dir", "out", "--json", "results.json"});
        return args;
    }
    [[nodiscard]] Value results() const {
        return station::test::results_in(m_dir / "results.json");
    }
    // Returns a reference into `results`, which must outlive it; a temporary is good only within
    // the same expression. With too few runs it records a failure and returns a null value, so
    // that the checks after it can still run.
    static const Value& runs(const Value& results, std::size_t i) {
        static const Value none;
        const auto& list = station::test::list_of(results, "runs");
        if (list.size() <= i) {
            ADD_FAILURE() << "no run " << i << " in " << station::json::write(results);
            return none;
        }
        return list[i];
    }

    // The station with its standard output on a terminal of `rows` x `columns`: what the
    // terminal showed.
    struct Screen {
        int status = -1;
        std::string output;  // its standard error
        std::string screen;
    };
    // Only standard output goes to the terminal; standard error stays on the child's pipe and ends
    // up in `output`. with_fake is applied here, so callers leave its options out.
    Screen on_terminal(unsigned short rows, unsigned short columns,
                       const std::vector<std::string>& args) {
        torv::test::PtyPair terminal;
        EXPECT_TRUE(terminal.ok());
        const winsize size{rows, columns, 0, 0};
        // The size is set before the station starts, so it is already there whenever the station
        // asks for it.
        EXPECT_EQ(::ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
        // exec puts the station in the shell's place, so the status that end_of sees is the
        // station's own.
        std::string command = "exec " + std::string(STATION_PATH);
        for (const std::string& a : with_fake(args)) {
            // The quotes keep the shell from splitting or expanding an argument; an argument must
            // not hold a single quote itself.
            command += " '" + a + "'";
        }
        ChildProcess station({"/usr/bin/env", "-C", m_dir.string(), "TERM=xterm", "/bin/sh", "-c",
                              command + " >" + terminal.slave()});
        const Ended e = end_of(station);
        const std::vector<uint8_t> bytes = terminal.read(1 << 20, 500);
        return {e.status, e.output, std::string(bytes.begin(), bytes.end())};
    }

    // Waits for a line with each of `texts`, in whatever order the runs get there.
    static bool wait_for_all(ChildProcess& station, std::vector<std::string> texts) {
        // Each line strikes off every text it holds. The 20 seconds are for each line, not for the
        // whole wait. Lines read here are not kept in skipped(), so the output that end_of returns
        // later lacks them.
        while (!texts.empty()) {
            const auto line = station.read_line(20000);
            if (!line) {
                ADD_FAILURE() << "no line with " << texts.front();
                return false;
            }
            std::erase_if(texts,
                          [&](const std::string& t) { return line->find(t) != std::string::npos; });
        }
        return true;
    }

    fs::path m_dir;
};

TEST_F(StationTest, SaysWhichPhonesWereUpdatedAndWhichNot) {
    // What follows "--" is meant for torv: /nocheck turns up in the arguments that torv.out
    // records.
    const Ended e = run(with_fake({"s25.xbi", "fake:ok/a", "fake:fail=81:81", "fake:ok/b",
                                   "fake:fail=1024:232", "--", "/nocheck"}));
    // In these tests the status equals the number of updates that did not succeed, here two of
    // four.
    EXPECT_EQ(e.status, 2) << e.output;
    // A line each time a phone begins a step, and when it ends.
    EXPECT_NE(e.output.find("fake:ok/a  S25 v16  transfer\n"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("fake:ok/b  S25 v42  updated\n"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("fake:fail=81:81  S25 v16  exit 81: no acknowledge from the mobile\n"),
              std::string::npos)
        << e.output;
    // The text stops before the seconds, which differ from run to run.
    EXPECT_NE(e.output.find("PORT               BEFORE       AFTER        SECONDS  RESULT\n"
                            "fake:ok/a          S25 v16      S25 v42      "),
              std::string::npos)
        << e.output;
    EXPECT_NE(e.output.find("  exit 1024: no acknowledge from the mobile\n2 of 4 phones updated\n"),
              std::string::npos)
        << e.output;

    const Value r = results();
    // A port fake:fail=CODE:STATUS sets the two apart. A process can hand back only 8 bits as its
    // status, so 1024 cannot arrive that way: the file must give exit_code 1024 beside status 232.
    const struct {
        const char* port;
        const char* result;
        const char* exit_code;
        const char* status;
        const char* after;
    } expected[] = {
        {"fake:ok/a", "updated", "0", "0", R"({"project":"S25","version":42,"date":"12.03.01"})"},
        {"fake:fail=81:81", "failed", "81", "81", "null"},
        {"fake:ok/b", "updated", "0", "0", R"({"project":"S25","version":42,"date":"12.03.01"})"},
        {"fake:fail=1024:232", "failed", "1024", "232", "null"},
    };
    // The runs are listed in the order of the ports on the command line, whichever ended first.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Value& run = runs(r, i);
        EXPECT_EQ(member(run, "port"), expected[i].port);
        EXPECT_EQ(member(run, "result"), expected[i].result) << i;
        EXPECT_EQ(member(run, "exit_code"), expected[i].exit_code) << i;
        EXPECT_EQ(member(run, "status"), expected[i].status) << i;
        EXPECT_EQ(member(run, "phone_before"),
                  R"({"project":"S25","version":16,"date":"14.03.00"})");
        EXPECT_EQ(member(run, "phone_after"), expected[i].after) << i;
        EXPECT_NE(run.member("seconds"), nullptr);
    }
    // member() gives an object back as JSON, so the \n in this raw string is a backslash and an n,
    // not a line break.
    EXPECT_EQ(member(runs(r, 0), "message"),
              R"({"number":91,"text":"software-update was successfully done with SW: S25  !\n"})");
    // 20 characters reach just past the first key and its colon; the value is left unchecked.
    EXPECT_EQ(member(runs(r, 0), "statistics").substr(0, 20), R"({"last_programming":)");
    EXPECT_EQ(member(runs(r, 1), "statistics"), "null");

    // Each run in its own folder, with the settings it read, its output and its events.
    EXPECT_EQ(member(runs(r, 2), "folder"), (m_dir / "out/fake-ok-b").string());
    const fs::path folder = m_dir / "out/fake-ok-a";
    // The operator's settings are kept whole and the run's COM line is added at the end; torv.out
    // below shows that COM = 1 is the one in use.
    EXPECT_EQ(read_text(folder / "TORV.INI"), "COM = 2\nLANGUAGE = ENGLISH\nCOM = 1\n");
    // The image is named from inside the run's folder: two levels up from out/fake-ok-a is m_dir.
    EXPECT_EQ(read_text(folder / "torv.out"),
              "arguments: /nocheck ../../s25.xbi\nsettings: COM = 1\nports: none none none\n"
              "boot timeout: none\n");
    const std::string events = read_text(folder / "events.jsonl");
    EXPECT_EQ(events.substr(0, 19), R"({"event":"start","t)");
    // One event to a line, so the newlines count the events of a successful run.
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 16);
}

TEST_F(StationTest, CtrlCStopsEveryRunThroughItsOwnEnd) {
    auto station = start(with_fake({"s25.xbi", "fake:wait/a", "fake:ok", "fake:wait/b"}));
    // Both waiting phones must be in transfer and the third must be done before the signal, or the
    // results below would depend on timing.
    ASSERT_TRUE(
        wait_for_all(*station, {"fake:wait/a  S25 v16  transfer", "fake:wait/b  S25 v16  transfer",
                                "fake:ok  S25 v42  updated"}));
    ::kill(station->pid(), SIGINT);
    // The signal went to the station alone, where a terminal would send Ctrl-C to the whole
    // foreground group. That the runs end is therefore the station's doing.
    const Ended e = end_of(*station);
    EXPECT_EQ(e.status, 2) << e.output;
    EXPECT_NE(e.output.find("stopping every run (once more to end at once)"), std::string::npos)
        << e.output;
    const Value r = results();
    for (const std::size_t i : {0U, 2U}) {
        EXPECT_EQ(member(runs(r, i), "result"), "stopped");
        // It ended by its own way, with the code it gives a stop.
        EXPECT_EQ(member(runs(r, i), "exit_code"), "100");
        EXPECT_EQ(member(runs(r, i), "message"), R"({"number":12,"text":"stopped"})");
    }
    // A run that was over before the signal keeps its result.
    EXPECT_EQ(member(runs(r, 1), "result"), "updated");
}

TEST_F(StationTest, ASecondCtrlCKillsWhatStillRuns) {
    auto station = start(with_fake({"s25.xbi", "fake:stuck", "fake:wait"}));
    ASSERT_TRUE(
        wait_for_all(*station, {"fake:stuck  S25 v16  transfer", "fake:wait  S25 v16  transfer"}));
    ::kill(station->pid(), SIGINT);
    // This line proves that the first signal has been dealt with and that fake:wait has ended by
    // itself. Sent earlier, the second signal could kill that run too, and its exit code 100 would
    // be lost.
    ASSERT_TRUE(station->wait_for_line("fake:wait  S25 v16  stopped: exit 100", 20000))
        << station->skipped();
    ::kill(station->pid(), SIGINT);
    // 5 seconds instead of 60: after the second signal nothing is left to wait for. If the station
    // hangs, end_of kills it and the status is -1.
    const Ended e = end_of(*station, 5000);
    EXPECT_EQ(e.status, 2) << e.output;
    EXPECT_NE(e.output.find("torv-station: stopping at once\n"), std::string::npos) << e.output;
    const Value r = results();
    EXPECT_EQ(member(runs(r, 0), "result"), "stopped");
    // 9 is SIGKILL. A killed process has no exit code, hence the null below, while the result
    // still reads "stopped".
    EXPECT_EQ(member(runs(r, 0), "signal"), "9");
    EXPECT_EQ(member(runs(r, 0), "exit_code"), "null");
    EXPECT_EQ(member(runs(r, 1), "exit_code"), "100");
}

TEST_F(StationTest, EndsARunAtItsTimeout) {
    const Ended e = run(with_fake({"--timeout", "1", "s25.xbi", "fake:wait", "fake:ok"}));
    EXPECT_EQ(e.status, 1) << e.output;
    // The run ends with exit 100, as after Ctrl-C; the result "timed_out" is what tells the two
    // apart.
    EXPECT_NE(e.output.find("fake:wait  S25 v16  timed out: exit 100: stopped\n"),
              std::string::npos)
        << e.output;
    EXPECT_EQ(member(runs(results(), 0), "result"), "timed_out");
    // The limit is also handed on to torv, whose output says "none" when no --timeout is given, as
    // in the first test.
    EXPECT_NE(read_text(m_dir / "out/fake-wait/torv.out").find("boot timeout: 1\n"),
              std::string::npos);
}

TEST_F(StationTest, RunsAtMostJobsAtOnce) {
    const Ended e = run(with_fake({"--jobs", "1", "s25.xbi", "fake:ok", "fake:fail=30:30"}));
    EXPECT_EQ(e.status, 1) << e.output;
    // With one job the second port may start only after the first has ended, so the places of the
    // two lines in the output show the order.
    const auto first_end = e.output.find("fake:ok  S25 v42  updated");
    const auto second_start = e.output.find("fake:fail=30:30  started");
    ASSERT_NE(first_end, std::string::npos) << e.output;
    EXPECT_GT(second_start, first_end) << e.output;
}

TEST_F(StationTest, UpdatesTheNextPhoneOnAPortAfterEnter) {
    // The keys need a pipe; without it standard input is /dev/null and type() returns false.
    auto station = start(with_fake({"--repeat", "s25.xbi", "fake:ok", "fake:fail=81:81"}),
                         ChildProcess::Input::Pipe);
    ASSERT_TRUE(
        wait_for_all(*station, {"fake:ok  S25 v42  updated", "fake:fail=81:81  S25 v16  exit 81"}));
    // 2 and Enter: the second port; Enter: the port that has waited longest; q: no more.
    ASSERT_TRUE(station->type("2\n"));
    // Each key waits for the end of the update before it. Once the second port has run again,
    // fake:ok is the one that has waited longest, so a bare Enter has to pick it.
    ASSERT_TRUE(station->wait_for_line("fake:fail=81:81  S25 v16  exit 81", 20000))
        << station->skipped();
    ASSERT_TRUE(station->type("\n"));
    ASSERT_TRUE(station->wait_for_line("fake:ok  S25 v42  updated", 20000)) << station->skipped();
    ASSERT_TRUE(station->type("q\n"));
    const Ended e = end_of(*station);
    EXPECT_EQ(e.status, 2) << e.output;  // one phone failed twice
    const Value r = results();
    // With --repeat each port is one run that holds a list of updates. These references point into
    // `r`, which must stay alive while they are used.
    const auto& first = std::get<station::json::Array>(runs(r, 0).member("updates")->data);
    const auto& second = std::get<station::json::Array>(runs(r, 1).member("updates")->data);
    ASSERT_EQ(first.size(), 2U);
    ASSERT_EQ(second.size(), 2U);
    // The second update on a port gets a folder of its own, with .2 at the end, so the files of
    // the first are kept.
    EXPECT_EQ(member(first[1], "folder"), (m_dir / "out/fake-ok.2").string());
    EXPECT_EQ(member(second[1], "phone"), "2");
    EXPECT_EQ(member(second[1], "exit_code"), "81");
}

TEST_F(StationTest, RewritesALineForEachPhoneOnATerminal) {
    // 120 columns: a line fits; at 80 it is cut.
    const Screen s = on_terminal(24, 120, {"--timeout", "1", "s25.xbi", "fake:wait", "fake:ok"});
    EXPECT_EQ(s.status, 1) << s.output;
    const std::string& screen = s.screen;
    // Two lines, drawn again in place: up two lines, and cleared below.
    EXPECT_NE(screen.find("\r\x1b[2A\x1b[J"), std::string::npos) << screen;
    // The bar has 20 cells, so 50% fills 10 of them.
    EXPECT_NE(screen.find("fake:wait          S25 v16    transfer         [##########----------]  "
                          "50%  65.5 kB/s  0:01 left\n"),
              std::string::npos)
        << screen;
    // The newline follows the text directly, so the terminal must pass it on without adding a
    // carriage return.
    EXPECT_NE(screen.find("fake:ok            S25 v42    updated\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("fake:wait          S25 v16    timed out: exit 100: stopped\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("1 of 2 phones updated"), std::string::npos) << screen;
}

TEST_F(StationTest, ShowsWhatFitsOnTheScreenAndTheRestInTheSummary) {
    // With 4 rows only 3 lines can be drawn again in place: two ports and one line for the other 5
    // - 2 = 3.
    const Screen s = on_terminal(
        4, 120, {"s25.xbi", "fake:ok/1", "fake:ok/2", "fake:ok/3", "fake:ok/4", "fake:ok/5"});
    EXPECT_EQ(s.status, 0) << s.output;
    // Three lines below the top: two ports and the count of the others.
    EXPECT_NE(s.screen.find("\r\x1b[3A\x1b[J"), std::string::npos) << s.screen;
    // Going up four lines would mean that the drawing had used the full height of the screen.
    EXPECT_EQ(s.screen.find("\x1b[4A"), std::string::npos) << s.screen;
    EXPECT_NE(
        s.screen.find(
            "fake:ok/2          S25 v42    updated\n... and 3 more ports (all in the summary)\n"),
        std::string::npos)
        << s.screen;
    // fake:ok/5 is among the ports counted as "more", so a line that begins with it is expected
    // from the summary.
    EXPECT_NE(s.screen.find("\nfake:ok/5 "), std::string::npos) << s.screen;
    EXPECT_NE(s.screen.find("5 of 5 phones updated"), std::string::npos) << s.screen;
}

TEST_F(StationTest, RefusesWhatItCannotRun) {
    // 126 is expected for a command line that makes no sense, 127 for one that is well formed but
    // names something that cannot be used, such as a missing image or a folder in its place.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{}, 126, "torv-station: no IMAGE and no PORT\nTry 'torv-station --help'"},
        {{"s25.xbi"}, 126, "torv-station: no PORT\n"},
        {{"--jobs", "0", "s25.xbi", "fake:ok"}, 126, "--jobs: '0' is not a number from 1 to 1000"},
        {{"--colour", "s25.xbi", "fake:ok"}, 126, "unknown option '--colour'"},
        {{"s25.xbi", "/dev/ttyUSB9", "/dev/ttyUSB9"}, 126, "the port /dev/ttyUSB9 is given twice"},
        {{"--list", "s25.xbi"}, 126, "--list takes no other argument but --root"},
        {{"--torv", FAKE_TORV_PATH, "none.xbi", "fake:ok"},
         127,
         "torv-station: none.xbi: no such file\n"},
        {{"--torv", "/no/torv", "s25.xbi", "fake:ok"}, 127, "/no/torv: not an executable program"},
        {{"--torv", FAKE_TORV_PATH, ".", "fake:ok"}, 127, "torv-station: .: not a regular file\n"},
        {{"--torv", FAKE_TORV_PATH, "--ini", "NONE.INI", "s25.xbi", "fake:ok"}, 127, "NONE.INI: "},
        {{"--torv", FAKE_TORV_PATH, "--json", "no/such/dir/r.json", "s25.xbi", "fake:ok"},
         127,
         "no/such/dir/r.json: No such file or directory"},
    };
    for (const auto& c : cases) {
        // The arguments go in as they stand, without with_fake, since several cases are about
        // those very options. The folder holds a good image and TORV.INI, so a case fails for the
        // reason it names.
        const Ended e = run(c.args);
        EXPECT_EQ(e.status, c.status) << e.output;
        // `text` is only a part of the output, so a message may have more before or after it.
        EXPECT_NE(e.output.find(c.text), std::string::npos) << e.output;
    }
    // A refusal must come before a run's folder is made.
    EXPECT_FALSE(fs::exists(m_dir / "out"));
    const Ended help = run({"--help"});
    // --help needs neither image nor port and succeeds, while an empty command line is refused
    // with 126.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Exit status: 0 every phone was updated"), std::string::npos);
}

}  // namespace
