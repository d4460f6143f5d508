// The network serial port: against servers this project did not write (pyserial's port manager
// and ser2net, serving a pty the test holds the other side of), and against a server the test
// scripts byte by byte on a socket pair for what real servers do not show on cue.

#include "platform/host/rfc2217_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <thread>

#include "link/uart.h"
#include "platform/host/com_map.h"
#include "platform/host/telnet.h"
#include "platform/pc.h"
#include "platform/uart_registers.h"
#include "support/pty_pair.h"
#include "support/rfc2217_servers.h"
#include "support/sim_pc.h"

namespace {

using platform::LineConfig;
using platform::Parity;
using platform::Rfc2217Line;
using platform::Rfc2217Timeouts;
using platform::telnet::ComPort;
using torv::test::PtyPair;
using torv::test::RealServer;
using torv::test::ServerKind;
namespace t = platform::telnet;

std::vector<uint8_t> every_byte_value() {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    }
    return all;
}

// Hands the bytes to the line at its pace, as the UART does, and then flushes it, as the native
// host does before it waits.
void send_paced(Rfc2217Line& line, const std::vector<uint8_t>& bytes) {
    for (const uint8_t b : bytes) {
        while (!line.tx_idle()) {
        }
        line.transmit(b);
    }
    line.flush_output();
}

// Lets the virtual PC run for `ms` of real time: interrupt points, and the line looked at in each.
void run_pc_for(int ms) {
    const uint16_t lsr = platform::uart::port(0x3F8, platform::uart::Reg::LSR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        (void)platform::inb(lsr);
    }
}

// The next byte the driver receives, trying for up to five seconds of real time.
int next_byte(int index) {
    int got = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < 0 && std::chrono::steady_clock::now() < until) {
        got = torv::uart_get_byte_wait(index, 1);
    }
    return got;
}

// What the line receives within `ms`, up to `count` bytes.
std::vector<uint8_t> receive(Rfc2217Line& line, std::size_t count, int ms = 2000) {
    std::vector<uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        if (const auto b = line.receive()) {
            got.push_back(*b);
        }
    }
    return got;
}

// "28800 8E1", as the pyserial server reports a setting.
std::string framing_text(const LineConfig& c) {
    const char parity[] = {'N', 'E', 'O', 'M', 'S'};
    return std::to_string(c.baud) + " " + std::to_string(c.data_bits) +
           parity[static_cast<int>(c.parity)] + std::to_string(c.stop_bits);
}

std::unique_ptr<Rfc2217Line> open_line(const std::string& url,
                                       const Rfc2217Timeouts& timeouts = {}) {
    std::string error;
    auto line = Rfc2217Line::open(url, error, timeouts);
    EXPECT_NE(line, nullptr) << url << ": " << error;
    return line;
}

// A pty, a server we did not write serving it, and the network line to that server.
struct RemotePort {
    PtyPair pty;
    std::unique_ptr<RealServer> server;
    std::unique_ptr<Rfc2217Line> line;
};

// Null, with the test failed, when the server or the line does not come up.
std::unique_ptr<RemotePort> remote_port(ServerKind kind, bool trace_cable = false,
                                        const Rfc2217Timeouts& timeouts = {}) {
    auto p = std::make_unique<RemotePort>();
    if (!p->pty.ok()) {
        ADD_FAILURE() << "no pseudo-terminal";
        return nullptr;
    }
    p->server = kind == ServerKind::Pyserial ? RealServer::pyserial(p->pty.slave(), trace_cable)
                                             : RealServer::ser2net(p->pty.slave());
    if (p->server->url().empty()) {
        ADD_FAILURE() << torv::test::server_name(kind) << " did not start: " << p->server->why();
        return nullptr;
    }
    p->line = open_line(p->server->url(), timeouts);
    return p->line ? std::move(p) : nullptr;
}

// --- Servers we did not write -----------------------------------------------------------------

