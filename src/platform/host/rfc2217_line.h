#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/line_pacer.h"
#include "platform/host/serial_line.h"
#include "platform/host/telnet.h"

namespace platform {

namespace sockets {
class Connection;
}

// How long a network serial port waits for its server, in milliseconds.
struct Rfc2217Timeouts {
    uint64_t connect_ms = 5000;      // for the TCP connection
    uint64_t negotiation_ms = 3000;  // for the server's agreement to COM-PORT-OPTION
    uint64_t answer_ms = 2000;       // for the server's answer to a setting
    uint64_t notify_ms = 100;        // after an RTS change, for the modem state that follows it
    uint64_t close_ms = 1000;        // at close, to hand over what is still unsent
};

// A serial port on a network access server (ser2net, a serial device server, pyserial's port
// manager), reached as rfc2217://HOST:PORT: a Telnet connection with the COM-PORT-OPTION of
// RFC 2217.
//
// Rate and framing go to the server and are set only when it answers with them (a rate within
// 2 %); DTR and RTS go as SET-CONTROL; CTS, DSR, RI and DCD are what the server last notified.
// The line paces bytes at its rate as a tty does (a little ahead of the wire, LinePacer), and
// coalesces them: a byte for an idle wire starts a burst, whose first bytes go at once
// (BurstStart); those that follow wait until the PC stops handing over more as soon as the
// transmitter is free, for at most kHoldNs, until every byte has had its line time, or until
// flush_output(). The connection runs with TCP_NODELAY, so nothing waits for an acknowledgement.
// When the server closes the connection or it fails, the line says so once on the error stream
// and stays silent from then on.
class Rfc2217Line final : public SerialLine {
public:
    static constexpr std::string_view kScheme = "rfc2217://";

    struct Address {
        std::string host;  // without the brackets of an IPv6 literal
        std::string port;
    };
    // Splits "rfc2217://HOST:PORT" ("[::1]:2217" for IPv6). Nothing, with `error` saying why,
    // when there is no host or no port number from 1 to 65535.
    static std::optional<Address> parse_url(std::string_view url, std::string& error);

    // Connects to the server named by `url` and agrees on the options. Null on failure, with
    // `error` one line saying why (the name does not resolve, the connection is refused, the
    // server does not offer COM-PORT-OPTION ...).
    static std::unique_ptr<Rfc2217Line> open(std::string_view url, std::string& error,
                                             const Rfc2217Timeouts& timeouts = {});
    // The same over a connected stream socket, which the line takes over (closed on failure).
    static std::unique_ptr<Rfc2217Line> attach(int fd, std::string name, std::string& error,
                                               const Rfc2217Timeouts& timeouts = {});
    ~Rfc2217Line() override;
    Rfc2217Line(const Rfc2217Line&) = delete;
    Rfc2217Line& operator=(const Rfc2217Line&) = delete;

    // Sends what changed of rate and framing and waits for the server's answers; refuses (and
    // puts back the previous settings) when an answer differs from what was asked or does not
    // come. The first configuration also turns flow control off and has the server drop what it
    // received before the port was ours.
    bool configure(const LineConfig& config) override;
    [[nodiscard]] LineConfig config() const override { return m_config; }
    void transmit(uint8_t byte) override;
    [[nodiscard]] bool tx_idle() override;
    [[nodiscard]] bool tx_drained() override;
    [[nodiscard]] std::optional<uint64_t> tx_wait_ns() override;
    std::optional<uint8_t> receive() override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    // The inputs the server last notified. After a change of RTS the first look waits for the
    // server to take the change and, up to notify_ms, for the modem state that follows it (a
    // trace cable loops RTS to CTS), so that CTS follows RTS as it does on a local port.
    [[nodiscard]] ModemInputs modem_inputs() override;
    [[nodiscard]] bool has_modem_lines() const override { return true; }
    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] int wait_descriptor() const override;
    void flush_output() override;
    // Drops what has arrived for the PC: the server purges its receive buffer, and whatever
    // reaches the line before the server's answer was in that buffer.
    void discard_input() override;

