// The event stream of whole runs (TORV_EVENTS), in-process against the simulated phone: every line
// is an object of the schema, the steps come in the run's order, and the end says how the run
// ended, with what the phone reported before and after.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_fixture.h"

namespace {

// Steps are compared as a whole list, so a missing, extra or reordered step fails. The end parts
// are raw JSON text searched for in the last line, so they have to match the stream's member order
// and spacing exactly.
struct EventCase {
    std::string name;
    std::string phone;  // options of the simulated phone on COM1
    bool damaged_image = false;
    int exit_code = 0;
    std::vector<std::string> steps;  // in this order, and no others
    std::vector<std::string> end;    // parts of the end event
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EventCase. Failures then show the case's name.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

class EventStreamTest : public torv::test::RunTest, public testing::WithParamInterface<EventCase> {
protected:
    // Reads the file anew at each call, so call it after the run. A file that can't be opened
    // gives an empty list and no error.
    [[nodiscard]] std::vector<std::string> events() const {
        std::ifstream in(dir / "events.jsonl");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

// The value of a member as it is written ("\"boot\"", "0.250"), or "" without it.
std::string member(const std::string& line, const std::string& name) {
    // With the opening quote and the colon in the key, "t" doesn't match the tail of "event". The
    // first match in the line counts, even one inside a nested object.
    const std::string key = "\"" + name + "\":";
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const auto begin = at + key.size();
    // For a string the search starts at its closing quote, so a comma or brace within the text
    // doesn't cut it short. Other values end at the first comma or brace, which suits numbers but
    // not objects.
    const auto end =
        line.find_first_of(",}", line[begin] == '"' ? line.find('"', begin + 1) : begin);
    return line.substr(begin, end - begin);
}

TEST_P(EventStreamTest, EveryLineIsAnEventOfTheSchemaAndTheEndSaysHowTheRunEnded) {
    const EventCase& c = GetParam();
    put_ini("COM = 1\nSWITCH_ON = NO\nLANGUAGE = ENGLISH\n");
    if (c.damaged_image) {
        put_file("demo.xbi", "not an image at all");
    } else {
        put_demo_xbi();
    }
    attach_phone(c.phone);
    host.set_env("TORV_EVENTS", "events.jsonl");
    EXPECT_EQ(run_torv({"demo.xbi"}), c.exit_code) << out();

    // The script checks the form of each line against the schema; the checks below it look at the
    // order and the values.
    torv::test::ChildProcess check({"/usr/bin/python3", TORV_CHECK_EVENTS, TORV_EVENT_SCHEMA,
                                    (dir / "events.jsonl").string()});
    const auto status = check.wait(30000, true);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << check.rest(100);

    const std::vector<std::string> lines = events();
    // An ASSERT, because front() and back() on an empty list would be undefined.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(member(lines.front(), "event"), "\"message\"") << "Ini-FILE comes first";
    std::vector<std::string> steps;
    int starts = 0;
    double t = 0;
    for (const std::string& line : lines) {
        const std::string event = member(line, "event");
        // Counted before the step check, so a step passes only after exactly one start.
        starts += event == "\"start\"" ? 1 : 0;
        if (event == "\"step\"") {
            EXPECT_EQ(starts, 1) << "a step before the start: " << line;
            steps.push_back(member(line, "step"));
        }
        // A line without a time makes stod throw, which fails the test. Equal times pass; only a
        // step back fails.
        const double at = std::stod(member(line, "t"));
        EXPECT_GE(at, t) << line;
        t = at;
    }
    std::vector<std::string> wanted;
    // member() leaves the quotes on a string value, so the wanted names get them too.
    for (const std::string& s : c.steps) {
        wanted.push_back("\"" + s + "\"");
    }
    EXPECT_EQ(steps, wanted);
    const std::string& end = lines.back();
    EXPECT_EQ(member(end, "event"), "\"end\"");
    EXPECT_EQ(member(end, "exit_code"), std::to_string(c.exit_code)) << end;
    // The status is the low eight bits of the exit code: the failed update's 1112 becomes 88.
    EXPECT_EQ(member(end, "status"), std::to_string(c.exit_code & 0xFF)) << end;
    for (const std::string& part : c.end) {
        EXPECT_NE(end.find(part), std::string::npos) << part << "\n" << end;
    }
}

// The steps of a run that reaches the statistics. FailedUpdate spells out its own list, because
// its run ends in the transfer.
const std::vector<std::string> kUpdateSteps = {"contact",  "data_check",      "checks",
                                               "boot",     "update_software", "erase",
                                               "transfer", "statistics"};

INSTANTIATE_TEST_SUITE_P(
    Runs, EventStreamTest,
    testing::Values(
        EventCase{
            "WholeUpdate",
            "family=1",
            false,
            0,
            kUpdateSteps,
            {R"("phone_before":{"project":"S25","version":16,"date":"14.03.00"})",
             R"("update_operations":1,)", R"("phone_after":null)",
             R"("line_quality":{"blocks_repeated":0,"naks":0,"answer_timeouts":0,"uart_errors":0})"}},
        // The phone refuses the third data record once: the line was in doubt.
        EventCase{"RepeatedBlock",
                  "family=1,nak=data@3",
                  false,
                  0,
                  kUpdateSteps,
                  {R"("line_quality":{"blocks_repeated":1,"naks":1,)"}},
        // The phone reports error 70h for the second data record.
        EventCase{
            "FailedUpdate",
            "family=1,error=data@2:0x70:1:2:3:4",
            false,
            1112,
            {"contact", "data_check", "checks", "boot", "update_software", "erase", "transfer"},
            {R"("statistics":null)", R"("project":"S25")",
             R"("line_quality":{"blocks_repeated":0,)"}},
        EventCase{"RefusedImage",
                  "family=1",
                  true,
                  210,
                  {},
                  {R"("last_message":{"number":55,"text":"error while reading XBI-header!"})",
                   R"("phone_before":null)", R"("line_quality":null)"}}),
    [](const auto& info) { return info.param.name; });

// The console shows the same bytes with the events on as without them.
TEST(EventStreamConsole, IsTheSameWithAndWithoutEvents) {
    std::string shown[2];
    for (const bool events : {false, true}) {
        // A local fixture gives each pass its own virtual PC. TestBody is pure virtual in
        // GoogleTest and needs a body, and the using lines make protected members reachable. Only
        // the constructor and destructor run here, as nothing calls SetUp or TearDown.
        struct Run : torv::test::RunTest {
            void TestBody() override {}
            using RunTest::put_demo_xbi;
            using RunTest::put_ini;
            using RunTest::run_torv;
            using SimPcTest::host;
        } run;
        run.put_ini("COM = 1\nSWITCH_ON = YES\nLANGUAGE = ENGLISH\n");
        run.put_demo_xbi();
        if (events) {
            run.host.set_env("TORV_EVENTS", "events.jsonl");
        }
        EXPECT_EQ(run.run_torv({"demo.xbi"}), 0) << run.host.out();
        shown[events ? 1 : 0] = run.host.out() + run.host.err();
    }
    EXPECT_EQ(shown[1], shown[0]);
}

// The README's example stream is one of the schema too.
TEST(EventStreamReadme, TheExampleIsOfTheSchema) {
    std::ifstream readme(TORV_README_PATH);
    // The process id keeps test processes that run at the same time from sharing the file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("torv_readme_events_" + std::to_string(::getpid()) + ".jsonl"))
                                 .string();
    std::ofstream example(path);
    bool in_section = false;
    int lines = 0;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("## ")) {
            // Any other second-level heading ends the section. A "### " heading doesn't match the
            // prefix, so subsections still belong to it.
            in_section = line == "## Events for scripts and stations";
        } else if (in_section && line.starts_with("    {")) {
            example << line.substr(4) << "\n";
            ++lines;
        }
    }
    // Closing flushes the lines to disk before the script reads them.
    example.close();
    // Catches a renamed heading or a changed indent, with which no line would be copied.
    EXPECT_GE(lines, 10);
    torv::test::ChildProcess check(
        {"/usr/bin/python3", TORV_CHECK_EVENTS, TORV_EVENT_SCHEMA, path});
    const auto status = check.wait(30000, true);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << check.rest(100);
    std::filesystem::remove(path);
}

}  // namespace