class RealServerTest : public testing::TestWithParam<ServerKind> {};

TEST_P(RealServerTest, CarriesEveryByteBothWaysAtEachRateAndFraming) {
    const auto port = remote_port(GetParam());
    ASSERT_NE(port, nullptr);
    auto& [pty, server, line] = *port;

    // IAC (FFh) and CR (0Dh) among them, which Telnet treats apart.
    const std::vector<uint8_t> all = every_byte_value();
    const LineConfig configs[] = {
        {9600, 8, Parity::None, 1},   {28800, 8, Parity::Even, 1},  {57600, 8, Parity::Odd, 1},
        {115200, 8, Parity::None, 1}, {203000, 8, Parity::Even, 1}, {406000, 8, Parity::None, 2},
    };
    for (const LineConfig& c : configs) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, parity " << int(c.parity) << ", "
                                        << int(c.stop_bits) << " stop bits");
        ASSERT_TRUE(line->configure(c));
        EXPECT_EQ(line->config(), c);
        // A pty keeps the rate and the stop bits; its kernel drops parity, so pyserial's port
        // object reports the framing it was given.
        const struct termios2 set = pty.settings();
        EXPECT_EQ(set.c_ospeed, c.baud) << "the rate as asked, not the nearest standard one";
        EXPECT_EQ((set.c_cflag & CSTOPB) != 0, c.stop_bits == 2);
        if (GetParam() == ServerKind::Pyserial) {
            EXPECT_TRUE(server->process().wait_for_line("line " + framing_text(c), 2000))
                << server->process().skipped();
        }

        send_paced(*line, all);
        send_paced(*line, all);
        std::vector<uint8_t> twice = all;
        twice.insert(twice.end(), all.begin(), all.end());
        EXPECT_EQ(pty.read(twice.size()), twice);
        ASSERT_TRUE(pty.write(twice));
        EXPECT_EQ(receive(*line, twice.size()), twice);
    }
}