    [[nodiscard]] bool gone() const override { return m_dead; }

    // A byte waits at most this long for others to go with it.
    static constexpr uint64_t kHoldNs = 1'000'000;
    // The PC that does not hand over a byte this long after the transmitter became free is
    // waiting for something else: what is held goes at once.
    static constexpr uint64_t kIdleSlackNs = 50'000;
    // Held bytes that go at once whatever their age.
    static constexpr std::size_t kFlushBytes = 1024;
    // Unsent bytes beyond which the transmitter reports busy (the server holds us back).
    static constexpr std::size_t kMaxUnsent = 64 * 1024;
    // Received bytes the line keeps for the PC; beyond them it loses new ones, as a UART overruns,
    // and goes on reading the server's notifications and answers.
    static constexpr std::size_t kMaxReceived = 64 * 1024;
    // After a look at the connection that found nothing, the next one comes only this much later.
    static constexpr uint64_t kIdleReadIntervalNs = 10'000;
    static constexpr double kRateTolerance = 0.02;

private:
    class Decoding;

    Rfc2217Line(int fd, std::string name, const Rfc2217Timeouts& timeouts);
    bool negotiate(std::string& error);

    // Output.
    void queue_data(uint8_t byte);
    void send_com_port(telnet::ComPort command, std::span<const uint8_t> value);
    // SET-CONTROL for DTR or RTS, sent at once; its answer is counted.
    void send_control(uint8_t value);
    void maybe_flush(uint64_t now);
    // Writes what the socket takes now; false once the line is dead.
    bool write_out();

    // Input.
    // Reads what the socket holds and decodes it; false when nothing came.
    bool read_in();
    // Reads until `done` holds or `ms` milliseconds passed; returns `done()`.
    template <typename Done>
    bool wait_for(uint64_t ms, Done done);
    void on_data(uint8_t byte);
    void on_negotiation(uint8_t verb, uint8_t option);
    void on_subnegotiation(std::span<const uint8_t> bytes);

    // Settings sent and answered.
    struct Answer {
        int outstanding = 0;
        std::vector<uint8_t> value;  // the last answer
    };
    [[nodiscard]] bool answered(std::initializer_list<telnet::ComPort> commands) const;
    void ask(telnet::ComPort command, std::span<const uint8_t> value);
    bool send_settings(const LineConfig& wanted, const std::optional<LineConfig>& from, bool first);
    // Has the server purge its receive buffer; what arrives until its answer is dropped.
    void ask_purge();
    // After the wait for the answer: a server that gave none is not waited for again.
    void end_purge();
    void settle_modem_outputs();

    // The line failed: say so once and stop using it.
    void lost(const std::string& why);

    std::unique_ptr<sockets::Connection> m_connection;
    std::string m_name;
    Rfc2217Timeouts m_timeouts;
    bool m_dead = false;
    bool m_announce = false;  // once open: a lost line is told on the error stream
    std::string m_lost;       // why the line was lost
    std::unique_ptr<Decoding> m_decoding;
    telnet::Options m_options;
    bool m_cr_seen = false;  // a CR of a stream that is not binary, waiting for its NUL

    std::vector<uint8_t> m_out;
    uint64_t m_out_since_ns = 0;
    LinePacer m_pacer;
    BurstStart m_burst;
    bool m_suspended = false;  // the server asked us to hold our data
    bool m_reply_pending = false;

    std::deque<uint8_t> m_rx;
    uint64_t m_next_read_ns = 0;
    bool m_discarding = false;
    bool m_purge_answers = true;  // false once the server let a PURGE-DATA go unanswered

    std::array<Answer, telnet::kComPortCommands> m_answers{};
    LineConfig m_config{};
    std::optional<LineConfig> m_confirmed;
    std::optional<LineConfig> m_refused;

    uint8_t m_modem_state = 0;
    int m_controls_unanswered = 0;
    bool m_controls_answer = true;  // false once the server let a SET-CONTROL go unanswered
    bool m_rts_changed = false;
    bool m_notified = false;
};

}  // namespace platform
