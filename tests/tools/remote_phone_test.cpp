// torv as a technician runs it against a phone behind a network serial port, in real time: the
// simulated phone served by phonesim --rfc2217 (its DTR ignition reaching the phone), and the
// simulated phone on a pty behind pyserial's RFC 2217 port manager and behind ser2net.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/rfc2217_servers.h"

namespace {

namespace fs = std::filesystem;
using torv::test::ChildProcess;

// The process status of exit code 1066: the phone's error 42h at the first update step.
constexpr int kStatusAfterTheBoot = 1066 & 0xFF;
using torv::test::RealServer;
using torv::test::ServerKind;

// A directory with a technician's TORV.INI and the demonstration image of a V4 phone.
class RemotePhoneTest : public testing::Test {
protected:
    RemotePhoneTest() {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            c = c == '/' ? '_' : c;
        }
        m_dir =
            fs::temp_directory_path() / ("torv_remote_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        std::ofstream(m_dir / "TORV.INI") << "COM = 1\nLANGUAGE = ENGLISH\n";
        std::ofstream(m_dir / "demo.bin") << std::string(16384, '\x55');
        ChildProcess xbitool({XBITOOL_PATH, "build", "-o", (m_dir / "demo.xbi").string(),
                              "--address", "0x10000", TORV_DEMO_HEADER,
                              (m_dir / "demo.bin").string()});
        const auto status = xbitool.wait(30000, true);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << xbitool.rest(100);
    }
    ~RemotePhoneTest() override { fs::remove_all(m_dir); }

    struct Run {
        int status = -1;
        std::string output;
    };
    // Starts torv /nocheck demo.xbi with the phone on COM1 at `url` (the line is under test
    // here, not the phone checks over the service bus); its keyboard is what the test types.
    std::unique_ptr<ChildProcess> start_torv(const std::string& url) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "-C", m_dir.string(), TORV_PATH, "/nocheck",
                                     "demo.xbi"},
            std::vector<std::string>{"NO_COLOR=1", "TERM=dumb", "LC_ALL=C", "TORV_COM1=" + url,
                                     "TORV_COM2=none", "TORV_COM3=none", "TORV_COM4=none"},
            ChildProcess::Input::Pipe);
    }
    // How a torv started so ends, given a minute at most.
    static Run end_of(ChildProcess& torv) {
        Run run;
        const auto status = torv.wait(60000, true);
        run.output = torv.rest(100);
        if (status && WIFEXITED(*status)) {
            run.status = WEXITSTATUS(*status);
        }
        return run;
    }
    Run torv(const std::string& url) { return end_of(*start_torv(url)); }

private:
    fs::path m_dir;
};

// The phone's boot ROM starts on the PC's ignition pulse, which reaches it over the network.
TEST_F(RemotePhoneTest, BootsAV4PhoneServedByPhonesimOverItsIgnitionPulse) {
    // The boot is what counts here: the loader reports an error (42h) for the first record of
    // the update software, so that the run ends right after the boot (exit code 1066). A whole
    // update of this image over the network port takes some 45 s (about 80 ms a block).
    ChildProcess phonesim({PHONESIM_PATH, "--rfc2217", "0", "family=1,error=tsw:0x42"});
    const std::string prefix = "phonesim: boot family 1 phone on ";
    const auto first = phonesim.read_line(5000);
    ASSERT_TRUE(first && first->starts_with(prefix)) << first.value_or("(nothing)");

    const Run run = torv(first->substr(prefix.size()));
    EXPECT_EQ(run.status, kStatusAfterTheBoot) << run.output;
    EXPECT_NE(run.output.find("updating the software with 115.0 kBd"), std::string::npos)
        << run.output;
    EXPECT_TRUE(phonesim.wait_for_line("got      ignition pulse", 5000)) << phonesim.skipped();
    EXPECT_TRUE(phonesim.wait_for_line("stage    boot-strap loader", 5000)) << phonesim.skipped();
}

// The server goes away in the middle of the boot: the line says so once, and the boot waits for
// its block's answer as on a pulled cable, until the technician gives up with Esc; the run ends
// with that failure's code (301), the port closed.
TEST_F(RemotePhoneTest, AConnectionDroppedDuringTheBootEndsWithTheBootsFailure) {
    ChildProcess phonesim({PHONESIM_PATH, "--rfc2217", "0", "family=1"});
    const std::string prefix = "phonesim: boot family 1 phone on ";
    const auto first = phonesim.read_line(5000);
    ASSERT_TRUE(first && first->starts_with(prefix)) << first.value_or("(nothing)");
    const std::string url = first->substr(prefix.size());

    auto torv = start_torv(url);
    ASSERT_TRUE(phonesim.wait_for_line("got      boot1", 20000)) << phonesim.skipped();
    (void)phonesim.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(torv->type("\x1b"));
    const Run run = end_of(*torv);
    EXPECT_EQ(run.status, 301 & 0xFF) << run.output;
    EXPECT_NE(run.output.find("interruption while transmitting the boot-strap-loader"),
              std::string::npos)
        << run.output;
    EXPECT_NE(
        run.output.find("torv: " + url + ": the server closed the connection; the line is gone\n"),
        std::string::npos)
        << run.output;
}

// The same phone on a pty (switched on by hand: a pty has no DTR) behind a server we did not
// write.
class RemotePhoneThroughServer : public RemotePhoneTest,
                                 public testing::WithParamInterface<ServerKind> {};

TEST_P(RemotePhoneThroughServer, BootsAV4PhoneOnAPtyBehindTheServer) {
    // As above, the run ends right after the boot.
    ChildProcess phonesim({PHONESIM_PATH, "family=1,error=tsw:0x42"});
    const std::string prefix = "phonesim: boot family 1 phone on ";
    const auto first = phonesim.read_line(5000);
    ASSERT_TRUE(first && first->starts_with(prefix)) << first.value_or("(nothing)");
    auto server = RealServer::start(GetParam(), first->substr(prefix.size()));
    ASSERT_FALSE(server->url().empty()) << server->why();

    const Run run = torv(server->url());
    EXPECT_EQ(run.status, kStatusAfterTheBoot) << run.output;
    EXPECT_NE(run.output.find("updating the software with 115.0 kBd"), std::string::npos)
        << run.output;
    EXPECT_TRUE(phonesim.wait_for_line("stage    boot-strap loader", 5000)) << phonesim.skipped();
}

INSTANTIATE_TEST_SUITE_P(Servers, RemotePhoneThroughServer,
                         testing::Values(ServerKind::Pyserial, ServerKind::Ser2net),
                         [](const auto& info) { return torv::test::server_name(info.param); });

}  // namespace
