// phonesim's pty: the phone on the master side of a pty pair the test makes, and the program
// itself on a pty of its own.

#ifdef TORV_HAVE_PHONESIM

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "pty_port.h"
#include "sim/phone.h"

extern char** environ;

namespace {

int open_raw(const std::string& name) {
    const int fd = open(name.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

// The next byte on fd, waiting for it up to about a second.
std::optional<uint8_t> read_within_a_second(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    uint8_t b = 0;
    if (poll(&pfd, 1, 1000) == 1 && read(fd, &b, 1) == 1) {
        return b;
    }
    return std::nullopt;
}

TEST(PhonesimPty, ThePhoneTakesBytesAsTheyComeWhateverTheRate) {
    std::string error;
    auto port = phonesim::PtyPort::open(error);
    ASSERT_TRUE(port) << error;
    sim::Scenario scenario;
    ASSERT_TRUE(sim::apply_options("family=1", scenario, error)) << error;
    sim::SimPhone phone(scenario, *port);
    const int pc = open_raw(port->slave_name());
    ASSERT_GE(pc, 0);
    EXPECT_FALSE(port->ignition().has_value()) << "a pty carries no modem lines";

    // The phone's clock is the test's: 10 ms for the boot ROM to start, then the knock.
    uint64_t now = 0;
    for (; now < 10'000'000; now += 100'000) {
        phone.run(now);
    }
    EXPECT_EQ(phone.stage(), sim::Stage::BootRom) << "switched on at once";
    const uint8_t knock = 0x00;
    ASSERT_EQ(write(pc, &knock, 1), 1);
    std::optional<uint8_t> answer;
    for (int i = 0; i < 100 && !answer; ++i) {
        phone.run(now += 1'000'000);
        pollfd pfd{pc, POLLIN, 0};
        if (poll(&pfd, 1, 10) == 1) {
            answer = read_within_a_second(pc);
        }
    }
    EXPECT_EQ(answer, std::optional<uint8_t>(0xA5)) << phone.record().text();
    close(pc);
}

TEST(PhonesimPty, ARunningPhoneAnswersTheServiceBus) {
    std::string error;
    auto port = phonesim::PtyPort::open(error);
    ASSERT_TRUE(port) << error;
    sim::Scenario scenario;
    ASSERT_TRUE(sim::apply_options("running=yes,battery_mv=3777", scenario, error)) << error;
    sim::SimPhone phone(scenario, *port);
    const int pc = open_raw(port->slave_name());
    ASSERT_GE(pc, 0);
    const uint8_t battery[] = {0x0E, 0x01, 0x0F, 0x02};
    ASSERT_EQ(write(pc, battery, sizeof battery), static_cast<ssize_t>(sizeof battery));
    std::string answer;
    uint64_t now = 0;
    for (int i = 0; i < 200 && answer.size() < 6; ++i) {
        phone.run(now += 1'000'000);
        pollfd pfd{pc, POLLIN, 0};
        if (poll(&pfd, 1, 5) == 1) {
            if (const auto b = read_within_a_second(pc)) {
                answer += static_cast<char>(*b);
            }
        }
    }
    EXPECT_EQ(answer, std::string("\x0E\x03\x0D\x02\xC1\x0E", 6)) << phone.record().text();
    EXPECT_EQ(phone.stage(), sim::Stage::Running);
    close(pc);
}

TEST(PhonesimProgram, PrintsItsPtyAndAnswersThere) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = PHONESIM_PATH;
    char arg1[] = "--quiet";
    char arg2[] = "family=0,boot_baud=57600";
    char* args[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, PHONESIM_PATH, &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string line;
    while (line.empty() || line.back() != '\n') {
        const auto b = read_within_a_second(out[0]);
        if (!b) {
            break;
        }
        line += static_cast<char>(*b);
    }
    const std::string prefix = "phonesim: boot family 0 phone on ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    const int pc = open_raw(name);
    ASSERT_GE(pc, 0) << name;
    std::optional<uint8_t> answer;
    for (int i = 0; i < 20 && !answer; ++i) {
        const uint8_t knock = 0x00;
        ASSERT_EQ(write(pc, &knock, 1), 1);
        pollfd pfd{pc, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 1) {
            answer = read_within_a_second(pc);
        }
    }
    EXPECT_EQ(answer, std::optional<uint8_t>(0xA5));
    close(pc);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string rest;
    while (const auto b = read_within_a_second(out[0])) {
        rest += static_cast<char>(*b);
    }
    close(out[0]);
    EXPECT_EQ(rest, "phonesim: ends in stage 'boot ROM', 0 records programmed\n");
}

TEST(PhonesimProgram, RefusesOptionsItDoesNotKnowAndValuesOutOfRange) {
    const std::pair<const char*, const char*> cases[] = {
        {"family=9", "phonesim: sim: bad value '9' for 'family'\n"},
        {"rom_answer=bogus:0x15",
         "phonesim: sim: rom_answer=bogus:0x15: unknown step 'bogus' "
         "(knock, switch, boot1 ... boot10)\n"},
        {"--restart=-1", "phonesim: --restart: '-1' is not a number from 0 to 86400\n"},
        {"--restart=18446744073709551617",
         "phonesim: --restart: '18446744073709551617' is not a number from 0 to 86400\n"},
        {"--restart 5s", "phonesim: --restart: '5s' is not a number from 0 to 86400\n"},
    };
    for (const auto& [args, expected] : cases) {
        const std::string command = std::string(PHONESIM_PATH) + " " + args + " 2>&1 >/dev/null";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[200] = {};
        const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
        const int status = pclose(p);
        EXPECT_EQ(std::string(buf, n),
                  std::string(expected) + "Try 'phonesim --help' for more information.\n");
        EXPECT_EQ(WEXITSTATUS(status), 2) << args;
    }
}

}  // namespace

#endif
