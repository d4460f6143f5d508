// torv-station with torv itself: eight simulated phones of mixed families at once, two of which
// fail, and Ctrl-C in the middle of three real-time transfers to phonesim on ptys.

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "station_run.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using station::json::Value;
using station::test::end_of;
using station::test::Ended;
using station::test::member;
using station::test::read_text;
using torv::test::ChildProcess;

// A folder with a technician's TORV.INI and an image of `kb` KB for a V4 phone, whose software
// carries its date (12.03.01) where the phone reads it.
class BenchTest : public testing::Test {
protected:
    void make_bench(int kb, const char* settings) {
        m_dir = station::test::fresh_test_folder("torv_bench");
        std::ofstream(m_dir / "TORV.INI") << settings;
        std::string software(static_cast<std::size_t>(kb) * 1024, '\0');
        for (std::size_t i = 0; i < software.size(); ++i) {
            software[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        }
        if (software.size() >= 0x70000) {
            software.replace(0x6FF00, 16, "12.03.0110:20:30");
        }
        std::ofstream(m_dir / "s25.bin", std::ios::binary) << software;
        ChildProcess xbitool({XBITOOL_PATH, "build", "-o", (m_dir / "s25.xbi").string(),
                              "--address", "0x10000", TORV_DEMO_HEADER,
                              (m_dir / "s25.bin").string()});
        const auto status = xbitool.wait(30000, true);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << xbitool.rest(100);
    }
    ~BenchTest() override { fs::remove_all(m_dir); }

    std::unique_ptr<ChildProcess> station(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/env", "-C",          m_dir.string(), STATION_PATH,
                                      "--torv",       TORV_PATH,     "--dir",        "out",
                                      "--json",       "results.json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv,
                                              std::vector<std::string>{"TERM=dumb", "LC_ALL=C"});
    }
    [[nodiscard]] Value results() const {
        return station::test::results_in(m_dir / "results.json");
    }
    // Whether the flash a phone wrote into its run's folder holds the image.
    [[nodiscard]] std::string compare(const std::string& folder) const {
        ChildProcess xbitool(
            {XBITOOL_PATH, "compare", (m_dir / "s25.xbi").string(), folder + "/flash.bin"});
        (void)xbitool.wait(30000, true);
        return xbitool.rest(100);
    }

    fs::path m_dir;
};

TEST_F(BenchTest, UpdatesEightSimulatedPhonesAndSaysWhichTwoFailed) {
    make_bench(512, "COM = 1\nLANGUAGE = ENGLISH\n");
    // V4 phones of both families, of other flashes, on and off; an E-Plix phone that the image's
    // ignition switch-on does not reach, and a phone that reports an error in the transfer.
    const std::vector<std::string> ports = {
        "sim:family=1,flash_dump=flash.bin",
        "sim:family=2,flash_dump=flash.bin",
        "sim:family=3,flash_dump=flash.bin",
        "sim:family=1,flash_size=16,sector_kb=128,flash_dump=flash.bin",
        "sim:family=2,running=yes,flash_dump=flash.bin",
        "sim:family=1,error=data@5:0x22,flash_dump=flash.bin",
        "sim:family=2,flash=0x0089:0x0018,flash_dump=flash.bin",
        "sim:family=1,running=yes,erase_area_ms=10,flash_dump=flash.bin",
    };
    std::vector<std::string> args{"s25.xbi"};
    args.insert(args.end(), ports.begin(), ports.end());
    auto s = station(args);
    const Ended e = end_of(*s, 240000);
    EXPECT_EQ(e.status, 2) << e.output;
    EXPECT_NE(e.output.find("6 of 8 phones updated\n"), std::string::npos) << e.output;
    // The summary's rows of the two, after the live lines.
    const std::string table = e.output.substr(std::min(e.output.find("\nPORT "), e.output.size()));
    for (const auto& [port, result] :
         {std::pair{ports[2], "exit 30: software-update terminated by user !"},
          std::pair{ports[5], "exit 1034: unknown error 22h"}}) {
        const auto row = table.find("\n" + port + " ");
        ASSERT_NE(row, std::string::npos) << table;
        const std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
        EXPECT_TRUE(line.ends_with(result)) << line;
    }
    const Value r = results();
    const auto& runs = station::test::list_of(r, "runs");
    ASSERT_EQ(runs.size(), ports.size()) << e.output;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const Value& run = runs[i];
        EXPECT_EQ(member(run, "port"), ports[i]);
        if (i == 2) {
            EXPECT_EQ(member(run, "result"), "failed");
            EXPECT_EQ(member(run, "exit_code"), "30");
            EXPECT_EQ(member(run, "status"), "30");
            EXPECT_EQ(member(run, "phone_before"), "null");
        } else if (i == 5) {
            EXPECT_EQ(member(run, "result"), "failed");
            EXPECT_EQ(member(run, "exit_code"), "1034");  // the phone's error 22h
            EXPECT_EQ(member(run, "status"), "10");
            EXPECT_EQ(member(run, "message"), R"({"number":151,"text":"unknown error 22h"})");
        } else {
            EXPECT_EQ(member(run, "result"), "updated")
                << ports[i] << "\n"
                << read_text(member(run, "folder") + "/torv.out");
            EXPECT_EQ(member(run, "exit_code"), "0");
            // The switch-on test asks the new software for its date.
            EXPECT_EQ(member(run, "phone_after"),
                      R"({"project":null,"version":null,"date":"12.03.01"})");
            EXPECT_NE(member(run, "statistics").find(R"("update_operations":1)"),
                      std::string::npos);
            EXPECT_NE(compare(member(run, "folder")).find("holds every data record"),
                      std::string::npos);
        }
        if (i != 2) {
            EXPECT_EQ(member(run, "phone_before"),
                      R"({"project":"S25","version":16,"date":"14.03.00"})");
        }
    }
}

