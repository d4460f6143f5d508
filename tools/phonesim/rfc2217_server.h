#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/serial_line.h"
#include "platform/host/telnet.h"

namespace phonesim {

// A serial line served as an RFC 2217 access server on a TCP port, one client at a time, so that
// a PC reaches the line as it would a serial device server: what the client sets (rate, data
// bits, parity, stop bits, DTR, RTS) goes to the line and is answered with what the line took,
// changes of the line's modem inputs are notified, and bytes go both ways, into the line at its
// own pace. A new client takes the port over from the one before (which may have gone without
// closing its connection). When a client goes, DTR and RTS drop, as they do when a port closes.
class Rfc2217Server : private platform::telnet::Handler {
public:
    // Listens on `address` (a numeric IPv4 or IPv6 address) and `port` (0: a free one). Null,
    // with `error` saying why, on failure.
    static std::unique_ptr<Rfc2217Server> listen(const std::string& address, uint16_t port,
                                                 platform::SerialLine& line, std::string& error);
    ~Rfc2217Server() override;
    Rfc2217Server(const Rfc2217Server&) = delete;
    Rfc2217Server& operator=(const Rfc2217Server&) = delete;

    [[nodiscard]] uint16_t port() const { return m_port; }
    // The listening socket and the client's, for the caller to wait on.
    [[nodiscard]] std::vector<int> descriptors() const;
    // Takes a new client, reads what the client sent, moves bytes between it and the line and
    // notifies modem-line changes. Called every millisecond or so.
    void run();
    // Only what the line did since: its received bytes to the client, its free transmitter
    // to the client's waiting bytes, its modem-line changes; no look at the sockets' input.
    void run_line();
    [[nodiscard]] bool connected() const { return m_client >= 0; }
    // Whether bytes from the client wait for the line's transmitter.
    [[nodiscard]] bool holds_bytes_for_line() const { return !m_to_line.empty(); }
    // Lines for the console: clients that came and went.
    std::vector<std::string> take_notices();

    static constexpr std::string_view kSignature = "phonesim";

private:
    Rfc2217Server(int listener, uint16_t port, platform::SerialLine& line)
        : m_listener(listener), m_port(port), m_line(line) {}

    void accept_client();
    void drop_client(const std::string& why);
    void read_client();
    void write_client();
    void notify_modem_state(bool always);
    void answer(platform::telnet::ComPort command, std::span<const uint8_t> value);
    void answer(platform::telnet::ComPort command, uint8_t value);
    void set_control(uint8_t value);
    void configure(const platform::LineConfig& config);

    void data(uint8_t byte) override;
    void negotiation(uint8_t verb, uint8_t option) override;
    void subnegotiation(std::span<const uint8_t> bytes) override;

    int m_listener;
    uint16_t m_port;
    platform::SerialLine& m_line;
    std::vector<std::string> m_notices;

    // The client, while there is one.
    int m_client = -1;
    platform::telnet::Decoder m_decoder;
    platform::telnet::Options m_options;
    bool m_rfc2217 = false;  // the client asked for COM-PORT-OPTION
    bool m_cr_seen = false;
    bool m_hold_output = false;  // the client suspended our data
    uint8_t m_modem_mask = 0xFF;
    std::optional<uint8_t> m_last_modem;
    bool m_dtr = false;
    bool m_rts = false;
    std::deque<uint8_t> m_to_line;
    std::vector<uint8_t> m_out;
};

}  // namespace phonesim
