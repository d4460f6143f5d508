// A bench of phones on one PC: several torv runs share one COM mapping, each updating the phone
// on its own COM number, as a technician starts them by hand. Each phone is phonesim on a pty; a
// run holds only the port it opens, so the runs go side by side, and a run that asks for a port
// that another one holds ends as for a port the PC does not have.

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/demo_image.h"

namespace {

namespace fs = std::filesystem;
using torv::test::ChildProcess;

constexpr int kExitComPortAbsent = 209;

class SharedMappingTest : public testing::Test {
protected:
    // Phones on ptys for COM1..COM`count`, the others mapped to nothing.
    void start_phones(int count) {
        for (int com = 1; com <= count; ++com) {
            const fs::path flash = m_image.path() / ("flash" + std::to_string(com) + ".bin");
            m_phones.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
                PHONESIM_PATH, "family=1,erase_area_ms=50,flash_dump=" + flash.string()}));
            const std::string prefix = "phonesim: boot family 1 phone on ";
            const auto first = m_phones.back()->read_line(5000);
            ASSERT_TRUE(first && first->starts_with(prefix)) << first.value_or("(nothing)");
            m_ptys.push_back(first->substr(prefix.size()));
        }
    }
    [[nodiscard]] ChildProcess& phone(int com) { return *m_phones.at(com - 1); }
    [[nodiscard]] const std::string& pty(int com) const { return m_ptys.at(com - 1); }

    // torv /nocheck ../demo.xbi in a directory of its own whose TORV.INI names COM `com`, with the
    // mapping of every phone.
    std::unique_ptr<ChildProcess> start_torv(int com, const std::string& folder) {
        const fs::path dir = m_image.path() / folder;
        fs::create_directories(dir);
        std::ofstream(dir / "TORV.INI")
            << "COM = " << com << "\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n";
        std::vector<std::string> env{"NO_COLOR=1", "TERM=dumb", "LC_ALL=C"};
        for (int n = 1; n <= 4; ++n) {
            env.push_back("TORV_COM" + std::to_string(n) + "=" +
                          (n <= static_cast<int>(m_ptys.size()) ? pty(n) : "none"));
        }
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "-C", dir.string(), TORV_PATH, "/nocheck",
                                     "../demo.xbi"},
            env);
    }

    struct End {
        int status = -1;
        std::string output;
    };
    static End end_of(ChildProcess& torv) {
        End end;
        const auto status = torv.wait(90000, true);
        end.output = torv.skipped() + torv.rest(100);
        if (status && WIFEXITED(*status)) {
            end.status = WEXITSTATUS(*status);
        }
        return end;
    }

    // The phone on COM `com` sent its statistics and wrote out a flash that holds the image.
    void expect_updated(int com) {
        ASSERT_TRUE(phone(com).wait_for_line("sent     statistics", 5000)) << phone(com).skipped();
        EXPECT_TRUE(
            m_image.flash_matches(m_image.path() / ("flash" + std::to_string(com) + ".bin")));
    }

    torv::test::DemoImageDir m_image{"torv_shared"};

private:
    std::vector<std::unique_ptr<ChildProcess>> m_phones;
    std::vector<std::string> m_ptys;
};

class SideBySide : public SharedMappingTest, public testing::WithParamInterface<int> {};

TEST_P(SideBySide, EveryRunUpdatesThePhoneOnItsOwnPort) {
    const int count = GetParam();
    start_phones(count);
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int com = 1; com <= count; ++com) {
        runs.push_back(start_torv(com, "com" + std::to_string(com)));
    }
    for (int com = 1; com <= count; ++com) {
        SCOPED_TRACE("COM" + std::to_string(com));
        const End end = end_of(*runs[static_cast<std::size_t>(com - 1)]);
        EXPECT_EQ(end.status, 0) << end.output;
        expect_updated(com);
    }
}

INSTANTIATE_TEST_SUITE_P(Phones, SideBySide, testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param); });

// The second run names its port and why it cannot have it, ends with message 0 and 209, and the
// first run, whose port it asked for, updates its phone undisturbed.
TEST_F(SharedMappingTest, ARunAskingForAPortAnotherRunHoldsEndsAsForAMissingPort) {
    start_phones(2);
    auto first = start_torv(1, "first");
    ASSERT_TRUE(phone(1).wait_for_line("got      data", 30000)) << phone(1).skipped();

    auto second = start_torv(1, "second");
    const End refused = end_of(*second);
    EXPECT_EQ(refused.status, kExitComPortAbsent) << refused.output;
    EXPECT_NE(refused.output.find("torv: COM1: cannot open " + pty(1) +
                                  ": busy; another program holds it"),
              std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("sorry, COM 1 is not available on this PC !"), std::string::npos)
        << refused.output;

    const End updated = end_of(*first);
    EXPECT_EQ(updated.status, 0) << updated.output;
    expect_updated(1);
}

// The settings of a device as a program that opens it finds them.
struct DeviceState {
    bool opened = false;
    struct termios2 settings {};
    int exclusive = -1;  // TIOCGEXCL
    bool lockable = false;
};

DeviceState device_state(const std::string& path) {
    DeviceState s;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return s;
    }
    s.opened = true;
    (void)::ioctl(fd, TCGETS2, &s.settings);
    (void)::ioctl(fd, TIOCGEXCL, &s.exclusive);
    s.lockable = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return s;
}

class StoppedRun : public SharedMappingTest, public testing::WithParamInterface<int> {};

// A run stopped by a signal in the middle of the transfer ends with 128 plus the signal's number,
// and its port is as it was before: settings back, no exclusive use, no lock, so that the next
// run (or any program) can have it.
TEST_P(StoppedRun, LeavesItsPortAsItFoundIt) {
    const int signal = GetParam();
    start_phones(1);
    const DeviceState before = device_state(pty(1));
    ASSERT_TRUE(before.opened);
    auto torv = start_torv(1, "run");
    ASSERT_TRUE(phone(1).wait_for_line("got      data", 30000)) << phone(1).skipped();
    ASSERT_TRUE(torv->signal(signal));
    const End end = end_of(*torv);
    EXPECT_EQ(end.status, 128 + signal) << end.output;
    EXPECT_NE(
        end.output.find("torv: SIG" + std::string(sigabbrev_np(signal)) + ": the run is stopped"),
        std::string::npos)
        << end.output;

    const DeviceState after = device_state(pty(1));
    ASSERT_TRUE(after.opened);
    EXPECT_EQ(after.exclusive, 0);
    EXPECT_TRUE(after.lockable);
    EXPECT_EQ(after.settings.c_iflag, before.settings.c_iflag);
    EXPECT_EQ(after.settings.c_oflag, before.settings.c_oflag);
    EXPECT_EQ(after.settings.c_cflag, before.settings.c_cflag);
    EXPECT_EQ(after.settings.c_lflag, before.settings.c_lflag);
    EXPECT_EQ(after.settings.c_ospeed, before.settings.c_ospeed);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedRun, testing::Values(SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) {
                             return "SIG" + std::string(sigabbrev_np(info.param));
                         });

}  // namespace
