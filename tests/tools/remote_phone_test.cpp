// torv as a technician runs it against a phone behind a network serial port, in real time: the
// simulated phone served by phonesim --rfc2217 (its DTR ignition reaching the phone), and the
// simulated phone on a pty behind pyserial's RFC 2217 port manager and behind ser2net. Each run
// updates the phone to the end, and the flash phonesim writes out is checked against the image.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/demo_image.h"
#include "support/rfc2217_servers.h"

namespace {

namespace fs = std::filesystem;
using torv::test::ChildProcess;
using torv::test::RealServer;
using torv::test::ServerKind;

// The exit code of the mobile software's block that the phone never acknowledged.
constexpr int kExitMswNoAck = 81;

// A directory with a technician's TORV.INI (no switch-on test after the update) and a small image
// of a V4 phone.
class RemotePhoneTest : public testing::Test {
protected:
    RemotePhoneTest() : m_dir(m_image.path()) {
        std::ofstream(m_dir / "TORV.INI") << "COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n";
    }

    // phonesim's scenario: a V4 phone with a short area erase, writing its flash out.
    [[nodiscard]] std::string phone_options() const {
        return "family=1,erase_area_ms=50,flash_dump=" + (m_dir / "flash.bin").string();
    }

    struct Run {
        int status = -1;
        std::string output;
    };
    // Starts torv /nocheck demo.xbi with the phone on COM1 at `url`; its keyboard is what the
    // test types.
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

    // A whole update to exit 0: phonesim sent the statistics, and the flash it wrote out holds
    // every record of the image.
    void expect_updated(const Run& run, ChildProcess& phonesim) {
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("updating the software with 115.0 kBd"), std::string::npos)
            << run.output;
        ASSERT_TRUE(phonesim.wait_for_line("sent     statistics", 5000)) << phonesim.skipped();
        EXPECT_TRUE(m_image.flash_matches(m_dir / "flash.bin"));
    }

    // phonesim started with `args`; the URL or pty its first line names.
    static std::string served_at(ChildProcess& phonesim) {
        const std::string prefix = "phonesim: boot family 1 phone on ";
        const auto first = phonesim.read_line(5000);
        EXPECT_TRUE(first && first->starts_with(prefix)) << first.value_or("(nothing)");
        return first && first->starts_with(prefix) ? first->substr(prefix.size()) : "";
    }

private:
    torv::test::DemoImageDir m_image{"torv_remote"};
    fs::path m_dir;
};

// The phone's boot ROM starts on the PC's ignition pulse, which reaches it over the network, and
// the update runs to the end at the rates the PC sets through the server.
TEST_F(RemotePhoneTest, UpdatesAV4PhoneServedByPhonesimBootedByItsIgnitionPulse) {
    ChildProcess phonesim({PHONESIM_PATH, "--rfc2217", "0", phone_options()});
    const std::string url = served_at(phonesim);
    ASSERT_FALSE(url.empty());

    const Run run = torv(url);
    EXPECT_TRUE(phonesim.wait_for_line("got      ignition pulse", 5000)) << phonesim.skipped();
    EXPECT_TRUE(phonesim.wait_for_line("stage    boot-strap loader", 5000)) << phonesim.skipped();
    expect_updated(run, phonesim);
}

// The server goes away in the middle of the boot: the line says so once, and the boot waits for
// its block's answer as on a pulled cable, until the technician gives up with Esc; the run ends
// with that failure's code (301), the port closed.
TEST_F(RemotePhoneTest, AConnectionDroppedDuringTheBootEndsWithTheBootsFailure) {
    ChildProcess phonesim({PHONESIM_PATH, "--rfc2217", "0", "family=1"});
    const std::string url = served_at(phonesim);
    ASSERT_FALSE(url.empty());

    auto torv = start_torv(url);
    ASSERT_TRUE(phonesim.wait_for_line("got      boot1", 20000)) << phonesim.skipped();
    (void)phonesim.stop();
    // Esc once torv has seen the connection go.
    const auto closed = torv->wait_for_line("the server closed the connection", 20000);
    ASSERT_TRUE(closed.has_value()) << torv->skipped();
    ASSERT_TRUE(torv->type("\x1b"));
    Run run = end_of(*torv);
    run.output = torv->skipped() + *closed + "\n" + run.output;
    EXPECT_EQ(run.status, 301 & 0xFF) << run.output;
    EXPECT_NE(run.output.find("interruption while transmitting the boot-strap-loader"),
              std::string::npos)
        << run.output;
    EXPECT_NE(
        run.output.find("torv: " + url + ": the server closed the connection; the line is gone\n"),
        std::string::npos)
        << run.output;
}

// The server goes away while the mobile software's records go to the phone: the block in flight
// is never acknowledged, and the run ends with that step's failure, never with 0.
TEST_F(RemotePhoneTest, AConnectionDroppedDuringTheDataTransferEndsWithThatStepsFailure) {
    ChildProcess phonesim({PHONESIM_PATH, "--rfc2217", "0", phone_options()});
    const std::string url = served_at(phonesim);
    ASSERT_FALSE(url.empty());

    auto torv = start_torv(url);
    ASSERT_TRUE(phonesim.wait_for_line("got      data", 30000)) << phonesim.skipped();
    (void)phonesim.stop();
    const Run run = end_of(*torv);
    EXPECT_EQ(run.status, kExitMswNoAck) << run.output;
    // A server that goes while the PC's bytes still wait unread in its socket ends the
    // connection with a reset rather than a close; either way the line says so once.
    const bool closed = run.output.find("torv: " + url +
                                        ": the server closed the connection; the line is gone\n") !=
                        std::string::npos;
    const bool reset =
        run.output.find("torv: " + url + ": the server reset the connection; the line is gone\n") !=
        std::string::npos;
    EXPECT_TRUE(closed || reset) << run.output;
}

// The same phone on a pty (switched on by hand: a pty has no DTR) behind a server we did not
// write.
class RemotePhoneThroughServer : public RemotePhoneTest,
                                 public testing::WithParamInterface<ServerKind> {};

TEST_P(RemotePhoneThroughServer, UpdatesAV4PhoneOnAPtyBehindTheServer) {
    ChildProcess phonesim({PHONESIM_PATH, phone_options()});
    const std::string pty = served_at(phonesim);
    ASSERT_FALSE(pty.empty());
    auto server = RealServer::start(GetParam(), pty);
    ASSERT_FALSE(server->url().empty()) << server->why();

    const Run run = torv(server->url());
    EXPECT_TRUE(phonesim.wait_for_line("stage    boot-strap loader", 5000)) << phonesim.skipped();
    expect_updated(run, phonesim);
}

INSTANTIATE_TEST_SUITE_P(Servers, RemotePhoneThroughServer,
                         testing::Values(ServerKind::Pyserial, ServerKind::Ser2net),
                         [](const auto& info) { return torv::test::server_name(info.param); });

}  // namespace
