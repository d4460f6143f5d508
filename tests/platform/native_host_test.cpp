// The Linux host: the status the process ends with, and keys from a terminal (a pty standing in
// for it as standard input).

#include "platform/host/native_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The status of a child process that makes a host and ends through it with `code`.
int status_of_exit(int code) {
    std::fflush(nullptr);  // the child's exit flushes what it inherited
    const pid_t child = ::fork();
    if (child == 0) {
        platform::NativeHost host;
        host.exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NativeHost, EndsWithTheCodesStatusAndNeverZeroForAFailure) {
    EXPECT_EQ(status_of_exit(0), 0);
    EXPECT_EQ(status_of_exit(210), 210);
    EXPECT_EQ(status_of_exit(1017), 249);
    EXPECT_EQ(status_of_exit(1024), 232);  // the phone's error 18h
}

TEST(NativeHost, AWaitThatWatchesTheModemLinesLooksAgainWithinAMillisecond) {
    // A serial device's modem-line change wakes nobody: such a wait sleeps a millisecond at a
    // time, where another one sleeps to its deadline.
    platform::NativeHost host;
    for (const bool modem_lines : {true, false}) {
        platform::PointState point;
        point.deadline_ns = host.now_ns() + 300'000'000;
        point.modem_lines = modem_lines;
        const uint64_t start = host.now_ns();
        EXPECT_TRUE(host.interrupt_point(point));
        const uint64_t slept = host.now_ns() - start;
        if (modem_lines) {
            EXPECT_LT(slept, 150'000'000u) << "it looks long before the deadline";
        } else {
            EXPECT_GE(slept, 300'000'000u - 1'000'000u) << "nothing can end it before then";
        }
    }
}

// Standard input is the slave side of a pty for the test's lifetime; the test types on the master.
class TerminalInput : public ::testing::Test {
protected:
    TerminalInput() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(m_master, 0);
        EXPECT_EQ(::grantpt(m_master), 0);
        EXPECT_EQ(::unlockpt(m_master), 0);
        const int slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        m_saved_stdin = ::dup(STDIN_FILENO);
        ::dup2(slave, STDIN_FILENO);
        ::close(slave);
    }
    ~TerminalInput() override {
        ::dup2(m_saved_stdin, STDIN_FILENO);
        ::close(m_saved_stdin);
        ::close(m_master);
    }
    void type(const std::string& bytes) const {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next key and the real time it took to come, polling as the program does.
    std::pair<std::optional<int>, std::chrono::milliseconds> next_key(platform::NativeHost& host) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(2);
        std::optional<int> key;
        while (!key && std::chrono::steady_clock::now() < deadline) {
            key = host.poll_key();
        }
        return {key, std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)};
    }

private:
    int m_master = -1;
    int m_saved_stdin = -1;
};

TEST_F(TerminalInput, AnArrowIsOneKeyAndALoneEscIsEscAfterAMoment) {
    platform::NativeHost host;
    host.keyboard_raw(true);
    type("\x1B[A");
    EXPECT_EQ(next_key(host).first, platform::kExtendedKey + 0x48);
    type("\x1B");
    const auto [esc, waited] = next_key(host);
    EXPECT_EQ(esc, 27);
    EXPECT_GE(waited.count(), 50);
    type("y");
    EXPECT_EQ(next_key(host).first, 'y');
    EXPECT_EQ(host.poll_key(), std::nullopt) << "nothing left over";
    host.keyboard_raw(false);
}

}  // namespace