// A pty that phonesim serves, as the station's runs leave it.
struct PortState {
    bool locked = false;     // another holder has its lock
    bool exclusive = false;  // TIOCEXCL is still set
    struct termios2 settings {};
};

PortState port_state(const std::string& pty) {
    PortState state;
    const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        state.exclusive = errno == EBUSY;
        return state;
    }
    state.locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    int excl = 0;
    state.exclusive = ::ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
    ::ioctl(fd, TCGETS2, &state.settings);
    ::close(fd);
    return state;
}

TEST_F(BenchTest, CtrlCInTheTransferStopsEveryRunAndReleasesEveryPort) {
    make_bench(64, "COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n");
    std::vector<std::unique_ptr<ChildProcess>> phones;
    std::vector<std::string> ptys;
    std::vector<PortState> before;
    for (int i = 0; i < 3; ++i) {
        phones.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            PHONESIM_PATH, "--quiet", "--restart=0", "family=1,erase_area_ms=50"}));
        const auto line = phones.back()->read_line(5000);
        const std::string prefix = "phonesim: boot family 1 phone on ";
        ASSERT_TRUE(line && line->starts_with(prefix)) << line.value_or("(nothing)");
        ptys.push_back(line->substr(prefix.size()));
        before.push_back(port_state(ptys.back()));
    }
    auto s = station({"s25.xbi", ptys[0], ptys[1], ptys[2], "--", "/nocheck"});
    // Every run in its transfer, in whatever order they get there.
    std::set<std::string> waiting(ptys.begin(), ptys.end());
    while (!waiting.empty()) {
        const auto line = s->wait_for_line("  transfer", 60000);
        ASSERT_TRUE(line) << s->skipped();
        std::erase_if(waiting,
                      [&](const std::string& pty) { return line->ends_with(pty + "  transfer"); });
    }
    ::kill(s->pid(), SIGINT);
    const Ended e = end_of(*s, 60000);
    EXPECT_EQ(e.status, 3) << e.output;
    const Value r = results();
    const auto& runs = station::test::list_of(r, "runs");
    ASSERT_EQ(runs.size(), 3U);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // Each run ended through its own clean-up, at SIGTERM's code.
        EXPECT_EQ(member(runs[i], "result"), "stopped");
        EXPECT_EQ(member(runs[i], "exit_code"), "143");
        EXPECT_EQ(member(runs[i], "status"), "143");
        const PortState after = port_state(ptys[i]);
        EXPECT_FALSE(after.locked) << ptys[i];
        EXPECT_FALSE(after.exclusive) << ptys[i];
        EXPECT_EQ(after.settings.c_cflag, before[i].settings.c_cflag) << ptys[i];
        EXPECT_EQ(after.settings.c_lflag, before[i].settings.c_lflag) << ptys[i];
        EXPECT_EQ(after.settings.c_ospeed, before[i].settings.c_ospeed) << ptys[i];
    }
}

}  // namespace
