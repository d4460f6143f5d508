// phonesim's RFC 2217 server: the simulated phone served over the network, reached through the
// network serial port of the platform, in real time. DTR, RTS, rate and framing reach the phone.

#ifdef TORV_HAVE_PHONESIM

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/host/rfc2217_line.h"
#include "platform/host/sim_host.h"
#include "rfc2217_server.h"
#include "sim/make_sim_phone.h"
#include "support/child_process.h"

namespace {

using platform::LineConfig;
using platform::Parity;
using platform::Rfc2217Line;
using platform::Rfc2217Timeouts;

// The phone on its cable, served on a free loopback port by a thread of its own, on a clock that
// follows real time, as phonesim runs it.
class ServedPhone {
public:
    // Builds from the inside out: scenario, phone on its cable, server on the cable's PC end, and
    // the thread last, because the thread uses all of them from its first pass.
    explicit ServedPhone(const std::string& options) {
        std::string error;
        sim::Scenario scenario;
        EXPECT_TRUE(sim::apply_options(options, scenario, error)) << error;
        m_rig = std::make_unique<sim::SimPhoneRig>(scenario, m_clock);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // url() reports the one chosen.
        m_server = phonesim::Rfc2217Server::listen("127.0.0.1", 0, m_rig->pc_end(), error);
        EXPECT_NE(m_server, nullptr) << error;
        // EXPECT does not leave the constructor, so this return keeps the thread from starting
        // without a server. url() then names port 0 and the test fails when it tries to connect.
        if (!m_server) {
            return;
        }
        m_clock.add_peer(m_rig->peer());
        m_thread = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            while (!m_stop) {
                std::vector<pollfd> fds;
                // Collected anew on each pass, because the server's descriptors can change as
                // clients come and go.
                for (const int fd : m_server->descriptors()) {
                    fds.push_back({fd, POLLIN, 0});
                }
                // Waits at most 1 ms, so the phone's clock keeps moving and m_stop is noticed even
                // when no client sends. The result is not needed: the steps below run either way.
                poll(fds.data(), fds.size(), 1);
                const auto now =
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
                // Advances by the difference from real time, so a late pass is caught up and no
                // error builds up: with 5 ms elapsed and the clock at 3 ms, it moves 2 ms.
                m_clock.advance(now - m_clock.now_ns());
                m_server->run();
            }
        });
    }
    // Destroying a thread that is still joinable ends the program, so a test that leaves early
    // through ASSERT relies on this call.
    ~ServedPhone() { stop(); }
    ServedPhone(const ServedPhone&) = delete;
    ServedPhone& operator=(const ServedPhone&) = delete;

    [[nodiscard]] std::string url() const {
        return "rfc2217://127.0.0.1:" + std::to_string(m_server ? m_server->port() : 0);
    }
    // Stops serving; the phone can be looked at from then on.
    sim::SimPhone& stop() {
        // The flag ends the loop and the join waits for its last pass, after which no other thread
        // touches the phone. A second call, or one after a failed listen, finds nothing to join.
        // The returned reference lasts only as long as this object.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_rig->phone();
    }

private:
    // Declared first and so destroyed last, after the rig and the server that were built on it.
    platform::SimHost m_clock;
    std::unique_ptr<sim::SimPhoneRig> m_rig;
    std::unique_ptr<phonesim::Rfc2217Server> m_server;
    // Atomic because the test's thread sets it while the serving thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Polls without sleeping and returns the first byte of any value; an empty result means the time
// ran out.
std::optional<uint8_t> receive_within(Rfc2217Line& line, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (const auto b = line.receive()) {
            return b;
        }
    }
    return std::nullopt;
}