TEST_P(RealServerTest, ConnectionDroppedByTheServerIsToldOnceAndTheLineGoesQuiet) {
    const auto port = remote_port(GetParam());
    ASSERT_NE(port, nullptr);
    auto& [pty, server, line] = *port;
    ASSERT_TRUE(line->configure({57600, 8, Parity::Even, 1}));
    EXPECT_GE(line->wait_descriptor(), 0);

    testing::internal::CaptureStderr();
    server->stop();
    EXPECT_EQ(receive(*line, 1, 1000), std::vector<uint8_t>{});
    send_paced(*line, {0x55, 0xAA});
    EXPECT_FALSE(line->configure({115200, 8, Parity::None, 1}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line->gone());
    EXPECT_EQ(line->wait_descriptor(), -1);
    EXPECT_EQ(err,
              "torv: " + server->url() + ": the server closed the connection; the line is gone\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerTest,
                         testing::Values(ServerKind::Pyserial, ServerKind::Ser2net),
                         [](const auto& info) { return torv::test::server_name(info.param); });

// pyserial's server reports the modem outputs it is given (the test's port object prints them)
// and can loop RTS to CTS as a trace cable does.
TEST(Rfc2217Pyserial, DtrAndRtsReachTheServerAndCtsFollowsRtsOverATraceCable) {
    for (const bool trace_cable : {true, false}) {
        SCOPED_TRACE(trace_cable ? "trace cable" : "boot box: CTS does not follow");
        // The server's script looks at the lines on its own schedule, a slow one on a busy
        // machine: the first look after a change of RTS waits up to a second for its report.
        Rfc2217Timeouts timeouts;
        timeouts.notify_ms = 1000;
        const auto port = remote_port(ServerKind::Pyserial, trace_cable, timeouts);
        ASSERT_NE(port, nullptr);
        auto& line = port->line;
        auto& events = port->server->process();

        line->set_dtr(false);
        EXPECT_EQ(events.read_line(2000), "dtr 0");
        line->set_rts(false);
        EXPECT_EQ(events.read_line(2000), "rts 0");
        EXPECT_FALSE(line->modem_inputs().cts);
        line->set_rts(true);
        EXPECT_EQ(line->modem_inputs().cts, trace_cable) << "at the first look after the change";
        EXPECT_EQ(events.read_line(2000), "rts 1");
        line->set_dtr(true);
        EXPECT_EQ(events.read_line(2000), "dtr 1");
        line->set_rts(false);
        EXPECT_FALSE(line->modem_inputs().cts) << "CTS drops with RTS";
        EXPECT_EQ(events.read_line(2000), "rts 0");
        EXPECT_FALSE(line->modem_inputs().dsr) << "nothing drives the port's DSR";
    }
}

// The whole way: the program's UART driver, the 16550A, the network line, pyserial, the pty.
class Rfc2217StackTest : public torv::test::SimPcTest {};

TEST_F(Rfc2217StackTest, DriverOpensTheRemotePortAndTestsTheTraceCable) {
    for (const bool trace_cable : {true, false}) {
        SCOPED_TRACE(trace_cable ? "trace cable" : "boot box");
        const auto port = remote_port(ServerKind::Pyserial, trace_cable);
        ASSERT_NE(port, nullptr);
        auto& [pty, server, line] = *port;
        host.set_serial_line(1, line.get());
        machine.install_serial_ports();

        // The boot rate of a V4 phone: divisor 4, 8 data bits, even parity.
        torv::uart_open(0, 4, torv::kFraming8E1, 0);
        EXPECT_EQ(pty.settings().c_ospeed, 28800u);
        EXPECT_TRUE(server->process().wait_for_line("line 28800 8E1", 2000));
        EXPECT_EQ(torv::uart_line_test(0), trace_cable ? 0 : 1);
        torv::uart_set_dtr(0, 1);
        for (const uint8_t b : {0x00, 0xFF, 0x0D, 0x00, 0x11}) {
            torv::uart_put_byte(0, b);
        }
        run_pc_for(5);  // the PC goes on; the line sends what it held without being told
        EXPECT_EQ(pty.read(5), (std::vector<uint8_t>{0x00, 0xFF, 0x0D, 0x00, 0x11}));
        ASSERT_TRUE(pty.write({0xA5, 0xFF, 0x0D, 0x00}));
        EXPECT_EQ(next_byte(0), 0xA5);
        EXPECT_EQ(next_byte(0), 0xFF);
        EXPECT_EQ(next_byte(0), 0x0D);
        EXPECT_EQ(next_byte(0), 0x00);
        torv::uart_close(0);
        host.set_serial_line(1, nullptr);  // the line goes before the machine's UART
        machine.install_serial_ports();
    }
}

// --- Opening: what a user meets -----------------------------------------------------------------

TEST(Rfc2217Open, FailuresSayWhyInOneLine) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto telnet_only = RealServer::ser2net(pty.slave(), RealServer::Ser2netMode::Telnet);
    ASSERT_FALSE(telnet_only->url().empty()) << telnet_only->why();
    PtyPair raw_pty;
    auto raw = RealServer::ser2net(raw_pty.slave(), RealServer::Ser2netMode::Raw);
    ASSERT_FALSE(raw->url().empty()) << raw->why();
    const int nobody = torv::test::free_tcp_port();
    const std::string nobody_text = "127.0.0.1 port " + std::to_string(nobody);

    const struct {
        std::string url;
        std::string error;  // the start of the line
    } cases[] = {
        {"rfc2217://nosuchhost.invalid:2217", "the name nosuchhost.invalid does not resolve ("},
        {"rfc2217://127.0.0.1:" + std::to_string(nobody),
         "connection refused: no server listens at " + nobody_text},
        {telnet_only->url(),
         "the server refused COM-PORT-OPTION: it is not an RFC 2217 serial port"},
        {raw->url(),
         "no answer to COM-PORT-OPTION within 300 ms: the server is not an RFC 2217 serial port"},
        {"rfc2217://localhost", "no port number (rfc2217://HOST:PORT)"},
        {"rfc2217://:2217", "no host name (rfc2217://HOST:PORT)"},
        {"rfc2217://localhost:0", "the port must be a number from 1 to 65535"},
        {"rfc2217://localhost:65536", "the port must be a number from 1 to 65535"},
        {"rfc2217://localhost:22x", "the port must be a number from 1 to 65535"},
        {"rfc2217://::1:2217", "an IPv6 address goes in brackets (rfc2217://[::1]:PORT)"},
        {"rfc2217://[::1]2217", "an IPv6 address needs its port after the brackets ([::1]:PORT)"},
    };
    Rfc2217Timeouts quick;
    quick.negotiation_ms = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        EXPECT_EQ(Rfc2217Line::open(c.url, error, quick), nullptr);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(Rfc2217Open, ComMapConnectsToNetworkPortsWhenTheProgramOpensThem) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto server = RealServer::pyserial(pty.slave(), false);
    ASSERT_FALSE(server->url().empty()) << server->why();
    const int nobody = torv::test::free_tcp_port();
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(nobody);

    std::array<platform::ComMapping, 4> mappings;
    mappings[0] = platform::com_mapping(1, server->url());
    mappings[1] = platform::com_mapping(2, refused);
    mappings[2] = platform::com_mapping(3, std::string("rfc2217://nohost"));
    mappings[3] = platform::com_mapping(4, std::string("none"));
    EXPECT_EQ(mappings[0].kind, platform::ComMapping::Kind::Network);
    EXPECT_EQ(mappings[0].target, server->url());
    platform::SimHost host;
    auto ports = platform::open_com_ports(mappings, host);
    // An address that parses is a port of the PC; the connection is made when the program
    // opens the port.
    ASSERT_NE(ports.lines[0], nullptr);
    EXPECT_EQ(ports.lines[0]->name(), server->url());
    std::string why;
    EXPECT_EQ(ports.lines[0]->acquire(why), platform::SerialLine::Acquired::Opened) << why;
    EXPECT_TRUE(ports.lines[0]->has_modem_lines());
    ports.lines[0]->release();
    // One that nobody answers is there too, and says why when it is opened.
    ASSERT_NE(ports.lines[1], nullptr);
    EXPECT_EQ(ports.lines[1]->acquire(why), platform::SerialLine::Acquired::Failed);
    EXPECT_EQ(why, "cannot open " + refused + ": connection refused: no server listens at " +
                       "127.0.0.1 port " + std::to_string(nobody));
    EXPECT_EQ(ports.lines[2], nullptr) << "absent from the BIOS table: com_port_absent, exit 209";
    EXPECT_FALSE(ports.simulated);
    ASSERT_EQ(ports.notices.size(), 1u);
    EXPECT_TRUE(ports.notices[0].starts_with("torv: COM3: cannot open rfc2217://nohost: "))
        << ports.notices[0];
}

// --- A server the test scripts ------------------------------------------------------------------

// The far end of a socket pair: what it says is written before the client reads it, so that the
// script is fixed before the client waits; what the client sent is read back and taken apart.
class ScriptedServer : public t::Handler {
public:
    explicit ScriptedServer(int type = SOCK_STREAM) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
        m_fd = fds[0];
        m_client = fds[1];
    }
    ~ScriptedServer() override { ::close(m_fd); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // The client's line over this server, after the server agreed to COM-PORT-OPTION (and to
    // BINARY, unless told otherwise).
    std::unique_ptr<Rfc2217Line> connect(bool binary = true) {
        say({t::kIac, t::kDo, t::kComPortOption});
        if (binary) {
            say({t::kIac, t::kDo, t::kBinary, t::kIac, t::kWill, t::kBinary});
        } else {
            say({t::kIac, t::kDont, t::kBinary, t::kIac, t::kWont, t::kBinary});
        }
        Rfc2217Timeouts quick;
        quick.negotiation_ms = 500;
        quick.answer_ms = 200;
        quick.notify_ms = 50;
        std::string error;
        auto line = Rfc2217Line::attach(m_client, "scripted", error, quick);
        EXPECT_NE(line, nullptr) << error;
        take();
        return line;
    }

    // The same, configured to `c` with the answers a server gives; what the client sent so far
    // is taken and cleared. Null, with the test failed, when that does not work.
    std::unique_ptr<Rfc2217Line> configured(const LineConfig& c, bool binary = true) {
        auto line = connect(binary);
        if (line) {
            answer_settings(c);
            answer(ComPort::PurgeData, {t::kPurgeReceive});
            EXPECT_TRUE(line->configure(c));
            take();
            clear();
        }
        return line && line->config() == c ? std::move(line) : nullptr;
    }

    void say(const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(::send(m_fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    void answer(ComPort command, const std::vector<uint8_t>& value) {
        std::vector<uint8_t> out;
        t::append_com_port(out, static_cast<uint8_t>(static_cast<uint8_t>(command) + 100), value);
        say(out);
    }
    // The answers a server gives to the first configuration of a line to `c`.
    void answer_settings(const LineConfig& c) {
        answer(ComPort::SetBaudrate, be32(c.baud));
        answer(ComPort::SetDatasize, {c.data_bits});
        answer(ComPort::SetParity, {c.parity == Parity::None ? t::kParityNone : t::kParityEven});
        answer(ComPort::SetStopsize, {c.stop_bits});
        answer(ComPort::SetControl, {t::kControlNoFlow});
    }
    static std::vector<uint8_t> be32(uint32_t v) {
        return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }

    // Reads what the client sent within `ms` and takes it apart: the raw bytes, the data, the
    // COM-PORT-OPTION commands (command byte first), and the number of reads (with
    // SOCK_SEQPACKET, of writes) it took.
    std::vector<uint8_t> take(int ms = 20) {
        std::vector<uint8_t> raw;
        pollfd p{m_fd, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0) {
            uint8_t buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            ++m_writes;
            raw.insert(raw.end(), buffer, buffer + n);
        }
        m_decoder.feed(raw, *this);
        return raw;
    }
    std::vector<uint8_t> heard;
    std::vector<std::vector<uint8_t>> commands;
    void clear() {
        heard.clear();
        commands.clear();
        m_writes = 0;
    }
    [[nodiscard]] int writes() const { return m_writes; }

private:
    void data(uint8_t byte) override { heard.push_back(byte); }
    void negotiation(uint8_t, uint8_t) override {}
    void subnegotiation(std::span<const uint8_t> bytes) override {
        if (bytes.size() >= 2 && bytes[0] == t::kComPortOption) {
            commands.emplace_back(bytes.begin() + 1, bytes.end());
        }
    }

    int m_fd = -1;
    int m_client = -1;
    int m_writes = 0;
    t::Decoder m_decoder;
};

TEST(Rfc2217Scripted, ASettingTheServerDoesNotTakeIsRefusedAndThePreviousOnePutBack) {
    const LineConfig before{57600, 8, Parity::Even, 1};
    const struct {
        const char* what;
        LineConfig wanted;
        ComPort command;                             // the one answered differently
        std::optional<std::vector<uint8_t>> answer;  // nothing: no answer at all
    } cases[] = {
        {"a rate the server cannot set",
         {203000, 8, Parity::Even, 1},
         ComPort::SetBaudrate,
         ScriptedServer::be32(57600)},
        {"a rate more than 2 % off",
         {115200, 8, Parity::Even, 1},
         ComPort::SetBaudrate,
         ScriptedServer::be32(112000)},
        {"a parity",
         {57600, 8, Parity::None, 1},
         ComPort::SetParity,
         std::vector<uint8_t>{t::kParityEven}},
        {"stop bits",
         {57600, 8, Parity::Even, 2},
         ComPort::SetStopsize,
         std::vector<uint8_t>{t::kStopOne}},
        {"no answer", {115200, 8, Parity::Even, 1}, ComPort::SetBaudrate, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server;
        auto line = server.configured(before);
        ASSERT_NE(line, nullptr);

        if (c.answer) {
            server.answer(c.command, *c.answer);
        }
        EXPECT_FALSE(line->configure(c.wanted));
        EXPECT_EQ(line->config(), before);
        server.take();
        // Asked for the new setting, then for the old one again.
        ASSERT_EQ(server.commands.size(), 2u);
        EXPECT_EQ(server.commands[0][0], static_cast<uint8_t>(c.command));
        EXPECT_EQ(server.commands[1][0], static_cast<uint8_t>(c.command));
        EXPECT_NE(server.commands[0], server.commands[1]);

        server.clear();
        EXPECT_FALSE(line->configure(c.wanted)) << "the answer stands";
        server.take();
        EXPECT_TRUE(server.commands.empty()) << "without asking the server again";
    }
}

TEST(Rfc2217Scripted, FirstConfigurationTurnsFlowControlOffAndDropsWhatCameBefore) {
    ScriptedServer server;
    auto line = server.connect();
    ASSERT_NE(line, nullptr);
    const LineConfig c{28800, 8, Parity::Even, 1};
    // Bytes the port received before it was ours, then the purge's answer, then the phone.
    server.answer_settings(c);
    server.say({0x11, 0x22});
    server.answer(ComPort::PurgeData, {t::kPurgeReceive});
    server.say({0xA5});
    ASSERT_TRUE(line->configure(c));
    EXPECT_EQ(receive(*line, 2, 200), std::vector<uint8_t>{0xA5});
    server.take();
    std::map<uint8_t, std::vector<uint8_t>> asked;
    for (const auto& command : server.commands) {
        asked[command[0]] = std::vector<uint8_t>(command.begin() + 1, command.end());
    }
    EXPECT_EQ(asked[uint8_t(ComPort::SetBaudrate)], ScriptedServer::be32(28800));
    EXPECT_EQ(asked[uint8_t(ComPort::SetDatasize)], std::vector<uint8_t>{8});
    EXPECT_EQ(asked[uint8_t(ComPort::SetParity)], std::vector<uint8_t>{t::kParityEven});
    EXPECT_EQ(asked[uint8_t(ComPort::SetStopsize)], std::vector<uint8_t>{t::kStopOne});
    EXPECT_EQ(asked[uint8_t(ComPort::SetControl)], std::vector<uint8_t>{t::kControlNoFlow});
    EXPECT_EQ(asked[uint8_t(ComPort::PurgeData)], std::vector<uint8_t>{t::kPurgeReceive});
    EXPECT_EQ(asked[uint8_t(ComPort::SetModemstateMask)], std::vector<uint8_t>{0xFF})
        << "every modem-line change notified";

    // A later change sends only what changed.
    server.clear();
    server.answer(ComPort::SetBaudrate, ScriptedServer::be32(115200));
    ASSERT_TRUE(line->configure({115200, 8, Parity::Even, 1}));
    server.take();
    ASSERT_EQ(server.commands.size(), 1u);
    EXPECT_EQ(server.commands[0][0], uint8_t(ComPort::SetBaudrate));

    // A cleared receive FIFO purges again: what came before the answer was in the server.
    server.say({0x33});
    server.answer(ComPort::PurgeData, {t::kPurgeReceive});
    server.say({0x44});
    line->discard_input();
    EXPECT_EQ(receive(*line, 2, 200), std::vector<uint8_t>{0x44});
}

TEST(Rfc2217Scripted, TelnetEscapesBothWaysAndNvtWithoutBinary) {
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "no binary: NVT");
        ScriptedServer server;
        auto line = server.configured({115200, 8, Parity::None, 1}, binary);
        ASSERT_NE(line, nullptr);

        send_paced(*line, {0xFF, 0x0D, 0x0A, 0x0D, 0x00, 0x42});
        const auto raw = server.take();
        const std::vector<uint8_t> escaped =
            binary ? std::vector<uint8_t>{0xFF, 0xFF, 0x0D, 0x0A, 0x0D, 0x00, 0x42}
                   : std::vector<uint8_t>{0xFF, 0xFF, 0x0D, 0x00, 0x0A, 0x0D, 0x00, 0x00, 0x42};
        EXPECT_EQ(raw, escaped);

        // The server's side of the same; commands cut into the data are taken out.
        std::vector<uint8_t> in = {0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, t::kIac, 241 /* NOP */};
        server.say(in);
        server.answer(ComPort::NotifyModemstate, {t::kModemCts | t::kModemDeltaCts});
        server.say({0x01});
        const std::vector<uint8_t> expected =
            binary ? std::vector<uint8_t>{0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0x01}
                   : std::vector<uint8_t>{0xFF, 0x0D, 0x0D, 0x0A, 0x01};
        EXPECT_EQ(receive(*line, expected.size(), 300), expected);
        EXPECT_TRUE(line->modem_inputs().cts);
    }
}

TEST(Rfc2217Scripted, BytesThePcDoesNotReadOverrunWithoutHoldingUpTheNotifications) {
    ScriptedServer server;
    auto line = server.configured({115200, 8, Parity::None, 1});
    ASSERT_NE(line, nullptr);

    std::vector<uint8_t> flood(Rfc2217Line::kMaxReceived + 1000, 0x55);
    flood.back() = 0xAA;
    server.say(flood);
    server.answer(ComPort::NotifyModemstate, {t::kModemCts | t::kModemDeltaCts});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!line->modem_inputs().cts && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(line->modem_inputs().cts);
    const auto got = receive(*line, flood.size(), 500);
    EXPECT_EQ(got.size(), Rfc2217Line::kMaxReceived) << "the newest bytes are lost";
    EXPECT_EQ(got.back(), 0x55);
}

TEST(Rfc2217Scripted, BytesGoTogetherAndLeaveWhenThePcStopsSending) {
    // A packet socket keeps each write apart, so the test sees how the line wrote.
    ScriptedServer server(SOCK_SEQPACKET);
    auto line = server.configured({115200, 8, Parity::None, 1});
    ASSERT_NE(line, nullptr);

    // A byte for an idle line goes at once.
    line->transmit(0x7E);
    server.take();
    EXPECT_EQ(server.heard, std::vector<uint8_t>{0x7E});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.clear();

    // The PC looks at the line's status (transmitter empty or not) before every byte, as it
    // reads the UART's line status: the bytes still go together.
    std::vector<uint8_t> block(200);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    for (const uint8_t b : block) {
        while (!line->tx_idle()) {
        }
        (void)line->tx_drained();
        line->transmit(b);
    }
    // Without flush_output: the PC only looks for an answer, and what is held goes.
    (void)receive(*line, 1, 20);
    server.take();
    EXPECT_EQ(server.heard, block);
    EXPECT_LT(server.writes(), static_cast<int>(block.size() / 4)) << "not a packet per byte";

    // While the server holds us back, nothing goes, and the transmitter waits once full.
    server.clear();
    server.answer(ComPort::FlowcontrolSuspend, {});
    (void)receive(*line, 1, 20);
    line->transmit(0x42);
    line->flush_output();
    server.take();
    EXPECT_TRUE(server.heard.empty());
    server.answer(ComPort::FlowcontrolResume, {});
    (void)receive(*line, 1, 20);
    server.take();
    EXPECT_EQ(server.heard, std::vector<uint8_t>{0x42});
}

}  // namespace