// Spins until the previous byte has left, with no time limit, then flushes so that the byte goes
// out now instead of waiting in the output buffer.
void send(Rfc2217Line& line, uint8_t byte) {
    while (!line.tx_idle()) {
    }
    line.transmit(byte);
    line.flush_output();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Lengths of the pulse the phone takes are widened so that a loaded machine's sleep does not
// miss them; the boot ROM still starts only on a pulse, never on DTR held on.
constexpr const char* kV4 = "family=1,pulse_min_ms=100,pulse_max_ms=2000";

TEST(PhonesimRfc2217, TheIgnitionPulseStartsTheBootRomWhichAnswersAtItsRateOnly) {
    const struct {
        const char* what;
        bool pulse;
        LineConfig knock_at;
        bool answered;
    } cases[] = {
        {"pulse, then the knock at the boot rate", true, {28800, 8, Parity::Even, 1}, true},
        {"no pulse: the phone stays off", false, {28800, 8, Parity::Even, 1}, false},
        {"the knock at another rate is garbled", true, {57600, 8, Parity::Even, 1}, false},
        {"the knock without parity is garbled", true, {28800, 8, Parity::None, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new phone for each row, so a boot ROM started by one case cannot answer the knock of
        // the next.
        ServedPhone served(kV4);
        std::string error;
        auto line = Rfc2217Line::open(served.url(), error);
        ASSERT_NE(line, nullptr) << error;
        ASSERT_TRUE(line->configure(c.knock_at));
        // Starts each row with the ignition off, so the pulse has a clear rising edge and the row
        // without a pulse never sees DTR on.
        line->set_dtr(false);
        if (c.pulse) {
            line->set_dtr(true);
            sleep_ms(300);
            line->set_dtr(false);
        }
        sleep_ms(50);  // the boot ROM starts listening
        std::optional<uint8_t> answer;
        // Knocks up to three times, 200 ms each, and stops at the first byte that comes back, even
        // a garbled one.
        for (int i = 0; i < 3 && !answer; ++i) {
            send(*line, 0x00);
            answer = receive_within(*line, 200);
        }
        // The serving thread has to be joined before the record is read, since it works on the
        // phone until then.
        const sim::SimPhone& phone = served.stop();
        const std::string record = phone.record().text();
        if (c.answered) {
            EXPECT_EQ(answer, std::optional<uint8_t>(0xA5)) << record;
        } else {
            EXPECT_NE(answer, std::optional<uint8_t>(0xA5)) << record;
        }
        // Separates the two reasons for no answer: in the rows with a garbled knock the pulse must
        // still be on record, so the phone was started and only the knock failed.
        EXPECT_EQ(record.find("ignition pulse") != std::string::npos, c.pulse) << record;
    }
}

TEST(PhonesimRfc2217, ATraceCableLoopsRtsToCts) {
    for (const char* cable : {"trace", "boot_box", "null_modem"}) {
        SCOPED_TRACE(cable);
        ServedPhone served(std::string(kV4) + ",cable=" + cable);
        std::string error;
        Rfc2217Timeouts timeouts;
        timeouts.notify_ms = 1000;  // the first look after a change of RTS, on a busy machine
        auto line = Rfc2217Line::open(served.url(), error, timeouts);
        ASSERT_NE(line, nullptr) << error;
        line->set_rts(true);
        // Converted to std::string because comparing two character pointers would compare
        // addresses, not text.
        EXPECT_EQ(line->modem_inputs().cts, std::string(cable) == "trace");
        line->set_rts(false);
        // Checked for every cable: on the trace cable CTS has to fall again with RTS, which a line
        // stuck high would not do.
        EXPECT_FALSE(line->modem_inputs().cts);
    }
}

TEST(PhonesimRfc2217, AClientThatGoesDropsDtrAndTheNextOneTakesOver) {
    ServedPhone served(kV4);
    std::string error;
    auto first = Rfc2217Line::open(served.url(), error);
    ASSERT_NE(first, nullptr) << error;
    first->set_dtr(true);
    sleep_ms(300);
    // Closing the connection is what ends the pulse here: DTR has been on for about 300 ms, inside
    // the widened window, and its fall starts the boot ROM that the second client then finds
    // listening.
    first.reset();  // the program ends with DTR on: the port closes and DTR drops
    sleep_ms(50);
    auto second = Rfc2217Line::open(served.url(), error);
    ASSERT_NE(second, nullptr) << error;
    ASSERT_TRUE(second->configure({28800, 8, Parity::Even, 1}));
    send(*second, 0x00);
    const auto answer = receive_within(*second, 500);
    const std::string record = served.stop().record().text();
    EXPECT_EQ(answer, std::optional<uint8_t>(0xA5)) << record;
}

TEST(PhonesimRfc2217, TheProgramPrintsItsAddressAndServesThePhone) {
    torv::test::ChildProcess phonesim({PHONESIM_PATH, "--rfc2217", "0", kV4});
    ASSERT_TRUE(phonesim.started());
    const std::string prefix = "phonesim: boot family 1 phone on ";
    const auto first = phonesim.read_line(5000);
    // Tests that a line came at all before looking into it; the rest of that line after the prefix
    // is the address to connect to.
    ASSERT_TRUE(first && first->starts_with(prefix)) << first.value_or("(nothing)");
    const std::string url = first->substr(prefix.size());
    EXPECT_TRUE(url.starts_with("rfc2217://127.0.0.1:")) << url;

    std::string error;
    auto line = Rfc2217Line::open(url, error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_TRUE(phonesim.wait_for_line("phonesim: client 127.0.0.1 port ", 2000));
    ASSERT_TRUE(line->configure({28800, 8, Parity::Even, 1}));
    line->set_dtr(true);
    sleep_ms(300);
    line->set_dtr(false);
    // Waiting for the program's own report makes sure the pulse has been taken before the knock
    // goes out; the pause after it leaves the boot ROM time to start.
    EXPECT_TRUE(phonesim.wait_for_line("ignition pulse", 2000)) << phonesim.skipped();
    sleep_ms(50);
    send(*line, 0x00);
    EXPECT_EQ(receive_within(*line, 1000), std::optional<uint8_t>(0xA5));
    line.reset();
    EXPECT_TRUE(phonesim.wait_for_line("phonesim: client gone: it closed the connection", 2000));

    const auto status = phonesim.stop();
    ASSERT_TRUE(status);
    // The exit status has a meaning only after a normal exit, so WIFEXITED comes first; being told
    // to stop must count as success.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(phonesim.wait_for_line("phonesim: ends in stage 'boot ROM'", 1000));
}

TEST(PhonesimRfc2217, RefusesAnAddressItCannotServe) {
    // A port above the 16-bit limit of 65535, a host name under a domain reserved for examples,
    // and the option without its value.
    for (const char* where : {"--rfc2217=70000", "--rfc2217=host.example:2217", "--rfc2217"}) {
        SCOPED_TRACE(where);
        torv::test::ChildProcess phonesim({PHONESIM_PATH, where});
        const auto status = phonesim.wait(5000, true);
        ASSERT_TRUE(status);
        // Exit status 2 stands for a command line that cannot be accepted, 1 for a well-formed
        // address on which serving fails.
        EXPECT_EQ(WEXITSTATUS(*status), std::string(where) == "--rfc2217=host.example:2217" ? 1 : 2)
            << phonesim.rest(100);
    }
}

}  // namespace

#endif
